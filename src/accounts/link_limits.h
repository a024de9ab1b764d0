// The expiry and the visit cap of a link made on the dashboard, as its form sends them: the
// expiry from an <input type="datetime-local"> ("2030-01-02T03:04", seconds and a fraction
// optional), read as UTC; the cap in plain decimal digits. What they may be is what the link
// API takes (linkapi/create_request.h): an expiry after now within the times the database
// keeps, a cap from 1 to 2^63 - 1. Checked only while the link API is on, which is what applies
// them when a link is followed.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace shortener::accounts {

using SysMicros = std::chrono::sys_time<std::chrono::microseconds>;

// The expiry in the database's form ("YYYY-MM-DD HH:MM:SS.ffffff", UTC), or the reason it is
// refused (a sentence, as the form shows it).
std::expected<std::string, std::string> ParseExpiry(std::string_view text, SysMicros now);

// The cap, or the reason it is refused.
std::expected<std::uint64_t, std::string> ParseMaxVisits(std::string_view text);

}  // namespace shortener::accounts
