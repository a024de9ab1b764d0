#include "abuse/host.h"

#include <idn2.h>

#include <algorithm>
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

// A name in ASCII: lower-cased when it is ASCII already, else through UTS #46 (which also maps
// the other full stops to "."), label by label when the whole name fails.
std::string MapName(std::string_view host) {
  if (IsAscii(host)) return LowerAscii(host);
  if (auto ascii = ToAscii(std::string(host))) return *ascii;
  return LabelByLabel(host);
}

// Any value past 2^32 - 1 stands for all of them: it makes the address fail wherever it is.
constexpr std::uint64_t kPastIpv4 = std::uint64_t{1} << 32;

// The URL standard's IPv4 number parser; nullopt for its failure.
std::optional<std::uint64_t> Ipv4Number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && (part.starts_with("0x") || part.starts_with("0X"))) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part.front() == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= radix) return std::nullopt;
    value = std::min(value * radix + digit, kPastIpv4);
  }
  return value;
}

std::string FormatIpv4(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." +
         std::to_string((a >> 8) & 0xff) + "." + std::to_string(a & 0xff);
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
  // An IPv6 address without brackets: only an operator's entry is written so.
  if (host.find(':') != std::string_view::npos) {
    if (auto ip = ParseIp(host)) return ip->ToString();
  }
  // Mapped first, so that a trailing "。" is a trailing dot by the time dots are dropped.
  std::string name = MapName(host);
  while (name.ends_with('.')) name.pop_back();
  if (Ipv4Reading r = ReadIpv4Host(name); r.kind == HostKind::kIpv4) return FormatIpv4(r.address);
  return name;
}

Ipv4Reading ReadIpv4Host(std::string_view host) {
  // One trailing dot ends the last label rather than starting an empty one.
  std::string_view labels = host;
  if (labels.size() > 1 && labels.ends_with('.')) labels.remove_suffix(1);
  // Whether the host "ends in a number": only then is it read as an address at all. A number
  // begins with a digit, so most names are told apart by one byte.
  std::string_view last = labels.substr(labels.rfind('.') + 1);
  if (last.empty() || last.front() < '0' || last.front() > '9') return {};
  bool digits = std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits && !Ipv4Number(last)) return {};
  const Ipv4Reading invalid{HostKind::kInvalid, 0};
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    std::size_t dot = labels.find('.', start);
    if (count == numbers.size()) return invalid;  // a fifth part
    auto n = Ipv4Number(labels.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (!n) return invalid;
    numbers[count++] = *n;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return invalid;
  }
  // The last number fills the bytes the others leave: 256^(5 - count) values.
  if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) return invalid;
  std::uint64_t address = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return {HostKind::kIpv4, static_cast<std::uint32_t>(address)};
}

std::optional<std::string> NormaliseDomain(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.starts_with('[')) {
    std::string n = NormaliseHost(text);
    if (!IsIpLiteral(n)) return std::nullopt;
    return n;
  }
  if (auto ip = ParseIp(text)) return ip->ToString();
  std::string n = NormaliseHost(text);
  if (IsIpLiteral(n)) return n;
  if (ReadIpv4Host(n).kind == HostKind::kInvalid || !ValidName(n)) return std::nullopt;
  return n;
}

bool IsIpLiteral(std::string_view normalised) { return ParseIp(normalised).has_value(); }

}  // namespace shortener::abuse
