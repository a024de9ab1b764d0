/*
 * Turns two environment variables into a VisitsSettings, starting from the struct's defaults and
 * overwriting what is set. Variables are looked up through a function, so the same checks run on
 * the real environment or on a supplied one. The first bad value ends the load.
 */
#include "visits/settings.h"

#include <cstdlib>
#include <optional>
#include <string_view>

#include "text/decimal.h"
#include "text/quote.h"

namespace shortener::visits {

namespace {

constexpr const char* kVisits = "SHORTENER_VISITS";
constexpr const char* kFlush = "SHORTENER_VISITS_FLUSH_SECONDS";
// The error text below spells this bound out, so both have to change together.
constexpr int kMaxFlushSeconds = 3600;

}  // namespace

std::expected<VisitsSettings, std::string> LoadVisitsSettings() {
  return LoadVisitsSettings([](const char* name) { return std::getenv(name); });
}

std::expected<VisitsSettings, std::string> LoadVisitsSettings(const Environment& env) {
  auto get = [&](const char* name) -> std::string_view {
    const char* v = env(name);
    // A string_view must not be built from a null pointer, so an unset variable becomes an empty
    // view.
    return v == nullptr ? std::string_view() : std::string_view(v);
  };
  VisitsSettings s;
  if (std::string_view v = get(kVisits); !v.empty()) {
    if (v == "on") {
      s.enabled = true;
    } else if (v != "off") {
      return std::unexpected(std::string(kVisits) + ": " + text::Quote(v) +
                             " is neither on nor off");
    }
  }
  if (std::string_view v = get(kFlush); !v.empty()) {
    auto n = text::ParseDecimal(v, 1, kMaxFlushSeconds);
    if (!n) {
      return std::unexpected(std::string(kFlush) + ": " + text::Quote(v) +
                             " is not a whole number of seconds from 1 to 3600");
    }
    s.flush_interval = std::chrono::seconds(*n);
  }
  return s;
}

}  // namespace shortener::visits
