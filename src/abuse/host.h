// Host names as the blocklist, the link policy and domain takedowns compare them: ASCII lower
// case, internationalised names in their IDNA ASCII form ("bücher.de" and "BÜCHER.de" both
// "xn--bcher-kva.de", through libidn2's UTS #46 mapping), one trailing dot dropped, no port,
// and IP literals in their usual text form ("[2001:DB8::1]" is "2001:db8::1").
// Pure functions; thread-safe (libidn2 keeps no state between calls).
#pragma once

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
// labels around it are compared all the same.
std::string NormaliseHost(std::string_view host);

// A domain an operator wrote (a blocklist entry, a domain takedown), normalised as above; or
// nullopt when it is not a host name: empty, a label that is empty or over 63 bytes, a byte
// other than letters, digits, "-" and "_" after conversion, or over 253 bytes. IP literals
// pass too.
std::optional<std::string> NormaliseDomain(std::string_view text);

// Whether a normalised host is an IP literal (suffixes of it are no domains).
bool IsIpLiteral(std::string_view normalised);

}  // namespace shortener::abuse
