/*
 * Checks names and appends escaped texts and numbers to a caller's string, which is only ever
 * extended. The name checks return a verdict and change nothing; the append functions do no
 * validation, so names must be checked separately.
 */
#include "metrics/text_format.h"

#include <charconv>
#include <cmath>

namespace metrics {
namespace {

bool Letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool ValidMetricName(std::string_view name) {
  // The first character is tested apart because the loop below also accepts digits, which may not
  // lead: "5xx_total" fails here.
  if (name.empty() || !(Letter(name[0]) || name[0] == ':')) return false;
  for (char c : name) {
    if (!(Letter(c) || Digit(c) || c == ':')) return false;
  }
  return true;
}

bool ValidLabelName(std::string_view name) {
  if (name.empty() || !Letter(name[0]) || name.starts_with("__")) return false;
  for (char c : name) {
    if (!(Letter(c) || Digit(c))) return false;
  }
  return true;
}

void AppendEscapedHelp(std::string& out, std::string_view help) {
  for (char c : help) {
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '\n') {
      out.append("\\n");
    } else {
      out.push_back(c);
    }
  }
}

void AppendEscapedLabelValue(std::string& out, std::string_view value) {
  for (char c : value) {
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '"') {
      out.append("\\\"");
    } else if (c == '\n') {
      out.append("\\n");
    } else {
      out.push_back(c);
    }
  }
}

void AppendDouble(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  // NaN and infinities must be gone before the integer cast below, which is undefined for them.
  if (std::isinf(v)) {
    out.append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  char buf[64];
  std::to_chars_result r;
  // Exact whole numbers read best as integers: byte counts, file descriptors, a start time.
  const double magnitude = std::fabs(v);
  // Below 2^53 the cast to a 64-bit integer is exact; 1024.0 gives "1024", and negative zero loses
  // its sign and gives "0".
  if (v == std::trunc(v) && magnitude < 9007199254740992.0) {
    r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(v));
  } else if (magnitude >= 1e-4 && magnitude < 1e21) {
    // Plain decimals where they stay short ("0.0005", not "5e-04"), as Go's clients write them.
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  }
  out.append(buf, r.ptr);
}

void AppendUnsigned(std::string& out, std::uint64_t v) {
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace metrics
