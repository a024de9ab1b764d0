// The abuse defence's counters and gauges, kept as plain relaxed atomics so that the request
// paths count without a lock; the metrics registration reads them (from any thread) later.
// One Stats per process, owned by abuse::Defence.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace shortener::abuse {

// Why the link policy or the blocklist refused a link. The texts are the answers' reasons:
// the API says "Link not allowed: " and the text; keep them stable.
enum class Refusal : std::uint8_t {
  kBlanks,     // raw blanks or control characters in the link
  kScheme,     // a scheme other than http or https (or none)
  kNoHost,     // http or https without a host
  kLoop,       // a link to this service's own public host
  kShortener,  // a link to another link shortener (the blocklist's "shortener:" entries)
  kBlocked,    // a domain or link prefix of the blocklist
};
inline constexpr std::size_t kRefusalCount = 6;
inline constexpr std::array<std::string_view, kRefusalCount> kRefusalTexts = {
    "blanks or control characters", "only http and https links",        "no host",
    "a link to this service",       "a link to another link shortener", "blocked"};
// Metric label values, in the same order.
inline constexpr std::array<std::string_view, kRefusalCount> kRefusalLabels = {
    "blanks", "scheme", "no_host", "loop", "shortener", "blocked"};

inline std::string_view RefusalText(Refusal r) {
  return kRefusalTexts[static_cast<std::size_t>(r)];
}

struct Stats {
  // Creating requests answered 429.
  std::atomic<std::uint64_t> limited{0};
  // Links refused, by reason.
  std::array<std::atomic<std::uint64_t>, kRefusalCount> refused{};
  // Blocklist entries in force (a gauge), the Unix time of its last successful load, and the
  // reloads that failed and kept the previous list.
  std::atomic<std::uint64_t> blocklist_entries{0};
  std::atomic<std::int64_t> blocklist_loaded_at{0};
  std::atomic<std::uint64_t> blocklist_reload_failures{0};
  // Short links that answered 410: the target's host or prefix is blocklisted / the token was
  // taken down.
  std::atomic<std::uint64_t> redirects_blocked{0};
  std::atomic<std::uint64_t> redirects_disabled{0};
  // Tokens taken down and lifted through the operator calls (a domain counts its links).
  std::atomic<std::uint64_t> takedowns{0};
  std::atomic<std::uint64_t> takedowns_lifted{0};

  void Count(Refusal r) {
    refused[static_cast<std::size_t>(r)].fetch_add(1, std::memory_order_relaxed);
  }
};

inline void Bump(std::atomic<std::uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }

}  // namespace shortener::abuse
