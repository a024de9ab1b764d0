// The link page and the QR codes of links made through the link-management API, on the real
// binary and database: they resolve a token as its "/{token}" does, so an alias has its page and
// codes, and an expired, capped or disabled link is gone on every route of it alike.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "link_api_calls.h"

namespace {

using namespace link_api_test;
TEST(LinkApiPages, ThePageAndTheQrCodesOfALinkAnswerAsItsRedirect) {
  REQUIRE_SERVICE_AND_DB(db);
  auto service = StartService({{"SHORTENER_LINK_PAGE", "on"}, {"SHORTENER_VISITS", "on"}});
  ASSERT_TRUE(service);
  const std::string key = NewKey("manage");
  auto make = [&](const nlohmann::json& more, std::string* link) {
    *link = UniqueLink("page");
    Reply r = Call("POST", "/api/v1/links", key, LinkBody(*link, more));
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json.value("token", std::string());
  };
  struct Case {
    std::string name, token, link;
    int status;  // of "/{token}+", ".svg" and ".png"; "/{token}" answers 303 for 200
  };
  std::vector<Case> cases;
  auto add = [&](std::string name, const nlohmann::json& more, int status) {
    Case c{std::move(name), "", "", status};
    c.token = make(more, &c.link);
    cases.push_back(std::move(c));
    return cases.back().token;
  };
  std::string longest = "page-" + Stamp();
  longest.resize(64, 'p');
  add("alias", {{"alias", "page-" + Stamp()}}, 200);
  add("longest alias", {{"alias", longest}}, 200);
  add("drawn token", nlohmann::json::object(), 200);
  add("expiring later", {{"expires_at", "2999-01-01T00:00:00Z"}}, 200);
  add("under its cap", {{"alias", "under-" + Stamp()}, {"max_visits", 1000}}, 200);
  const std::string expired = add("expired", {{"expires_at", "2999-01-01T00:00:00Z"}}, 410);
  const std::string expired_alias = add(
      "expired alias", {{"alias", "gone-" + Stamp()}, {"expires_at", "2999-01-01T00:00:00Z"}}, 410);
  const std::string capped =
      add("capped alias", {{"alias", "cap-" + Stamp()}, {"max_visits", 2}}, 410);
  const std::string disabled = add("disabled alias", {{"alias", "off-" + Stamp()}}, 410);
  cases.push_back({"unknown", "no-such-" + Stamp(), "", 404});
  // Expired by the database's clock, the cap reached by counts written, and a takedown.
  for (const std::string& t : {expired, expired_alias}) {
    ASSERT_TRUE(testdb::RootSql(db,
                                "UPDATE link_facts SET expires_at = '2001-01-01 00:00:00' "
                                "WHERE token = BINARY '" +
                                    t + "';"));
  }
  ASSERT_TRUE(testdb::RootSql(db,
                              "INSERT INTO visits (token, day, slot, visits, bot_visits) "
                              "VALUES ('" +
                                  capped + "', UTC_DATE(), 0, 1, 1);"));
  ASSERT_EQ(Call("DELETE", "/api/v1/links/" + disabled, key).status, 204);

  for (const Case& c : cases) {
    auto redirect = Exchange(Get("/" + c.token));
    ASSERT_TRUE(redirect) << c.name;
    EXPECT_EQ(redirect->status, c.status == 200 ? 303 : c.status) << c.name;
    for (const std::string suffix : {"+", ".svg", ".png"}) {
      auto a = Exchange(Get("/" + c.token + suffix));
      ASSERT_TRUE(a) << c.name << suffix;
      EXPECT_EQ(a->status, c.status) << c.name << suffix << ": " << a->body.substr(0, 200);
      if (c.status == 200 && suffix == "+") {
        EXPECT_THAT(a->body, ::testing::HasSubstr(c.link)) << c.name;
        EXPECT_THAT(a->body, ::testing::HasSubstr("sho.rt/" + c.token)) << c.name;
      } else if (c.status == 200) {
        EXPECT_EQ(a->Header("Content-Type"), suffix == ".svg" ? "image/svg+xml" : "image/png")
            << c.name;
      } else if (c.status == 410) {
        // The notice page of "/{token}", never the target.
        EXPECT_TRUE(a->body == redirect->body) << c.name << suffix;
        EXPECT_THAT(a->body, ::testing::Not(::testing::HasSubstr(c.link))) << c.name << suffix;
      } else {
        EXPECT_EQ(a->body, "404 not found") << c.name << suffix;
      }
    }
  }
}

}  // namespace
