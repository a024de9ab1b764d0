// The pure pieces of the link-management API: alias rules, cursors, times, problem bodies, the
// create request's checks and the cache entries of the redirect.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "linkapi/alias.h"
#include "linkapi/create_request.h"
#include "linkapi/cursor.h"
#include "linkapi/problem.h"
#include "linkapi/redirect.h"
#include "linkapi/time.h"

namespace shortener::linkapi {
namespace {

TEST(LinkApiAlias, Rules) {
  const std::string longest(64, 'a');
  struct Case {
    std::string alias;
    AliasCheck want;
  } cases[] = {
      {"a", AliasCheck::kOk},
      {"AbCd", AliasCheck::kOk},
      {"my-link-2024", AliasCheck::kOk},
      {longest, AliasCheck::kOk},
      {longest + "a", AliasCheck::kInvalid},
      {"", AliasCheck::kInvalid},
      {"a_b", AliasCheck::kInvalid},
      {"a.b", AliasCheck::kInvalid},
      {"a+", AliasCheck::kInvalid},
      {"a b", AliasCheck::kInvalid},
      {"caf\xc3\xa9", AliasCheck::kInvalid},
      {"stats", AliasCheck::kReserved},
      {"About", AliasCheck::kReserved},
      {"API", AliasCheck::kReserved},
      {"static", AliasCheck::kReserved},
      {"healthz", AliasCheck::kReserved},
      {"statsx", AliasCheck::kOk},
      {"apis", AliasCheck::kOk},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckAlias(c.alias), c.want) << c.alias;
}

TEST(LinkApiCursor, RoundTripsAndRefusesForeignText) {
  for (std::uint64_t id : {1ull, 9ull, 10ull, 123456789ull, 9223372036854775807ull}) {
    std::string c = EncodeCursor(id);
    EXPECT_EQ(
        c.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << c;
    EXPECT_EQ(DecodeCursor(c), id) << c;
  }
  std::string good = EncodeCursor(42);
  for (std::string bad : {std::string(), std::string("x"), std::string("aWQ6"), good + "=",
                          good + "A", std::string("aWQ6MA"),  // "id:0"
                          std::string("aWQ6MDE"),             // "id:01"
                          std::string("aWQ6LTE"),             // "id:-1"
                          std::string("MTIz"),                // "123"
                          std::string(41, 'A')}) {
    EXPECT_EQ(DecodeCursor(bad), std::nullopt) << bad;
  }
}

TEST(LinkApiTime, Rfc3339) {
  using std::chrono::microseconds;
  struct Case {
    std::string text;
    std::optional<std::string> database;  // nullopt: refused
  } cases[] = {
      {"2030-01-02T03:04:05Z", "2030-01-02 03:04:05.000000"},
      {"2030-01-02t03:04:05.25z", "2030-01-02 03:04:05.250000"},
      {"2030-01-02T03:04:05.123456789Z", "2030-01-02 03:04:05.123456"},
      {"2030-01-02T03:04:05+02:30", "2030-01-02 00:34:05.000000"},
      {"2030-01-01T23:00:00-01:00", "2030-01-02 00:00:00.000000"},
      {"2030-02-29T00:00:00Z", std::nullopt},
      {"2030-01-02T03:04:60Z", std::nullopt},
      {"2030-01-02T24:00:00Z", std::nullopt},
      {"2030-01-02 03:04:05Z", std::nullopt},
      {"2030-01-02T03:04:05", std::nullopt},
      {"2030-01-02T03:04:05.Z", std::nullopt},
      {"2030-01-02T03:04:05+0200", std::nullopt},
      {"2030-01-02T03:04:05Z ", std::nullopt},
      {"0999-01-02T03:04:05Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = ParseRfc3339(c.text);
    ASSERT_EQ(t.has_value(), c.database.has_value()) << c.text;
    if (t) {
      EXPECT_EQ(DatabaseTime(*t), *c.database) << c.text;
    }
  }
  EXPECT_EQ(Rfc3339(*ParseRfc3339("2030-01-02T03:04:05.500Z")), "2030-01-02T03:04:05.5Z");
  EXPECT_EQ(Rfc3339(*ParseRfc3339("2030-01-02T03:04:05Z")), "2030-01-02T03:04:05Z");
}

TEST(LinkApiProblem, BodiesHaveTheFieldsOfRfc9457AndStableTypes) {
  auto j = nlohmann::json::parse(ProblemBody(problem::kAliasTaken, "\"x\" is taken"));
  EXPECT_EQ(j["type"], "/api/v1/problems/alias-taken");
  EXPECT_EQ(j["title"], "The alias is taken");
  EXPECT_EQ(j["status"], 409);
  EXPECT_EQ(j["detail"], "\"x\" is taken");
  EXPECT_EQ(j.size(), 4u);
  // A detail that is not UTF-8 still gives JSON.
  auto replaced = nlohmann::json::parse(ProblemBody(problem::kInvalidField, "bad \xff byte"));
  EXPECT_EQ(replaced["detail"], "bad \xef\xbf\xbd byte");
  std::set<std::string_view> slugs;
  for (const auto& t : problem::kAll) {
    EXPECT_TRUE(slugs.insert(t.slug).second) << t.slug;
    EXPECT_GE(t.status, 400) << t.slug;
  }
}

TEST(LinkApiCreateRequest, ChecksEveryField) {
  const Micros now = *ParseRfc3339("2030-01-01T00:00:00Z");
  struct Case {
    std::string body;
    std::string_view problem;  // "" when accepted
  } cases[] = {
      {R"({"url":"https://e.x/"})", ""},
      {R"({"url":"https://e.x/","alias":"AbC-1","expires_at":"2030-01-01T00:00:01Z",)"
       R"("max_visits":3})",
       ""},
      {R"({"url":"https://e.x/","alias":null,"expires_at":null,"max_visits":null})", ""},
      {R"({"url":"https://e.x/")", "invalid-json"},
      {"", "invalid-json"},
      {R"(["https://e.x/"])", "invalid-json"},
      {"{\"url\":\"https://e.x/\xff\"}", "invalid-json"},
      {R"({})", "invalid-field"},
      {R"({"url":5})", "invalid-field"},
      {R"({"url":"https://e.x/","extra":1})", "invalid-field"},
      {R"({"url":"https://e.x/","alias":7})", "invalid-field"},
      {R"({"url":"https://e.x/","alias":"a b"})", "invalid-alias"},
      {R"({"url":"https://e.x/","alias":""})", "invalid-alias"},
      {R"({"url":"https://e.x/","alias":"stats"})", "reserved-alias"},
      {R"({"url":"https://e.x/","expires_at":"tomorrow"})", "invalid-expiry"},
      {R"({"url":"https://e.x/","expires_at":"2030-01-01T00:00:00Z"})", "invalid-expiry"},
      {R"({"url":"https://e.x/","expires_at":1893456000})", "invalid-field"},
      {R"({"url":"https://e.x/","max_visits":0})", "invalid-max-visits"},
      {R"({"url":"https://e.x/","max_visits":-2})", "invalid-max-visits"},
      {R"({"url":"https://e.x/","max_visits":1.5})", "invalid-max-visits"},
      {R"({"url":"https://e.x/","max_visits":18446744073709551615})", "invalid-max-visits"},
      {R"({"url":"https://e.x/","max_visits":"3"})", "invalid-field"},
  };
  for (const auto& c : cases) {
    auto r = ParseCreateRequest(c.body, now);
    if (c.problem.empty()) {
      EXPECT_TRUE(r.has_value()) << c.body << ": " << (r ? "" : r.error().detail);
    } else {
      ASSERT_FALSE(r.has_value()) << c.body;
      EXPECT_EQ(r.error().type.slug, c.problem) << c.body << ": " << r.error().detail;
    }
  }
  auto full = ParseCreateRequest(
      R"({"url":"https://e.x/","alias":"AbC-1","expires_at":"2030-01-01T01:00:00+01:00",)"
      R"("max_visits":3})",
      *ParseRfc3339("2029-12-31T00:00:00Z"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->url, "https://e.x/");
  EXPECT_EQ(full->alias, "AbC-1");
  EXPECT_EQ(DatabaseTime(*full->expires_at), "2030-01-01 00:00:00.000000");
  EXPECT_EQ(full->max_visits, 3u);
}

TEST(LinkApiRedirectCache, EntriesKeepTheirExpiryAndTheLinkByteForByte) {
  std::string link = "https://e.x/a b\n\x01 \xff";
  for (std::optional<std::int64_t> expiry :
       {std::optional<std::int64_t>(), std::optional<std::int64_t>(1893456000)}) {
    auto e = UnpackEntry(PackEntry(expiry, link));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->expires_epoch, expiry);
    EXPECT_EQ(e->link, link);
  }
  EXPECT_FALSE(UnpackEntry("https://e.x/"));  // another route's entry is not one of these
  EXPECT_FALSE(UnpackEntry("x https://e.x/"));
  EXPECT_NE(CacheKey("AbCd"), "AbCd");
}

}  // namespace
}  // namespace shortener::linkapi
