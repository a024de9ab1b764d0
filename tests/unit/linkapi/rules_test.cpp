// The pure pieces of the link-management API: alias rules, cursors, times, problem bodies and
// the create request's checks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "linkapi/alias.h"
#include "linkapi/bulk_ndjson.h"
#include "linkapi/create_request.h"
#include "linkapi/cursor.h"
#include "linkapi/problem.h"
#include "linkapi/time.h"

namespace shortener::linkapi {
namespace {

// Each row gives an alias and the verdict expected for it. The accepted rows hold letters of
// either case, digits and hyphens. Reserved names match whatever their case ("About", "API") but
// only as whole words, so "statsx" and "apis" pass.
TEST(LinkApiAlias, Rules) {
  // The longest alias allowed is 64 characters. The table also tries it with one more "a", and
  // that 65-character alias must be invalid.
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

// A cursor must decode to exactly the id it was made from, and text that differs from a real
// cursor, even by one trailing character, must give nullopt instead of a nearby id.
TEST(LinkApiCursor, RoundTripsAndRefusesForeignText) {
  // 9 and 10 differ in digit count, so the encoded text differs in length, and the last value is
  // the largest signed 64-bit integer, 2^63 - 1.
  for (std::uint64_t id : {1ull, 9ull, 10ull, 123456789ull, 9223372036854775807ull}) {
    std::string c = EncodeCursor(id);
    // Only the URL-safe base64 alphabet may appear, without "=" padding, so a cursor can stand in
    // a query string unescaped.
    EXPECT_EQ(
        c.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << c;
    EXPECT_EQ(DecodeCursor(c), id) << c;
  }
  std::string good = EncodeCursor(42);
  // A lenient base64 decoder would take several of these: "=" after the seven characters for
  // "id:42" is correct padding, and "A" there only adds a zero byte. "id:01" is refused so that an
  // id has a single spelling. 41 characters is a length no base64 text can have.
  for (std::string bad : {std::string(), std::string("x"), std::string("aWQ6"), good + "=",
                          good + "A", std::string("aWQ6MA"),  // "id:0"
                          std::string("aWQ6MDE"),             // "id:01"
                          std::string("aWQ6LTE"),             // "id:-1"
                          std::string("MTIz"),                // "123"
                          std::string(41, 'A')}) {
    EXPECT_EQ(DecodeCursor(bad), std::nullopt) << bad;
  }
}

// Each text is parsed, then written back by DatabaseTime in UTC with six fractional digits. An
// offset is subtracted to reach UTC: 03:04:05+02:30 becomes 00:34:05. The stored range is judged
// after that shift, so 0999-12-31T23:00:00-01:00 passes as the first instant of year 1000, while
// 9999-12-31T10:00:00-14:00 falls on the first instant of year 10000 and is out of range.
TEST(LinkApiTime, Rfc3339) {
  constexpr auto kMalformed = TimeFault::kMalformed;
  constexpr auto kOutOfRange = TimeFault::kOutOfRange;
  struct Case {
    std::string text;
    std::optional<std::string> database;  // nullopt: refused with `fault`
    // Rows refused as malformed leave this out; only the out-of-range rows name their fault.
    TimeFault fault = kMalformed;
  } cases[] = {
      {"2030-01-02T03:04:05Z", "2030-01-02 03:04:05.000000"},
      {"2030-01-02t03:04:05.25z", "2030-01-02 03:04:05.250000"},
      {"2030-01-02T03:04:05+02:30", "2030-01-02 00:34:05.000000"},
      {"2030-01-01T23:00:00-01:00", "2030-01-02 00:00:00.000000"},
      // Any number of fractional digits; those past microseconds are dropped, not rounded.
      {"2030-01-02T03:04:05.123456789Z", "2030-01-02 03:04:05.123456"},
      {"2030-01-02T03:04:05.1234567890123Z", "2030-01-02 03:04:05.123456"},
      {"2030-01-02T03:04:05.999999999999Z", "2030-01-02 03:04:05.999999"},
      {"2030-01-02T03:04:05." + std::string(400, '7') + "+01:00", "2030-01-02 02:04:05.777777"},
      // A leap second ends a UTC day and is taken as the next second.
      {"2016-12-31T23:59:60Z", "2017-01-01 00:00:00.000000"},
      {"2016-12-31T23:59:60.5Z", "2017-01-01 00:00:00.500000"},
      {"2016-12-31T15:59:60-08:00", "2017-01-01 00:00:00.000000"},
      {"2017-01-01T00:59:60+01:00", "2017-01-01 00:00:00.000000"},
      {"2016-12-31T23:58:60Z", std::nullopt},
      {"2016-12-31T22:59:60Z", std::nullopt},
      {"2016-12-31T23:59:60+01:00", std::nullopt},
      {"2030-01-02T03:04:60Z", std::nullopt},
      {"2016-12-31T23:59:61Z", std::nullopt},
      // The times a DATETIME(6) column holds, in UTC.
      {"9999-12-31T23:59:59.999999Z", "9999-12-31 23:59:59.999999"},
      {"9999-12-31T23:59:59.9999999Z", "9999-12-31 23:59:59.999999"},
      {"9999-12-31T23:59:59-14:00", std::nullopt, kOutOfRange},
      {"9999-12-31T10:00:00-14:00", std::nullopt, kOutOfRange},
      {"9999-12-31T23:59:60Z", std::nullopt, kOutOfRange},
      {"1000-01-01T00:00:00Z", "1000-01-01 00:00:00.000000"},
      {"0999-12-31T23:00:00-01:00", "1000-01-01 00:00:00.000000"},
      {"1000-01-01T00:00:00+00:01", std::nullopt, kOutOfRange},
      {"0999-01-02T03:04:05Z", std::nullopt, kOutOfRange},
      {"0000-01-01T00:00:00Z", std::nullopt, kOutOfRange},
      // Not RFC 3339.
      {"2030-02-29T00:00:00Z", std::nullopt},
      {"2030-01-02T24:00:00Z", std::nullopt},
      {"2030-01-02 03:04:05Z", std::nullopt},
      {"2030-01-02T03:04:05", std::nullopt},
      {"2030-01-02T03:04:05.Z", std::nullopt},
      {"2030-01-02T03:04:05+0200", std::nullopt},
      {"2030-01-02T03:04:05Z ", std::nullopt},
      {"10000-01-01T00:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = ParseRfc3339(c.text);
    // This must stop the test on a mismatch, since the branch below dereferences the row's
    // expected text whenever the parse succeeded.
    ASSERT_EQ(t.has_value(), c.database.has_value()) << c.text;
    if (t) {
      EXPECT_EQ(DatabaseTime(*t), *c.database) << c.text;
    } else {
      EXPECT_EQ(t.error(), c.fault) << c.text;
    }
  }
  // Rfc3339 drops trailing zeros of the fraction, and the point too when the second is whole.
  EXPECT_EQ(Rfc3339(*ParseRfc3339("2030-01-02T03:04:05.500Z")), "2030-01-02T03:04:05.5Z");
  EXPECT_EQ(Rfc3339(*ParseRfc3339("2030-01-02T03:04:05Z")), "2030-01-02T03:04:05Z");
  // Ties the range's text to the two limits, so changing a limit without the text fails here.
  EXPECT_EQ(Rfc3339(kEarliestStored) + " to " + Rfc3339(kLatestStored), kStoredRange);
}

// Both ways in take the same times: the create's expires_at and an import line's times.
TEST(LinkApiTime, RequestsAndImportLinesRefuseTimesTheDatabaseCannotStore) {
  // The create request's parser is handed the current time, so the result does not hang on the
  // clock. The accepted rows all lie after this instant; an expiry at or before it would be
  // refused for another reason.
  const Micros now = *ParseRfc3339("2030-01-01T00:00:00Z");
  struct Case {
    std::string time;
    std::optional<std::string> database;  // nullopt: refused, the reason containing `why`
    std::string why;
  } cases[] = {
      {"9999-12-31T23:59:59-14:00", std::nullopt, "outside 1000-01-01T00:00:00Z to"},
      {"9999-12-31T23:59:59.999999Z", "9999-12-31 23:59:59.999999", ""},
      {"2030-06-30T23:59:60Z", "2030-07-01 00:00:00.000000", ""},
      {"2030-01-02T03:04:05.0000001Z", "2030-01-02 03:04:05.000000", ""},
      {"2030-13-01T00:00:00Z", std::nullopt, "not an RFC 3339 time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    auto created = ParseCreateRequest(
        nlohmann::json{{"url", "https://e.x/"}, {"expires_at", c.time}}.dump(), now);
    std::string line =
        nlohmann::json{{"token", "t"}, {"url", "https://e.x/"}, {"expires_at", c.time}}.dump();
    auto imported = ParseImportLine(line);
    if (c.database) {
      ASSERT_TRUE(created) << created.error().detail;
      // The create request keeps a time value that still has to be formatted, whereas the import
      // line's field is compared with the database text directly.
      EXPECT_EQ(DatabaseTime(*created->expires_at), *c.database);
      ASSERT_TRUE(imported) << imported.error();
      EXPECT_EQ(imported->expires_at, *c.database);
    } else {
      ASSERT_FALSE(created);
      // Malformed and out-of-range times share one problem type, so only the detail tells them
      // apart.
      EXPECT_EQ(created.error().type.slug, problem::kInvalidExpiry.slug);
      EXPECT_THAT(created.error().detail, testing::HasSubstr(c.why));
      ASSERT_FALSE(imported);
      EXPECT_THAT(imported.error(), testing::HasSubstr("expires_at is"));
      EXPECT_THAT(imported.error(), testing::HasSubstr(c.why));
    }
  }
  // created_at is checked the same way.
  auto early = ParseImportLine(
      R"({"token":"t","url":"https://e.x/","created_at":"1000-01-01T00:00:00+01:00"})");
  // Midnight at +01:00 is 23:00 UTC on the last day of year 999, an hour before the earliest time
  // stored, though the date as written looks in range.
  ASSERT_FALSE(early);
  EXPECT_THAT(early.error(), testing::HasSubstr("created_at is, in UTC, outside"));
}

TEST(LinkApiProblem, BodiesHaveTheFieldsOfRfc9457AndStableTypes) {
  auto j = nlohmann::json::parse(ProblemBody(problem::kAliasTaken, "\"x\" is taken"));
  EXPECT_EQ(j["type"], "/api/v1/problems/alias-taken");
  EXPECT_EQ(j["title"], "The alias is taken");
  EXPECT_EQ(j["status"], 409);
  EXPECT_EQ(j["detail"], "\"x\" is taken");
  // Exactly the four members checked above: an extra one fails here.
  EXPECT_EQ(j.size(), 4u);
  // A detail that is not UTF-8 still gives JSON.
  auto replaced = nlohmann::json::parse(ProblemBody(problem::kInvalidField, "bad \xff byte"));
  // The lone byte 0xff comes back as U+FFFD, the replacement character, which is three bytes in
  // UTF-8.
  EXPECT_EQ(replaced["detail"], "bad \xef\xbf\xbd byte");
  std::set<std::string_view> slugs;
  for (const auto& t : problem::kAll) {
    // insert reports false for a slug already in the set. Slugs must be unique because Find looks
    // a type up by its slug alone.
    EXPECT_TRUE(slugs.insert(t.slug).second) << t.slug;
    EXPECT_GE(t.status, 400) << t.slug;
    // Each type's page names it and says what it means.
    ASSERT_TRUE(problem::Find(t.slug)) << t.slug;
    EXPECT_EQ(problem::Find(t.slug)->title, t.title);
    EXPECT_FALSE(t.about.empty()) << t.slug;
    std::string page = ProblemPageHtml(t);
    EXPECT_NE(page.find("<title>"), std::string::npos) << t.slug;
    EXPECT_NE(page.find("/api/v1/problems/" + std::string(t.slug)), std::string::npos) << page;
    EXPECT_NE(page.find("HTTP status " + std::to_string(t.status)), std::string::npos) << page;
    // The first quote after the body tag must be the one opening the link to the API description.
    // An unescaped quote in text before that link would be found earlier, and the positions would
    // differ.
    EXPECT_EQ(page.find('"', page.find("<body>")), page.find("\"/api/v1/openapi.json\""))
        << "every quote in a text is escaped: " << page;
  }
  EXPECT_FALSE(problem::Find("no-such-type"));
  EXPECT_FALSE(problem::Find(""));
}

// Rows expect the slug of the problem reported, or acceptance. A null optional field counts as
// absent, and valid JSON that is not an object is still invalid-json. A wrong JSON type is
// invalid-field, but a number unfit for max_visits, such as 1.5 or 2^64 - 1, is
// invalid-max-visits. An expiry equal to now is refused, while one second later passes.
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
      // Stops the test if the body was accepted, as there is then no error to read below.
      ASSERT_FALSE(r.has_value()) << c.body;
      EXPECT_EQ(r.error().type.slug, c.problem) << c.body << ": " << r.error().detail;
    }
  }
  // Checks the parsed values, not just acceptance. The expiry is 2030-01-01T00:00:00Z once shifted
  // to UTC, which equals the table's now and would be refused, so this call passes a time one day
  // earlier.
  auto full = ParseCreateRequest(
      R"({"url":"https://e.x/","alias":"AbC-1","expires_at":"2030-01-01T01:00:00+01:00",)"
      R"("max_visits":3})",
      *ParseRfc3339("2029-12-31T00:00:00Z"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->url, "https://e.x/");
  // The alias keeps the case it was sent in.
  EXPECT_EQ(full->alias, "AbC-1");
  EXPECT_EQ(DatabaseTime(*full->expires_at), "2030-01-01 00:00:00.000000");
  EXPECT_EQ(full->max_visits, 3u);
}

}  // namespace
}  // namespace shortener::linkapi
