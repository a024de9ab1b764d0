#include "cache/settings.h"

#include <cstdlib>
#include <optional>
#include <string_view>

#include "text/decimal.h"
#include "text/quote.h"

namespace shortener::cache {

namespace {

constexpr const char* kEntries = "SHORTENER_CACHE_ENTRIES";
constexpr const char* kSeconds = "SHORTENER_CACHE_SECONDS";
constexpr const char* kStale = "SHORTENER_CACHE_STALE_SECONDS";
constexpr long kMaxEntries = 10'000'000;
constexpr long kMaxSeconds = 86'400;

}  // namespace

std::expected<CacheSettings, std::string> LoadCacheSettings() {
  return LoadCacheSettings([](const char* name) { return std::getenv(name); });
}

std::expected<CacheSettings, std::string> LoadCacheSettings(const Environment& env) {
  auto get = [&](const char* name) -> std::string_view {
    const char* v = env(name);
    return v == nullptr ? std::string_view() : std::string_view(v);
  };
  CacheSettings s;
  if (std::string_view v = get(kEntries); !v.empty()) {
    auto n = text::ParseDecimal(v, 0, kMaxEntries);
    if (!n) {
      return std::unexpected(std::string(kEntries) + ": " + text::Quote(v) +
                             " is not a whole number from 0 to 10000000");
    }
    s.entries = static_cast<std::size_t>(*n);
  }
  if (std::string_view v = get(kSeconds); !v.empty()) {
    auto n = text::ParseDecimal(v, 1, kMaxSeconds);
    if (!n) {
      return std::unexpected(std::string(kSeconds) + ": " + text::Quote(v) +
                             " is not a whole number of seconds from 1 to 86400");
    }
    s.ttl = std::chrono::seconds(*n);
  }
  if (std::string_view v = get(kStale); !v.empty()) {
    auto n = text::ParseDecimal(v, 1, kMaxSeconds);
    if (!n) {
      return std::unexpected(std::string(kStale) + ": " + text::Quote(v) +
                             " is not a whole number of seconds from 1 to 86400");
    }
    if (s.entries == 0) {
      return std::unexpected(std::string(kStale) + ": needs the cache (" + kEntries +
                             " from 1 to 10000000)");
    }
    s.stale = std::chrono::seconds(*n);
  }
  return s;
}

}  // namespace shortener::cache
