#include "text/quote.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace text {
namespace {

struct Range {
  char32_t lo;
  char32_t hi;
};

constexpr Range kPrintable[] = {
#include "text/print_table.inc"
};

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at the start of `s` (non-empty). Returns the code point and its
// length, or a length of 0 for a byte that does not begin a valid, shortest-form sequence.
struct Decoded {
  char32_t rune;
  std::size_t len;
};

Decoded DecodeRune(std::string_view s) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  char32_t rune;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    rune = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    rune = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    rune = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {0, 0};
  }
  if (s.size() < len) return {0, 0};
  for (std::size_t i = 1; i < len; ++i) {
    unsigned char b = byte(i);
    unsigned char min = i == 1 ? lo : 0x80, max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return {0, 0};
    rune = rune << 6 | (b & 0x3F);
  }
  return {rune, len};
}

void AppendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// The two-character escapes of the C family, or nullptr.
const char* ShortEscape(char32_t r) {
  switch (r) {
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\v':
      return "\\v";
    default:
      return nullptr;
  }
}

void AppendByteEscape(std::string& out, unsigned char b) {
  out += "\\x";
  AppendHex(out, b, 2);
}

// The escape of a code point that is not shown as it is.
void AppendRuneEscape(std::string& out, char32_t r) {
  if (const char* esc = ShortEscape(r)) {
    out += esc;
  } else if (r < 0x20 || r == 0x7F) {
    AppendByteEscape(out, static_cast<unsigned char>(r));
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

void AppendQuoted(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    Decoded d = DecodeRune(s.substr(i));
    if (d.len == 0) {
      AppendByteEscape(out, static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    char32_t r = d.rune;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(s.substr(i, d.len));
    } else {
      AppendRuneEscape(out, r);
    }
    i += d.len;
  }
}

// What a log line cannot show as it is: controls drive the terminal or the log reader (C1
// includes CSI, U+009B, and NEL, U+0085, a line break to some readers), and the bidirectional
// embeddings, overrides and isolates reorder how the rest of the line is displayed.
bool MustEscapeInLog(char32_t r) {
  return r < 0x20 || (r >= 0x7F && r <= 0x9F) || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069);
}

}  // namespace

bool IsPrint(char32_t r) {
  // Binary search for the first range whose upper end is at or above r.
  const Range* it = std::lower_bound(std::begin(kPrintable), std::end(kPrintable), r,
                                     [](const Range& range, char32_t v) { return range.hi < v; });
  return it != std::end(kPrintable) && it->lo <= r;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  AppendQuoted(out, s);
  out += '"';
  return out;
}

std::string QuoteBare(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendQuoted(out, s);
  return out;
}

std::string EscapeForLog(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x7F) {  // most of a link: printable ASCII
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    Decoded d = DecodeRune(s.substr(i));
    if (d.len == 0) {
      AppendByteEscape(out, b);
      ++i;
      continue;
    }
    if (MustEscapeInLog(d.rune)) {
      AppendRuneEscape(out, d.rune);
    } else {
      out.append(s.substr(i, d.len));
    }
    i += d.len;
  }
  return out;
}

}  // namespace text
