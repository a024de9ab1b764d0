/*
 * Reads addresses, ranges and forwarding headers into one 16-byte form in which IPv4 is held as
 * ::ffff:a.b.c.d, so equality, range tests and keys work alike for both families. ClientIdentifier
 * parses the peer and the forwarded entries and tests them against its trusted ranges to settle on
 * one client address. KeyOf then shortens an address to the key that clients are counted by.
 */
#include "abuse/net_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "text/ascii.h"

namespace shortener::abuse {

namespace {

constexpr std::array<std::uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Reads the bytes most significant first, so the value is the same on any host.
std::uint64_t Load64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

// Also true for an address that was written as IPv4-mapped IPv6, since the bytes are the same.
bool IpAddress::IsV4() const {
  return std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), bytes.begin());
}

bool IpAddress::IsLoopback() const {
  if (IsV4()) return bytes[12] == 127;
  IpAddress one;
  one.bytes[15] = 1;
  return *this == one;
}

bool IpAddress::IsUnspecified() const {
  if (IsV4()) return bytes[12] == 0 && bytes[13] == 0 && bytes[14] == 0 && bytes[15] == 0;
  return *this == IpAddress{};
}

std::vector<IpAddress> LocalAddresses() {
  std::vector<IpAddress> out;
  ifaddrs* list = nullptr;
  // A failed call gives an empty list, the same as a host without addresses.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // getifaddrs may list an interface that has no address.
    if (i->ifa_addr == nullptr) continue;
    IpAddress a;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      std::copy(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), a.bytes.begin());
      // sin_addr is in network byte order already, so its bytes are copied without conversion.
      std::memcpy(a.bytes.data() + 12, &in->sin_addr, 4);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      std::memcpy(a.bytes.data(), &in6->sin6_addr, 16);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  freeifaddrs(list);
  return out;
}

std::string IpAddress::ToString() const {
  char buf[INET6_ADDRSTRLEN];
  if (IsV4()) {
    inet_ntop(AF_INET, bytes.data() + 12, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  }
  return buf;
}

std::optional<IpAddress> ParseIp(std::string_view text) {
  // Leaves room for the terminator that inet_pton needs and a string_view does not promise.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IpAddress a;
  if (text.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, buf, a.bytes.data() + 12) != 1) return std::nullopt;
    std::copy(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), a.bytes.begin());
    return a;
  }
  if (inet_pton(AF_INET6, buf, a.bytes.data()) != 1) return std::nullopt;
  return a;
}

std::optional<IpAddress> ParseEndpointAddress(std::string_view text) {
  text = text::TrimBlanks(text);
  if (text.starts_with('[')) {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
    text = text.substr(1, close - 1);
  } else if (std::size_t colon = text.find(':');
             colon != std::string_view::npos &&
             text.find(':', colon + 1) == std::string_view::npos) {
    text = text.substr(0, colon);  // IPv4 with a port
  }
  // inet_pton refuses a zone, so "fe80::1%eth0" is read as "fe80::1".
  if (std::size_t zone = text.find('%'); zone != std::string_view::npos)
    text = text.substr(0, zone);
  return ParseIp(text);
}

bool IpRange::Contains(const IpAddress& a) const {
  int full = prefix / 8;
  if (std::memcmp(a.bytes.data(), base.bytes.data(), static_cast<std::size_t>(full)) != 0) {
    return false;
  }
  int rest = prefix % 8;
  // Must return before the indexing below: a prefix of 128 gives full = 16, one past the last
  // byte.
  if (rest == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a.bytes[static_cast<std::size_t>(full)] & mask) ==
         base.bytes[static_cast<std::size_t>(full)];
}

std::expected<IpRange, std::string> ParseRange(std::string_view text) {
  std::string_view addr = text;
  std::optional<int> length;
  if (std::size_t slash = text.find('/'); slash != std::string_view::npos) {
    addr = text.substr(0, slash);
    std::string_view digits = text.substr(slash + 1);
    int n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
      return std::unexpected(std::string("the prefix length is not a number"));
    }
    length = n;
  }
  auto ip = ParseIp(addr);
  if (!ip) return std::unexpected(std::string("not an IPv4 or IPv6 address"));
  IpRange r;
  r.base = *ip;
  // An IPv4 range written in IPv4 terms; an IPv4-mapped IPv6 one in IPv6 terms.
  bool v4_text = addr.find(':') == std::string_view::npos;
  int max = v4_text ? 32 : 128;
  int n = length.value_or(max);
  // from_chars accepts a minus sign, so a negative length gets this far.
  if (n < 0 || n > max) {
    return std::unexpected("the prefix length is beyond " + std::to_string(max));
  }
  r.prefix = v4_text ? n + 96 : n;
  for (int bit = r.prefix; bit < 128; ++bit) {
    if (r.base.bytes[static_cast<std::size_t>(bit / 8)] & (0x80 >> (bit % 8))) {
      return std::unexpected(std::string("bits are set beyond the prefix length"));
    }
  }
  return r;
}

ClientKey KeyOf(const IpAddress& a) {
  ClientKey k;
  k.hi = Load64(a.bytes.data());
  // An IPv4 key keeps its low half (never 0: the mapped form holds ffff there); an IPv6 key
  // keeps only its /64, so the two can never meet.
  k.lo = a.IsV4() ? Load64(a.bytes.data() + 8) : 0;
  return k;
}

bool ClientIdentifier::Trusted(const IpAddress& a) const {
  for (const IpRange& r : trusted_) {
    if (r.Contains(a)) return true;
  }
  return false;
}

std::optional<IpAddress> ClientIdentifier::Client(
    std::string_view peer, std::span<const std::string_view> forwarded_for) const {
  auto client = ParseEndpointAddress(peer);
  if (!client || trusted_.empty() || !Trusted(*client)) return client;
  // Walk the entries from the right: the last field's last entry was written by the nearest
  // proxy.
  for (auto field = forwarded_for.rbegin(); field != forwarded_for.rend(); ++field) {
    std::string_view list = *field;
    while (!list.empty()) {
      std::size_t comma = list.rfind(',');
      std::string_view entry =
          text::TrimBlanks(comma == std::string_view::npos ? list : list.substr(comma + 1));
      // Shortened before the empty-entry test, so that skipping an entry still moves the loop on.
      list = comma == std::string_view::npos ? std::string_view() : list.substr(0, comma);
      if (entry.empty()) continue;
      auto hop = ParseEndpointAddress(entry);
      // An unreadable entry such as "unknown" ends the walk at the last hop that could be read.
      if (!hop) return client;
      client = hop;
      if (!Trusted(*hop)) return client;
    }
  }
  // Every hop was trusted, so the leftmost entry read is the client, or the peer when there were
  // none.
  return client;
}

}  // namespace shortener::abuse
