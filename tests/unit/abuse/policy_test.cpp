// The link policy's rules, one table of links: what "web" refuses and why, the loop to this
// service in its spellings, the shortener entries (only with the policy), and blocked links
// (with or without it). Links the parser refuses never reach the policy.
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

std::optional<Refusal> Check(bool web, std::string_view public_host, const List& list,
                             std::string_view link) {
  auto parsed = url::ParseRequestUri(link);
  if (!parsed) {
    ADD_FAILURE() << "the parser refuses " << link;
    return Refusal::kScheme;
  }
  PolicyRules rules{web, NormaliseHost(HostWithoutPort(public_host))};
  return CheckLink(rules, &list, link, *parsed);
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
      // Other shorteners: refused by the policy only.
      {"https://bit.ly/x", R::kShortener, std::nullopt},
      {"https://j.bit.ly/x", R::kShortener, std::nullopt},
      // Blocked: with or without the policy.
      {"https://evil.example/", R::kBlocked, R::kBlocked},
      {"https://x.EVIL.example:81/", R::kBlocked, R::kBlocked},
      {"https://ok.example/bad/thing", R::kBlocked, R::kBlocked},
      {"https://ok.example/good", std::nullopt, std::nullopt},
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

TEST(LinkPolicy, AnswersWithTheReasonTextAndCountsIt) {
  Stats stats;
  LinkPolicy policy(true, "sho.rt", nullptr, &stats);
  auto parsed = url::ParseRequestUri("ftp://example.com/");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(policy.Check("ftp://example.com/", *parsed).value_or(""), "only http and https links");
  EXPECT_EQ(stats.refused[static_cast<std::size_t>(Refusal::kScheme)].load(), 1u);
  auto fine = url::ParseRequestUri("https://example.com/");
  EXPECT_FALSE(policy.Check("https://example.com/", *fine));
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
