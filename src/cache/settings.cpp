/*
 * Reads the three cache settings in turn and returns the message of the first bad one; settings
 * not given keep the defaults of CacheSettings.
 */
#include "cache/settings.h"

namespace shortener::cache {

namespace {

constexpr const char* kEntries = "SHORTENER_CACHE_ENTRIES";
constexpr const char* kSeconds = "SHORTENER_CACHE_SECONDS";
constexpr const char* kStale = "SHORTENER_CACHE_STALE_SECONDS";
// The error text for the stale setting spells this limit out, so change both together.
constexpr long kMaxEntries = 10'000'000;
constexpr long kMaxSeconds = 86'400;

}  // namespace

std::expected<CacheSettings, std::string> ParseCacheSettings(const Environment& env) {
  CacheSettings s;
  auto entries = settings::Number(env, kEntries, 0, kMaxEntries);
  if (!entries) return std::unexpected(entries.error());
  // The first * passes the error layer, the second the optional that is empty when the variable is
  // absent.
  if (*entries) s.entries = static_cast<std::size_t>(**entries);
  auto ttl = settings::Seconds(env, kSeconds, 1, kMaxSeconds);
  if (!ttl) return std::unexpected(ttl.error());
  if (*ttl) s.ttl = **ttl;
  auto stale = settings::Seconds(env, kStale, 1, kMaxSeconds);
  if (!stale) return std::unexpected(stale.error());
  if (*stale) {
    // Relies on entries being parsed first.
    if (s.entries == 0) {
      return std::unexpected(std::string(kStale) + ": needs the cache (" + kEntries +
                             " from 1 to 10000000)");
    }
    s.stale = **stale;
  }
  return s;
}

}  // namespace shortener::cache
