// A whole number written in plain decimal digits (no sign, no blanks, no leading "+"), within
// [min, max]; used by the settings parsers, which must refuse "1e3", " 5" or "-1" alike.
#pragma once

#include <optional>
#include <string_view>

namespace text {

std::optional<long long> ParseDecimal(std::string_view s, long long min, long long max);

}  // namespace text
