// Times of the API: RFC 3339 in requests and answers, UTC text in the database.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace shortener::linkapi {

using Micros = std::chrono::sys_time<std::chrono::microseconds>;

// The times a DATETIME(6) column holds, in UTC: 1000-01-01 00:00:00 to 9999-12-31
// 23:59:59.999999. A time outside them cannot be stored (the server refuses it).
inline constexpr Micros kEarliestStored = std::chrono::sys_days{std::chrono::year{1000} / 1 / 1};
inline constexpr Micros kLatestStored =
    std::chrono::sys_days{std::chrono::year{10000} / 1 / 1} - std::chrono::microseconds{1};
// kEarliestStored and kLatestStored as RFC 3339, for the answers that name them.
inline constexpr std::string_view kStoredRange =
    "1000-01-01T00:00:00Z to 9999-12-31T23:59:59.999999Z";

enum class TimeFault {
  kMalformed,   // not an RFC 3339 time
  kOutOfRange,  // one, but in UTC outside what the database stores
};

// "2024-05-01T12:00:00Z", "2024-05-01t12:00:00.25+02:00": a date, "T" (any case), a time with
// an optional fraction (any number of digits; those past microseconds are dropped), and "Z" or
// an offset. A leap second (":60", at 23:59 UTC, as RFC 3339 has them) is taken as the next
// second: "2016-12-31T23:59:60Z" is 2017-01-01T00:00:00Z. kMalformed for anything else;
// kOutOfRange for a time that is one but lies, in UTC, outside kEarliestStored to
// kLatestStored ("9999-12-31T23:59:59-14:00" is in the year 10000).
std::expected<Micros, TimeFault> ParseRfc3339(std::string_view text);

// "2024-05-01 12:00:00.250000": the form DATETIME(6) columns are written in.
std::string DatabaseTime(Micros t);

// "2024-05-01T12:00:00.25Z": the form the database client reads such a column in (a fraction
// only when it is not zero, without trailing zeros), so a time made here and one read back
// compare equal as text.
std::string Rfc3339(Micros t);

}  // namespace shortener::linkapi
