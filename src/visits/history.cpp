#include "visits/history.h"

#include <charconv>
#include <cstdio>

namespace shortener::visits {

namespace {

std::string BuildStatement() {
  // One value, since a pool read yields one: the two totals, then people and bots for each of
  // the last kDays days, newest first, as numbers separated by blanks. `d` is the age of a row
  // in days; rows of a later day than `today` (another host's clock) count in the totals only.
  std::string sql = "SELECT CONCAT_WS(' ', COALESCE(SUM(visits), 0), COALESCE(SUM(bot_visits), 0)";
  for (int d = 0; d < kDays; ++d) {
    std::string n = std::to_string(d);
    sql += ", COALESCE(SUM(IF(d = " + n + ", visits, 0)), 0)";
    sql += ", COALESCE(SUM(IF(d = " + n + ", bot_visits, 0)), 0)";
  }
  sql +=
      ") FROM (SELECT visits, bot_visits, DATEDIFF(?, day) AS d FROM visits "
      "WHERE token = BINARY ?) AS v";
  return sql;
}

}  // namespace

std::string DayText(std::chrono::sys_days day) {
  std::chrono::year_month_day ymd{day};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

const std::string& HistoryStatement() {
  static const std::string sql = BuildStatement();
  return sql;
}

std::optional<History> ParseHistory(std::string_view value, std::chrono::sys_days today) {
  std::array<std::uint64_t, 2 + 2 * kDays> numbers{};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i > 0) {
      if (pos >= value.size() || value[pos] != ' ') return std::nullopt;
      ++pos;
    }
    const char* begin = value.data() + pos;
    auto [end, ec] = std::from_chars(begin, value.data() + value.size(), numbers[i]);
    if (ec != std::errc() || end == begin) return std::nullopt;
    pos = static_cast<std::size_t>(end - value.data());
  }
  if (pos != value.size()) return std::nullopt;
  History h;
  h.people = numbers[0];
  h.bots = numbers[1];
  h.last_day = today;
  for (int d = 0; d < kDays; ++d) {
    DayCount& day = h.days[static_cast<std::size_t>(kDays - 1 - d)];
    day.people = numbers[2 + 2 * static_cast<std::size_t>(d)];
    day.bots = numbers[3 + 2 * static_cast<std::size_t>(d)];
  }
  return h;
}

asio::awaitable<std::expected<History, mysql::Error>> ReadHistory(mysql::Pool& db,
                                                                  std::string_view token,
                                                                  std::chrono::sys_days today) {
  std::string day = DayText(today);
  auto value = co_await db.QueryRow(HistoryStatement(), {day, token});
  if (!value) co_return std::unexpected(std::move(value.error()));
  auto history = ParseHistory(*value, today);
  if (!history) co_return std::unexpected(mysql::Other("visits: unreadable counts " + *value));
  co_return std::move(*history);
}

}  // namespace shortener::visits
