/*
 * Reads both variables over the struct's defaults and returns at the first bad one, so a caller
 * gets one error at most.
 */
#include "visits/settings.h"

namespace shortener::visits {

namespace {

constexpr const char* kVisits = "SHORTENER_VISITS";
constexpr const char* kFlush = "SHORTENER_VISITS_FLUSH_SECONDS";
constexpr int kMaxFlushSeconds = 3600;

}  // namespace

std::expected<VisitsSettings, std::string> ParseVisitsSettings(const Environment& env) {
  VisitsSettings s;
  auto on = settings::OnOff(env, kVisits, s.enabled);
  if (!on) return std::unexpected(on.error());
  s.enabled = *on;
  auto flush = settings::Seconds(env, kFlush, 1, kMaxFlushSeconds);
  if (!flush) return std::unexpected(flush.error());
  // The inner optional is empty when no interval was given, which keeps the default.
  if (*flush) s.flush_interval = **flush;
  return s;
}

}  // namespace shortener::visits
