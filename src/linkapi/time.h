// Times of the API: RFC 3339 in requests and answers, UTC text in the database.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace shortener::linkapi {

using Micros = std::chrono::sys_time<std::chrono::microseconds>;

// "2024-05-01T12:00:00Z", "2024-05-01t12:00:00.25+02:00": a date, "T" (any case), a time with
// an optional fraction (up to 9 digits, kept to microseconds), and "Z" or an offset. nullopt
// for anything else (including leap seconds and years before 1000 or after 9999).
std::optional<Micros> ParseRfc3339(std::string_view text);

// "2024-05-01 12:00:00.250000": the form DATETIME(6) columns are written in.
std::string DatabaseTime(Micros t);

// "2024-05-01T12:00:00.25Z": the form the database client reads such a column in (a fraction
// only when it is not zero, without trailing zeros), so a time made here and one read back
// compare equal as text.
std::string Rfc3339(Micros t);

}  // namespace shortener::linkapi
