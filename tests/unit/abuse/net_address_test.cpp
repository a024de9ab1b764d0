// Addresses, ranges and the client behind a request: the peer's own text forms, CIDR edges,
// IPv6 grouping by /64, and the right-most untrusted X-Forwarded-For entry.
#include "abuse/net_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace shortener::abuse {
namespace {

IpAddress Ip(std::string_view text) {
  auto a = ParseIp(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(IpAddress{});
}

TEST(ParseIp, ReadsBothFamiliesAndMapsIpv4) {
  EXPECT_TRUE(Ip("192.0.2.1").IsV4());
  EXPECT_EQ(Ip("192.0.2.1").ToString(), "192.0.2.1");
  EXPECT_FALSE(Ip("2001:db8::1").IsV4());
  EXPECT_EQ(Ip("2001:DB8:0::1").ToString(), "2001:db8::1");
  // A peer seen through an IPv6 socket as IPv4-mapped is the IPv4 client.
  EXPECT_EQ(Ip("::ffff:192.0.2.1"), Ip("192.0.2.1"));
  for (std::string_view bad : {"", "192.0.2", "192.0.2.256", "1.2.3.4.5", "example.com", "[::1]",
                               "::1%lo", "1.2.3.4:80", "2001:db8::g", " 1.2.3.4"}) {
    EXPECT_FALSE(ParseIp(bad)) << bad;
  }
}

TEST(ParseEndpointAddress, TakesTheHostOfEveryPeerForm) {
  struct Case {
    std::string_view text;
    std::string_view want;  // "" for none
  } cases[] = {
      {"192.0.2.1:5252", "192.0.2.1"},
      {"192.0.2.1", "192.0.2.1"},
      {"[2001:db8::1]:5252", "2001:db8::1"},
      {"[2001:db8::1]", "2001:db8::1"},
      {"2001:db8::1", "2001:db8::1"},
      {"[fe80::1%eth0]:80", "fe80::1"},
      {"  198.51.100.7  ", "198.51.100.7"},
      {"[::ffff:192.0.2.9]:1", "192.0.2.9"},
      {"[2001:db8::1]x", ""},
      {"[2001:db8::1", ""},
      {"unknown", ""},
      {"_hidden", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto a = ParseEndpointAddress(c.text);
    if (c.want.empty()) {
      EXPECT_FALSE(a) << c.text;
    } else {
      ASSERT_TRUE(a) << c.text;
      EXPECT_EQ(a->ToString(), c.want) << c.text;
    }
  }
}

TEST(ParseRange, ReadsPrefixesAndRefusesMistakes) {
  struct Case {
    std::string_view text;
    bool ok;
  } cases[] = {
      {"10.0.0.0/8", true},
      {"192.0.2.7", true},
      {"0.0.0.0/0", true},
      {"fd00::/8", true},
      {"::1", true},
      {"::/0", true},
      {"::ffff:10.0.0.0/104", true},
      {"10.0.0.1/8", false},  // host bits set
      {"10.0.0.0/33", false},
      {"fd00::/129", false},
      {"10.0.0.0/", false},
      {"10.0.0.0/x", false},
      {"10.0.0.0/-1", false},
      {"example.com", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseRange(c.text).has_value(), c.ok) << c.text;
  EXPECT_EQ(ParseRange("10.0.0.1/8").error(), "bits are set beyond the prefix length");
}

TEST(IpRange, ContainsExactlyItsPrefix) {
  struct Case {
    std::string_view range, addr;
    bool in;
  } cases[] = {
      {"10.0.0.0/8", "10.255.255.255", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "9.255.255.255", false},
      {"192.168.4.0/23", "192.168.5.200", true},
      {"192.168.4.0/23", "192.168.6.1", false},
      {"192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},
      {"0.0.0.0/0", "203.0.113.1", true},
      // An IPv4 range never holds an IPv6 address, nor the reverse.
      {"0.0.0.0/0", "2001:db8::1", false},
      {"2001:db8::/32", "192.0.2.1", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"::1", "::1", true},
      {"::ffff:10.0.0.0/104", "10.1.2.3", true},
  };
  for (const Case& c : cases) {
    auto r = ParseRange(c.range);
    ASSERT_TRUE(r) << c.range;
    EXPECT_EQ(r->Contains(Ip(c.addr)), c.in) << c.range << " " << c.addr;
  }
}

TEST(KeyOf, GroupsIpv6ByItsSlash64AndIpv4ByAddress) {
  EXPECT_EQ(KeyOf(Ip("2001:db8:1:2::1")), KeyOf(Ip("2001:db8:1:2:ffff:ffff:ffff:ffff")));
  EXPECT_NE(KeyOf(Ip("2001:db8:1:2::1")), KeyOf(Ip("2001:db8:1:3::1")));
  EXPECT_NE(KeyOf(Ip("192.0.2.1")), KeyOf(Ip("192.0.2.2")));
  EXPECT_EQ(KeyOf(Ip("::ffff:192.0.2.1")), KeyOf(Ip("192.0.2.1")));
  // The IPv6 network ::/64 and an IPv4 client never share a key.
  EXPECT_NE(KeyOf(Ip("::2")), KeyOf(Ip("0.0.0.2")));
  EXPECT_NE(KeyOf(Ip("::")), KeyOf(Ip("0.0.0.0")));
}

TEST(ClientIdentifier, TakesTheRightMostUntrustedForwardedAddress) {
  std::vector<IpRange> trusted;
  for (auto r : {"10.0.0.0/8", "2001:db8:ffff::/48", "127.0.0.1"})
    trusted.push_back(*ParseRange(r));
  ClientIdentifier id(trusted);
  struct Case {
    std::string_view peer;
    std::vector<std::string_view> xff;
    std::string_view want;
  } cases[] = {
      // An untrusted peer is the client, whatever it claims.
      {"203.0.113.5:4000", {"198.51.100.1"}, "203.0.113.5"},
      {"203.0.113.5:4000", {}, "203.0.113.5"},
      // A trusted peer without the header is the client itself.
      {"10.1.1.1:4000", {}, "10.1.1.1"},
      // One proxy: the address it appended.
      {"10.1.1.1:4000", {"198.51.100.1"}, "198.51.100.1"},
      // The client forged entries on the left; the proxy's is the right-most.
      {"10.1.1.1:4000", {"1.2.3.4, 5.6.7.8, 198.51.100.1"}, "198.51.100.1"},
      // Two trusted proxies: skipped from the right.
      {"10.1.1.1:4000", {"1.2.3.4, 198.51.100.1, 10.2.2.2"}, "198.51.100.1"},
      // Several fields read as one list, the last field nearest.
      {"10.1.1.1:4000", {"1.2.3.4", "198.51.100.1, 10.2.2.2"}, "198.51.100.1"},
      {"10.1.1.1:4000", {"198.51.100.1", "10.2.2.2"}, "198.51.100.1"},
      // Every entry trusted: the left-most.
      {"10.1.1.1:4000", {"10.3.3.3, 10.2.2.2"}, "10.3.3.3"},
      // Garbage ends the walk at the last trusted hop.
      {"10.1.1.1:4000", {"198.51.100.1, unknown"}, "10.1.1.1"},
      {"10.1.1.1:4000", {"198.51.100.1, unknown, 10.2.2.2"}, "10.2.2.2"},
      // Empty entries and blanks are skipped; ports and brackets read.
      {"10.1.1.1:4000", {" , 198.51.100.1:5555 ,, "}, "198.51.100.1"},
      {"[2001:db8:ffff::9]:4000", {"[2001:db8:1::7]:443"}, "2001:db8:1::7"},
      {"127.0.0.1:9", {"2001:db8:1::7"}, "2001:db8:1::7"},
      {"[::ffff:10.0.0.1]:9", {"192.0.2.44"}, "192.0.2.44"},
  };
  for (const Case& c : cases) {
    auto client = id.Client(c.peer, c.xff);
    ASSERT_TRUE(client) << c.peer;
    EXPECT_EQ(client->ToString(), c.want) << c.peer << " / " << (c.xff.empty() ? "" : c.xff[0]);
  }
  EXPECT_FALSE(id.Client("", {}));
}

TEST(ClientIdentifier, WithoutTrustedProxiesNeverReadsTheHeader) {
  ClientIdentifier id;
  std::vector<std::string_view> xff = {"198.51.100.1"};
  EXPECT_EQ(id.Client("127.0.0.1:1", xff)->ToString(), "127.0.0.1");
}

}  // namespace
}  // namespace shortener::abuse
