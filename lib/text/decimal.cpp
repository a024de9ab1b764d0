#include "text/decimal.h"

namespace text {

std::optional<long long> ParseDecimal(std::string_view s, long long min, long long max) {
  // 18 digits always fit in a long long.
  if (s.empty() || s.size() > 18) return std::nullopt;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v < min || v > max) return std::nullopt;
  return v;
}

}  // namespace text
