// IP addresses and CIDR ranges as the abuse defence reads them: the peer's "host:port", the
// entries of X-Forwarded-For, the ranges of SHORTENER_TRUSTED_PROXIES, and the key a client's
// creations are counted under.
//
// Every address is kept as 16 bytes, an IPv4 address in its IPv4-mapped IPv6 form
// (::ffff:a.b.c.d), so that one range test and one key type serve both families and a peer
// seen as ::ffff:192.0.2.1 counts as 192.0.2.1.
// Pure functions and immutable values; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shortener::abuse {

struct IpAddress {
  std::array<std::uint8_t, 16> bytes{};

  bool IsV4() const;
  // 127.0.0.0/8 and ::1.
  bool IsLoopback() const;
  // 0.0.0.0 and ::, which a listener takes for every address of the machine (and a connection
  // to them reaches this machine).
  bool IsUnspecified() const;
  // "192.0.2.1", "2001:db8::1": the usual text form of the family.
  std::string ToString() const;
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// A bare address: "192.0.2.1", "2001:db8::1", "::ffff:192.0.2.1" (read as IPv4). No brackets,
// no port, no zone.
std::optional<IpAddress> ParseIp(std::string_view text);

// The address part of an endpoint as peers and proxies write it: "192.0.2.1:5252",
// "[2001:db8::1]:5252", "[2001:db8::1]", or a bare address of either family. An IPv6 zone
// ("%eth0") is dropped.
std::optional<IpAddress> ParseEndpointAddress(std::string_view text);

// The addresses of this machine's network interfaces now (getifaddrs); empty when they cannot
// be read.
std::vector<IpAddress> LocalAddresses();

// A CIDR range; `prefix` counts bits of the 16-byte form (an IPv4 /8 is 104 here).
struct IpRange {
  IpAddress base;
  int prefix = 128;

  bool Contains(const IpAddress& a) const;
  friend bool operator==(const IpRange&, const IpRange&) = default;
};

// "10.0.0.0/8", "fd00::/8", "192.0.2.7" (a /32), "::1" (a /128). Bits set beyond the prefix
// length are refused ("10.0.0.1/8" is most likely a typing mistake), so is a prefix longer
// than the family's. The error says what is wrong, without the text itself.
std::expected<IpRange, std::string> ParseRange(std::string_view text);

// Which clients are counted together: an IPv4 address on its own, an IPv6 address by its /64
// (one subscriber's network usually holds a whole /64, so counting single IPv6 addresses would
// let one client draw from 2^64 buckets).
struct ClientKey {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
  friend bool operator==(const ClientKey&, const ClientKey&) = default;
};
ClientKey KeyOf(const IpAddress& a);

// The client behind a request. Without trusted proxies, or when the peer is not one of them,
// it is the peer. Otherwise the X-Forwarded-For entries are walked from the right, skipping the
// trusted ones: the first untrusted address is the client, since everything left of it was
// written by a party we cannot trust. When every entry is trusted, the left-most one is the
// client; an entry that is no address ends the walk at the address to its right (the last
// trusted hop). Nullopt only when the peer's own address cannot be read.
class ClientIdentifier {
 public:
  explicit ClientIdentifier(std::vector<IpRange> trusted = {}) : trusted_(std::move(trusted)) {}

  bool Trusted(const IpAddress& a) const;
  // `peer`: the request's remote_addr. `forwarded_for`: every X-Forwarded-For field value in
  // the order received (several fields read as one comma-separated list).
  std::optional<IpAddress> Client(std::string_view peer,
                                  std::span<const std::string_view> forwarded_for) const;

 private:
  std::vector<IpRange> trusted_;
};

}  // namespace shortener::abuse
