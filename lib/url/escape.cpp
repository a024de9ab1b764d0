// Percent-escaping and decoding, and query-string pairs.
#include <cstring>
#include <string>

#include "text/ascii.h"
#include "text/quote.h"
#include "url/chars.h"
#include "url/url.h"

namespace url {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

// The bytes a host may hold as they are, beyond letters, digits and - . _ ~ (":" for the port,
// brackets for IPv6 literals, "<", ">" and '"' because escaping them would make the host
// unparsable).
bool IsHostPunct(unsigned char c) {
  return IsSubDelim(c) || c == ':' || c == '[' || c == ']' || c == '<' || c == '>' || c == '"';
}

}  // namespace

// Whether `c` must be escaped to stand in the part given by `mode`.
bool ShouldEscape(unsigned char c, Mode mode) {
  if (text::IsAlnum(c)) return false;
  if ((mode == Mode::kHost || mode == Mode::kZone) && IsHostPunct(c)) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Mode::kPath:
          return c == '?';
        case Mode::kUserinfo:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent:
          return true;
        case Mode::kHost:
        case Mode::kZone:
          break;
      }
      break;
    default:
      break;
  }
  return true;
}

std::string Escape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out += '+';
    } else if (ShouldEscape(c, mode)) {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string EscapePath(std::string_view decoded) { return Escape(decoded, Mode::kPath); }

std::expected<std::string, std::string> Unescape(std::string_view s, Mode mode) {
  const bool host_like = mode == Mode::kHost || mode == Mode::kZone;
  // Nothing to decode and nothing to check: the text as it is.
  if (s.empty()) return std::string();
  if (!host_like && std::memchr(s.data(), '%', s.size()) == nullptr &&
      (mode != Mode::kQueryComponent || std::memchr(s.data(), '+', s.size()) == nullptr)) {
    return std::string(s);
  }
  // Validate everything first, so that the first fault in the text decides the message.
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !text::IsHexDigit(s[i + 1]) || !text::IsHexDigit(s[i + 2])) {
        return std::unexpected("invalid URL escape " + text::Quote(s.substr(i, 3)));
      }
      int hi = text::HexDigitValue(s[i + 1]);
      unsigned char v = static_cast<unsigned char>(hi << 4 | text::HexDigitValue(s[i + 2]));
      bool is_pct = v == '%';
      // A host may escape only non-ASCII bytes and "%" itself; a zone identifier may escape
      // those too, any byte that it could also hold unescaped, and a blank.
      if (mode == Mode::kHost && hi < 8 && !is_pct) {
        return std::unexpected("invalid URL escape " + text::Quote(s.substr(i, 3)));
      }
      if (mode == Mode::kZone && !is_pct && v != ' ' && v < 0x80 && ShouldEscape(v, Mode::kHost)) {
        return std::unexpected("invalid URL escape " + text::Quote(s.substr(i, 3)));
      }
      i += 3;
      continue;
    }
    if (host_like && c < 0x80 && ShouldEscape(c, mode)) {
      return std::unexpected("invalid character " + text::Quote(s.substr(i, 1)) + " in host name");
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      out += static_cast<char>(text::HexDigitValue(s[i + 1]) << 4 | text::HexDigitValue(s[i + 2]));
      i += 2;
    } else if (c == '+' && mode == Mode::kQueryComponent) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

bool NextQueryPair(std::string_view& raw, std::string_view& name, std::string_view& value) {
  while (!raw.empty()) {
    std::string_view pair;
    if (auto amp = raw.find('&'); amp != std::string_view::npos) {
      pair = raw.substr(0, amp);
      raw.remove_prefix(amp + 1);
    } else {
      pair = raw;
      raw = {};
    }
    if (pair.find(';') != std::string_view::npos || pair.empty()) continue;
    name = pair;
    value = {};
    if (auto eq = pair.find('='); eq != std::string_view::npos) {
      name = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    return true;
  }
  return false;
}

void ParseQuery(std::string_view raw, std::vector<std::pair<std::string, std::string>>& out) {
  std::string_view name, value;
  while (NextQueryPair(raw, name, value)) {
    auto n = Unescape(name, Mode::kQueryComponent);
    if (!n) continue;
    auto v = Unescape(value, Mode::kQueryComponent);
    if (!v) continue;
    out.emplace_back(std::move(*n), std::move(*v));
  }
}

}  // namespace url
