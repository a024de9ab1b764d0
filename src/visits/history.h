// A link's visit counts as the per-link page shows them: the totals of every day and slot, and
// the last kDays days (UTC) one by one. Read with one statement on the shared pool; counts that
// are still in some process's memory (see counter.h) are not in it yet.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "mysql/pool.h"

namespace shortener::visits {

inline constexpr int kDays = 30;

struct DayCount {
  std::uint64_t people = 0;
  std::uint64_t bots = 0;
};

struct History {
  std::uint64_t people = 0;  // every visit ever written
  std::uint64_t bots = 0;
  std::chrono::sys_days last_day{};    // days[kDays - 1]
  std::array<DayCount, kDays> days{};  // oldest first
};

asio::awaitable<std::expected<History, mysql::Error>> ReadHistory(mysql::Pool& db,
                                                                  std::string_view token,
                                                                  std::chrono::sys_days today);

// "YYYY-MM-DD", as the visits table's `day` is written and read.
std::string DayText(std::chrono::sys_days day);

// The statement and the parsing of its one value (exposed for tests).
const std::string& HistoryStatement();
std::optional<History> ParseHistory(std::string_view value, std::chrono::sys_days today);

}  // namespace shortener::visits
