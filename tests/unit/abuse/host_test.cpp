// Hosts read as browsers read them: the URL standard's IPv4 notations (and the hosts that only
// look like them), and the UTS #46 mapping of other full stops before trailing dots are dropped,
// both for the hosts of links and for the domains an operator writes.
#include "abuse/host.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace shortener::abuse {
namespace {

TEST(ReadIpv4Host, ReadsAHostAsTheUrlStandardDoes) {
  struct Case {
    std::string_view host;
    HostKind kind;
    std::string_view address = "";  // for kIpv4
  } cases[] = {
      // 192.0.2.7 in every notation: decimal, octal, hex, fewer than four parts, zeros.
      {"192.0.2.7", HostKind::kIpv4, "192.0.2.7"},
      {"3221225991", HostKind::kIpv4, "192.0.2.7"},
      {"0300.0.2.7", HostKind::kIpv4, "192.0.2.7"},
      {"0xc0.0.2.7", HostKind::kIpv4, "192.0.2.7"},
      {"0XC0.0.2.7", HostKind::kIpv4, "192.0.2.7"},
      {"0xc0000207", HostKind::kIpv4, "192.0.2.7"},
      {"030000001007", HostKind::kIpv4, "192.0.2.7"},
      {"192.0.519", HostKind::kIpv4, "192.0.2.7"},
      {"192.519", HostKind::kIpv4, "192.0.2.7"},
      {"192.000.002.007", HostKind::kIpv4, "192.0.2.7"},
      {"0xc0.0x0.0x2.0x7", HostKind::kIpv4, "192.0.2.7"},
      {"192.0.2.7.", HostKind::kIpv4, "192.0.2.7"},  // one trailing dot is no label
      {"1.2.3.", HostKind::kIpv4, "1.2.0.3"},
      {"4294967295", HostKind::kIpv4, "255.255.255.255"},
      {"1.2.65535", HostKind::kIpv4, "1.2.255.255"},
      {"0x", HostKind::kIpv4, "0.0.0.0"},  // "0x" with no digits is 0
      {"0", HostKind::kIpv4, "0.0.0.0"},
      {"00000000000000000000000000000001", HostKind::kIpv4, "0.0.0.1"},
      {"127.1", HostKind::kIpv4, "127.0.0.1"},
      // Names: the last label is no number.
      {"1.2.3.4.example", HostKind::kName},
      {"example.com", HostKind::kName},
      {"0x1g", HostKind::kName},
      {"1.2.3.4x", HostKind::kName},
      {"xn--bcher-kva.de", HostKind::kName},
      {"", HostKind::kName},
      // Ending in a number without being an address: refused by the standard.
      {"1.2.3.4.5", HostKind::kInvalid},
      {"4294967296", HostKind::kInvalid},
      {"99999999999999999999999999", HostKind::kInvalid},
      {"0x100000000", HostKind::kInvalid},
      {"1.2.3.256", HostKind::kInvalid},
      {"256.1.1.1", HostKind::kInvalid},
      {"1.2.65536", HostKind::kInvalid},
      {"1.08", HostKind::kInvalid},
      {"1.2.3.09", HostKind::kInvalid},
      {"example.0x", HostKind::kInvalid},
      {"example.123", HostKind::kInvalid},
      {"a..1", HostKind::kInvalid},
      {"1..2", HostKind::kInvalid},
  };
  for (const Case& c : cases) {
    Ipv4Reading r = ReadIpv4Host(c.host);
    EXPECT_EQ(static_cast<int>(r.kind), static_cast<int>(c.kind)) << c.host;
    if (c.kind == HostKind::kIpv4) {
      EXPECT_EQ(NormaliseHost(c.host), c.address) << c.host;
    }
  }
}

TEST(NormaliseHost, MapsFirstThenDropsTrailingDotsThenReadsAddresses) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"evil.example\u3002", "evil.example"},  // ideographic full stop
      {"evil.example\uff0e", "evil.example"},  // full-width full stop
      {"evil.example\uff61", "evil.example"},  // half-width ideographic full stop
      {"EVIL.example\u3002", "evil.example"},
      {"evil.example..", "evil.example"},
      {"evil.example.\u3002", "evil.example"},
      {"b\u00fccher.de\u3002", "xn--bcher-kva.de"},
      {"sho.rt\u3002", "sho.rt"},
      {"192.0.2.7\u3002", "192.0.2.7"},
      {"192\u30020\u30022\u30027", "192.0.2.7"},
      {"\uff11\uff19\uff12\uff0e\uff10\uff0e\uff12\uff0e\uff17", "192.0.2.7"},  // full-width
      {"\uff10\uff58\uff43\uff10.0.2.7", "192.0.2.7"},
      {"0XC0000207", "192.0.2.7"},
      {"3221225991.", "192.0.2.7"},
      {"[::ffff:c000:207]", "192.0.2.7"},
      {"1.2.3.4.example", "1.2.3.4.example"},
      {"1.2.3.256", "1.2.3.256"},                // no address: compared as written
      {"ab--c.example\u3002", "ab--c.example"},  // refused by IDNA, mapped label by label
  };
  for (const Case& c : cases) EXPECT_EQ(NormaliseHost(c.in), c.want) << c.in;
}

TEST(NormaliseDomain, ReadsAddressesInEveryNotationAndRefusesBrokenOnes) {
  struct Case {
    std::string_view in;
    std::optional<std::string> want;
  } cases[] = {
      {"0xc0.0.2.7", "192.0.2.7"},
      {"3221225991", "192.0.2.7"},
      {"192.000.002.007", "192.0.2.7"},
      {"evil.example\u3002", "evil.example"},
      {"1.2.3.4.example", "1.2.3.4.example"},
      {"1.2.3.256", std::nullopt},
      {"4294967296", std::nullopt},
      {"example.123", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(NormaliseDomain(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace shortener::abuse
