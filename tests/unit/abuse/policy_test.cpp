// The link policy's rules, one table of links: what "web" refuses and why, the loop to this
// service in its spellings and by the addresses it listens on, the shortener entries (only with
// the policy), and blocked links (with or without it). Links the parser refuses never reach the
// policy.
#include "abuse/policy.h"

#include <gtest/gtest.h>

#include <optional>

#include "abuse/host.h"

namespace shortener::abuse {
namespace {

constexpr std::string_view kList = "evil.example\nhttps://ok.example/bad/\nshortener: bit.ly\n";

struct Case {
  std::string_view link;
  std::optional<Refusal> web;        // with SHORTENER_LINK_POLICY=web and the list
  std::optional<Refusal> list_only;  // with the blocklist alone
};

std::optional<Refusal> CheckWith(const PolicyRules& rules, const List& list,
                                 std::string_view link) {
  auto parsed = url::ParseRequestUri(link);
  if (!parsed) {
    ADD_FAILURE() << "the parser refuses " << link;
    return Refusal::kScheme;
  }
  return CheckLink(rules, &list, link, *parsed);
}

std::optional<Refusal> Check(bool web, std::string_view public_host, const List& list,
                             std::string_view link) {
  PolicyRules rules;
  rules.web = web;
  rules.public_host = NormaliseHost(HostWithoutPort(public_host));
  return CheckWith(rules, list, link);
}

TEST(CheckLink, RefusesWhatTheRulesSayForTheFirstReason) {
  auto list = ParseBlocklist(kList);
  ASSERT_TRUE(list);
  using R = Refusal;
  const Case cases[] = {
      {"https://example.com/a", std::nullopt, std::nullopt},
      {"http://example.com", std::nullopt, std::nullopt},
      {"HTTPS://Example.com/A?b#c", std::nullopt, std::nullopt},
      {"/docs/guide", R::kScheme, std::nullopt},
      {"ftp://example.com/file", R::kScheme, std::nullopt},
      {"javascript:alert(1)", R::kScheme, std::nullopt},
      {"mailto:someone@example.com", R::kScheme, std::nullopt},
      {"http:opaque", R::kNoHost, std::nullopt},
      {"http:/only/path", R::kNoHost, std::nullopt},
      {"https:///no-host", R::kNoHost, std::nullopt},
      {"https://example.com/a b", R::kBlanks, std::nullopt},
      {"https://example.com/?q=a b", R::kBlanks, std::nullopt},
      {"https://example.com/a\u00a0b", R::kBlanks, std::nullopt},  // no-break space
      {"https://example.com/a\u2028b", R::kBlanks, std::nullopt},  // line separator
      {"https://example.com/a\u3000b", R::kBlanks, std::nullopt},  // ideographic space
      {"https://example.com/a\u0085b", R::kBlanks, std::nullopt},  // C1 next line
      {"https://example.com/\u00e9t\u00e9\u2030", std::nullopt, std::nullopt},
      // Loops to this service, in any spelling of its host.
      {"https://sho.rt/AbCd", R::kLoop, std::nullopt},
      {"http://SHO.RT/AbCd", R::kLoop, std::nullopt},
      {"http://sho.rt:5252/AbCd", R::kLoop, std::nullopt},
      {"http://sho.rt./AbCd", R::kLoop, std::nullopt},
      {"http://user@sho.rt/AbCd", R::kLoop, std::nullopt},
      {"http://www.sho.rt/AbCd", std::nullopt, std::nullopt},
      {"http://sho.rt\u3002/AbCd", R::kLoop, std::nullopt},
      {"http://SHO.rt\uff0e:5252/AbCd", R::kLoop, std::nullopt},
      {"http://sho.rt\uff61/AbCd", R::kLoop, std::nullopt},
      {"http://sho.rt%E3%80%82/AbCd", R::kLoop, std::nullopt},
      // A host that ends in a number must be an address.
      {"http://1.2.3.256/", R::kNoHost, std::nullopt},
      {"http://4294967296/", R::kNoHost, std::nullopt},
      {"http://example.123/", R::kNoHost, std::nullopt},
      {"http://1.2.3.4.example/", std::nullopt, std::nullopt},
      {"http://3221225991/", std::nullopt, std::nullopt},
      // Other shorteners: refused by the policy only.
      {"https://bit.ly/x", R::kShortener, std::nullopt},
      {"https://j.bit.ly/x", R::kShortener, std::nullopt},
      {"https://bit.ly\u3002/x", R::kShortener, std::nullopt},
      {"https://bit.ly\uff0e/x", R::kShortener, std::nullopt},
      {"https://bit.ly\uff61/x", R::kShortener, std::nullopt},
      // Blocked: with or without the policy.
      {"https://evil.example/", R::kBlocked, R::kBlocked},
      {"https://x.EVIL.example:81/", R::kBlocked, R::kBlocked},
      {"https://ok.example/bad/thing", R::kBlocked, R::kBlocked},
      {"https://ok.example/good", std::nullopt, std::nullopt},
      {"https://evil.example\u3002/", R::kBlocked, R::kBlocked},
      {"https://ok.example/x/../bad/thing", R::kBlocked, R::kBlocked},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Check(true, "sho.rt", *list, c.link), c.web) << c.link;
    EXPECT_EQ(Check(false, "sho.rt", *list, c.link), c.list_only) << c.link;
  }
}

TEST(CheckLink, ComparesThePublicHostWithoutItsPort) {
  List none;
  EXPECT_EQ(Check(true, "localhost:5252", none, "http://localhost:5252/AbCd"), Refusal::kLoop);
  EXPECT_EQ(Check(true, "localhost:5252", none, "http://localhost/AbCd"), Refusal::kLoop);
  EXPECT_EQ(Check(true, "LocalHost:5252", none, "http://LOCALHOST:80/AbCd"), Refusal::kLoop);
  EXPECT_EQ(Check(true, "[::1]:5252", none, "http://[::1]/AbCd"), Refusal::kLoop);
  EXPECT_EQ(Check(true, "localhost:5252", none, "http://127.0.0.1/x"), std::nullopt);
}

// The service listening on every address at 5252 (the machine having 192.0.2.10 and
// 2001:db8::10 besides its loopback addresses), and an operator listener on a loopback address.
TEST(CheckLink, CountsTheServiceByAddressAsThisServiceOnItsPorts) {
  PolicyRules rules;
  rules.web = true;
  rules.public_host = "sho.rt";
  const Listener listeners[] = {{"", 5252}, {"127.0.0.1", 9090}, {"198.51.100.4", 8443}};
  const IpAddress local[] = {*ParseIp("127.0.0.1"), *ParseIp("192.0.2.10"),
                             *ParseIp("2001:db8::10"), *ParseIp("::1")};
  AddListeners(rules, listeners, local);
  List none;
  struct Case {
    std::string_view link;
    bool loop;
  } cases[] = {
      {"http://127.0.0.1:5252/AbCd", true},
      {"https://127.0.0.1:5252/AbCd", true},
      {"http://127.0.0.1:05252/AbCd", true},
      {"http://127.9.8.7:5252/AbCd", true},
      {"http://2130706433:5252/AbCd", true},
      {"http://0x7f.1:5252/AbCd", true},
      {"http://localhost:5252/AbCd", true},
      {"http://LocalHost.:5252/AbCd", true},
      {"http://localhost\u3002:5252/AbCd", true},
      {"http://app.localhost:5252/AbCd", true},
      {"http://[::1]:5252/AbCd", true},
      {"http://[0:0:0:0:0:0:0:1]:5252/AbCd", true},
      {"http://[::ffff:127.0.0.1]:5252/AbCd", true},
      {"http://0.0.0.0:5252/AbCd", true},
      {"http://0:5252/AbCd", true},
      {"http://[::]:5252/AbCd", true},
      {"http://192.0.2.10:5252/AbCd", true},
      {"http://[2001:db8::10]:5252/AbCd", true},
      {"http://127.0.0.1:9090/metrics", true},
      {"http://localhost:9090/metrics", true},
      {"http://198.51.100.4:8443/", true},
      // Not this service: other ports, other addresses, names that only look local.
      {"http://127.0.0.1/AbCd", false},
      {"http://localhost:3000/", false},
      {"https://localhost/", false},
      {"http://192.0.2.10/", false},
      {"http://192.0.2.11:5252/", false},
      {"http://198.51.100.4:5252/", false},
      {"http://[2001:db8::11]:5252/", false},
      {"http://localhost.example:5252/", false},
      {"http://mylocalhost:5252/", false},
      {"http://128.0.0.1:5252/", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckWith(rules, none, c.link), c.loop ? std::optional(Refusal::kLoop) : std::nullopt)
        << c.link;
  }
  // Only the web policy refuses loops.
  rules.web = false;
  EXPECT_EQ(CheckWith(rules, none, "http://127.0.0.1:5252/AbCd"), std::nullopt);
}

TEST(LinkPolicy, AnswersWithTheReasonTextAndCountsIt) {
  Stats stats;
  LinkPolicy policy(true, "sho.rt", nullptr, &stats);
  auto parsed = url::ParseRequestUri("ftp://example.com/");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(policy.Check("ftp://example.com/", *parsed).value_or(""), "only http and https links");
  EXPECT_EQ(stats.refused[static_cast<std::size_t>(Refusal::kScheme)].load(), 1u);
  auto fine = url::ParseRequestUri("https://example.com/");
  EXPECT_FALSE(policy.Check("https://example.com/", *fine));

  // Told where it listens, it knows the loopback addresses on that port as this service.
  auto local = url::ParseRequestUri("http://127.0.0.1:5252/AbCd");
  ASSERT_TRUE(local);
  EXPECT_FALSE(policy.Check("http://127.0.0.1:5252/AbCd", *local));
  const Listener listener[] = {{"", 5252}};
  policy.ListenOn(listener);
  EXPECT_EQ(policy.Check("http://127.0.0.1:5252/AbCd", *local).value_or(""),
            "a link to this service");
}

TEST(RefusalTexts, StayAsDocumented) {
  // The API answers "Link not allowed: " and these; README lists them.
  EXPECT_EQ(RefusalText(Refusal::kBlanks), "blanks or control characters");
  EXPECT_EQ(RefusalText(Refusal::kScheme), "only http and https links");
  EXPECT_EQ(RefusalText(Refusal::kNoHost), "no host");
  EXPECT_EQ(RefusalText(Refusal::kLoop), "a link to this service");
  EXPECT_EQ(RefusalText(Refusal::kShortener), "a link to another link shortener");
  EXPECT_EQ(RefusalText(Refusal::kBlocked), "blocked");
}

}  // namespace
}  // namespace shortener::abuse
