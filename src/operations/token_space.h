// How much of the space of drawn tokens is in use, for the operator: the gauge
// shortener_token_space_used_ratio{length} (stored tokens of that length over the 63^length
// tokens there are), and one log line a day while the space tokens are drawn from is at least
// half full, suggesting a longer SHORTENER_TOKEN_LENGTH.
//
// Counting the stored tokens by length reads the whole token index, so it never runs on a
// scrape or a request: a background task counts once when serving begins and then every
// kRecountEvery, and the gauge shows the last count (0 until the first). Only with the operator
// listener on; without it nothing here exists and nothing is asked of the database.
#pragma once

#include <array>
#include <asio/any_io_executor.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "metrics/registry.h"
#include "mysql/pool.h"
#include "store/links.h"

namespace shortener::operations {

inline constexpr int kShortestCounted = store::kTokenLength;
inline constexpr int kLongestCounted = store::kMaxTokenLength;
inline constexpr std::size_t kCountedLengths = kLongestCounted - kShortestCounted + 1;
inline constexpr std::chrono::minutes kRecountEvery{10};
inline constexpr std::chrono::hours kWarnEvery{24};
// From this share of the drawn length's space on, the log says so.
inline constexpr double kWarnShare = 0.5;

// The number of tokens of `length` characters there are (63^length).
double TokenSpaceSize(int length);

// The shares in use and the warning's once-a-day rule. Thread-safe: the counting task writes,
// scrapes read.
class TokenSpace {
 public:
  // `drawn_length`: the length new tokens are drawn with (SHORTENER_TOKEN_LENGTH).
  explicit TokenSpace(int drawn_length) : drawn_length_(drawn_length) {}

  // A count: `stored[i]` tokens of kShortestCounted + i characters, taken at `now`. The log
  // line to write, when the drawn length's space is at least kWarnShare in use and no line was
  // due for the last kWarnEvery.
  std::optional<std::string> Record(const std::array<std::uint64_t, kCountedLengths>& stored,
                                    std::chrono::steady_clock::time_point now);

  // The share in use per length, in the order of kShortestCounted up.
  std::vector<double> Shares() const;

 private:
  int drawn_length_;
  std::array<std::atomic<double>, kCountedLengths> shares_{};
  std::optional<std::chrono::steady_clock::time_point> warned_;
};

// Declares the gauge on `registry` and starts the counting task on `ex`, asking `db`. The task
// ends when the pool is closed or its context stops; `db` must outlive the context's run.
void AddTokenSpace(metrics::Registry& registry, mysql::Pool& db, asio::any_io_executor ex,
                   int drawn_length);

}  // namespace shortener::operations
