// Host names as the blocklist, the link policy and domain takedowns compare them, read the way
// browsers read them (the URL standard's host parser): ASCII lower case, internationalised
// names in their IDNA ASCII form through libidn2's UTS #46 mapping ("bücher.de" and
// "BÜCHER.de" both "xn--bcher-kva.de"; "evil.example。" is "evil.example."), then every
// trailing dot dropped, no port; IP literals in their usual text form ("[2001:DB8::1]" is
// "2001:db8::1"), and a host that the URL standard reads as an IPv4 address written that way
// whatever its notation ("3221225991", "0300.0.2.7", "0xc0.0.2.7", "192.0.519" and
// "192.000.002.007" are all "192.0.2.7").
// Pure functions; thread-safe (libidn2 keeps no state between calls).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace shortener::abuse {

// The host of an authority as the URL parser gives it ("Example.com:8080", "[::1]:80"),
// without its port.
std::string_view HostWithoutPort(std::string_view host_and_port);

// The port of the same text, "" when there is none.
std::string_view PortOf(std::string_view host_and_port);

// A host of a link, normalised for comparison. Never fails: a name that IDNA refuses is
// converted label by label, a label that still fails kept as it is (lower-cased), so the
// labels around it are compared all the same. A host that ends in a number but is no IPv4
// address ("1.2.3.256") comes back as a name; ReadIpv4Host tells it apart.
std::string NormaliseHost(std::string_view host);

// The URL standard's reading of a host that is no IPv6 literal (mapped, lower case, trailing
// dots dropped, as NormaliseHost leaves it): a name; an IPv4 address, when its last label is
// a number (decimal, octal with a leading "0", hex with "0x"; "0x" alone is 0) and every label
// is one, with up to four of them, the last filling the bytes the others leave; or invalid,
// when it ends in a number but is no such address ("1.2.3.4.5", "4294967296", "1.2.3.256",
// "1.08"): browsers refuse such a host, and a resolver reads it as no address either.
enum class HostKind { kName, kIpv4, kInvalid };
struct Ipv4Reading {
  HostKind kind = HostKind::kName;
  std::uint32_t address = 0;  // for kIpv4, in host byte order
};
Ipv4Reading ReadIpv4Host(std::string_view host);

// A domain an operator wrote (a blocklist entry, a domain takedown), normalised as above; or
// nullopt when it is not a host name: empty, a label that is empty or over 63 bytes, a byte
// other than letters, digits, "-" and "_" after conversion, over 253 bytes, or ending in a
// number without being an IPv4 address. IP literals pass too, in any notation above.
std::optional<std::string> NormaliseDomain(std::string_view text);

// Whether a normalised host is an IP literal (suffixes of it are no domains).
bool IsIpLiteral(std::string_view normalised);

}  // namespace shortener::abuse
