/*
 * Splits authorities into host and port and brings hosts to one comparable spelling. NormaliseHost
 * tries the cheapest certain reading first: an IP literal, then plain ASCII, then IDNA for the
 * whole name, and label by label as a last resort. NormaliseDomain runs the same conversion and
 * then applies the strict checks that link hosts are spared, so an operator's entry and a link's
 * host end up in the same form.
 */
#include "abuse/host.h"

#include <idn2.h>

#include <array>
#include <cstdlib>

#include "abuse/net_address.h"

namespace shortener::abuse {

namespace {

// The full stops that UTS #46 reads as label separators beside ".": U+3002, U+FF0E, U+FF61.
constexpr std::array<std::string_view, 3> kOtherDots = {"\xe3\x80\x82", "\xef\xbc\x8e",
                                                        "\xef\xbd\xa1"};

// The unsigned loop variable matters: where char is signed, bytes from 0x80 up would be negative
// and pass as ASCII.
bool IsAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Touches A to Z only, whatever the locale, so the bytes of UTF-8 characters stay intact.
void LowerAsciiInPlace(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
}

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  LowerAsciiInPlace(out);
  return out;
}

// The library allocates `out`, so both paths release it with idn2_free, the good one only after
// copying the text.
std::optional<std::string> ToAscii(const std::string& name) {
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(name.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) {
    idn2_free(out);
    return std::nullopt;
  }
  std::string result(out);
  idn2_free(out);
  LowerAsciiInPlace(result);
  return result;
}

// The label separator at `pos`, and its length (0 when there is none).
std::size_t DotAt(std::string_view s, std::size_t pos) {
  // Needs pos < s.size().
  if (s[pos] == '.') return 1;
  for (std::string_view dot : kOtherDots) {
    if (s.substr(pos).starts_with(dot)) return dot.size();
  }
  return 0;
}

// For "Ab", U+3002, "C" the separator is found at byte 2 with length 3, so "ab" and "." are
// written, the next label starts at byte 5, and the result is "ab.c".
std::string LabelByLabel(std::string_view host) {
  std::string out;
  std::size_t start = 0;
  auto flush = [&](std::string_view label) {
    if (IsAscii(label)) {
      out += LowerAscii(label);
    } else if (auto ascii = ToAscii(std::string(label))) {
      out += *ascii;
    } else {
      out += LowerAscii(label);
    }
  };
  for (std::size_t i = 0; i < host.size();) {
    if (std::size_t n = DotAt(host, i); n > 0) {
      flush(host.substr(start, i - start));
      out.push_back('.');
      i += n;
      start = i;
    } else {
      // Stepping by single bytes cannot match inside a character: the other separators start with
      // UTF-8 lead bytes, which never occur as continuation bytes.
      ++i;
    }
  }
  flush(host.substr(start));
  return out;
}

// Expects lower-case input and refuses capitals. `label` counts the bytes since the last dot, so
// "a..b" and "a." both fail on a count of 0.
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

}  // namespace

// Brackets stay on, so "[::1]:80" gives "[::1]"; without a closing bracket the whole text comes
// back.
std::string_view HostWithoutPort(std::string_view host_and_port) {
  if (host_and_port.starts_with('[')) {
    std::size_t close = host_and_port.find(']');
    return close == std::string_view::npos ? host_and_port : host_and_port.substr(0, close + 1);
  }
  std::size_t colon = host_and_port.rfind(':');
  return colon == std::string_view::npos ? host_and_port : host_and_port.substr(0, colon);
}

std::string_view PortOf(std::string_view host_and_port) {
  std::string_view host = HostWithoutPort(host_and_port);
  std::string_view rest = host_and_port.substr(host.size());
  return rest.starts_with(':') ? rest.substr(1) : std::string_view();
}

std::string NormaliseHost(std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) {
    std::string_view inner = host.substr(1, host.size() - 2);
    if (std::size_t zone = inner.find('%'); zone != std::string_view::npos) {
      inner = inner.substr(0, zone);
    }
    if (auto ip = ParseIp(inner)) return ip->ToString();
    return LowerAscii(host);
  }
  // Dropped before the address test, so "192.0.2.1." is still read as an IP address.
  if (host.ends_with('.')) host.remove_suffix(1);
  if (auto ip = ParseIp(host)) return ip->ToString();
  if (IsAscii(host)) return LowerAscii(host);
  if (auto ascii = ToAscii(std::string(host))) return *ascii;
  return LabelByLabel(host);
}

std::optional<std::string> NormaliseDomain(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Brackets are accepted only around an address; NormaliseHost would otherwise hand back any
  // bracketed text in lower case.
  if (text.starts_with('[')) {
    std::string n = NormaliseHost(text);
    if (!IsIpLiteral(n)) return std::nullopt;
    return n;
  }
  if (auto ip = ParseIp(text)) return ip->ToString();
  std::string n = NormaliseHost(text);
  // The address test is needed beside ValidName: "::1." becomes "::1" only through NormaliseHost,
  // and its colons would fail as a name.
  if (!IsIpLiteral(n) && !ValidName(n)) return std::nullopt;
  return n;
}

bool IsIpLiteral(std::string_view normalised) { return ParseIp(normalised).has_value(); }

}  // namespace shortener::abuse
