// A team's visit counts on the real binary and database: the public link page of a team's link
// shows none until the team switches them on for it on the link's dashboard page (a form with
// the session's csrf), the team sees them there all along, and the QR codes stay public.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "accounts_calls.h"

namespace {

using namespace accounts_test;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kPassword = "correct horse battery";

// The text of the element with id `id` ("" when there is none).
std::string Field(const std::string& page, const std::string& id) {
  std::smatch m;
  const std::regex re("id=\"" + id + "\">([^<]*)<");
  return std::regex_search(page, m, re) ? m[1].str() : "";
}

TEST(AccountsVisits, ATeamsLinkShowsItsCountsPubliclyOnlyOnceTheTeamSaysSo) {
  REQUIRE_SERVICE_AND_DB(db);
  auto service = StartService({{"SHORTENER_VISITS", "on"},
                               {"SHORTENER_VISITS_FLUSH_SECONDS", "1"},
                               {"SHORTENER_LINK_PAGE", "on"}});
  ASSERT_TRUE(service);
  const std::string team = "V " + Stamp();
  Browser a, other;
  NewPerson("va-" + Stamp() + "@example.com", kPassword, "--team '" + team + "'", &a);
  NewPerson("vb-" + Stamp() + "@example.com", kPassword, "--team 'W " + Stamp() + "'", &other);
  const std::string alias = "counted-" + Stamp();
  ASSERT_EQ(a.Post("/dashboard/links", {{"csrf", CsrfOf(a.Get("/dashboard").body)},
                                        {"url", testing_support::UniqueLink("counted")},
                                        {"alias", alias}})
                .status,
            303);
  auto plain = testing_support::Exchange(
      testing_support::Post("/api/shorten", testing_support::UniqueLink("public")));
  ASSERT_TRUE(plain && plain->status == 200);
  const std::string plain_token = plain->body.substr(std::string("sho.rt/").size());
  for (const std::string& token : {alias, alias, alias, plain_token}) {
    EXPECT_EQ(Browser().Get("/" + token).status, 303);
  }
  // The team sees its link's counts on the dashboard once they are written.
  std::string detail;
  for (int i = 0; i < 100 && Field(detail, "visits-total") != "3"; ++i) {
    if (i > 0) std::this_thread::sleep_for(100ms);
    Answer got = a.Get("/dashboard/links/" + alias);
    ASSERT_EQ(got.status, 200) << got.body;
    detail = got.body;
  }
  ASSERT_EQ(Field(detail, "visits-total"), "3") << detail;
  EXPECT_THAT(detail, HasSubstr("name=\"shown\" type=\"checkbox\" value=\"on\">"));
  const std::string csrf = CsrfOf(detail);

  auto public_page = [&](const std::string& token) { return Browser().Get("/" + token + "+"); };
  // Not switched on: the public page has no visits section at all, but its QR code.
  Answer hidden = public_page(alias);
  ASSERT_EQ(hidden.status, 200);
  EXPECT_THAT(hidden.body, Not(HasSubstr("id=\"visits-heading\"")));
  EXPECT_THAT(hidden.body, Not(HasSubstr("id=\"visits-unavailable\"")));
  EXPECT_THAT(hidden.body, HasSubstr("src=\"/" + alias + ".svg\""));
  EXPECT_EQ(Browser().Get("/" + alias + ".svg").status, 200);
  EXPECT_EQ(Browser().Get("/" + alias + ".png").status, 200);
  // A link no team owns shows its counts as before.
  EXPECT_THAT(public_page(plain_token).body, HasSubstr("id=\"visits-heading\""));

  // Forged or foreign forms, and another team (by its own session and token), change nothing.
  const std::string path = "/dashboard/links/" + alias + "/visits";
  EXPECT_EQ(a.Post(path, {{"csrf", ""}, {"shown", "on"}}).status, 403);
  EXPECT_EQ(a.Post(path, {{"csrf", std::string(43, 'x')}, {"shown", "on"}}).status, 403);
  a.origin = "https://evil.example";
  EXPECT_EQ(a.Post(path, {{"csrf", csrf}, {"shown", "on"}}).status, 403);
  a.origin = "http://sho.rt";
  const std::string other_csrf = CsrfOf(other.Get("/dashboard").body);
  EXPECT_EQ(other.Post(path, {{"csrf", other_csrf}, {"shown", "on"}}).status, 404);
  EXPECT_EQ(
      other.Post("/dashboard/links/" + plain_token + "/visits", {{"csrf", other_csrf}}).status,
      404);
  EXPECT_EQ(Browser().Post(path, {{"csrf", csrf}, {"shown", "on"}}).status, 303);  // to /login
  EXPECT_THAT(public_page(alias).body, Not(HasSubstr("id=\"visits-heading\"")));

  // Switched on: everyone sees the counts; switched off again: nobody does.
  ASSERT_EQ(a.Post(path, {{"csrf", csrf}, {"shown", "on"}}).status, 303);
  Answer shown = public_page(alias);
  EXPECT_EQ(Field(shown.body, "visits-total"), "3");
  EXPECT_THAT(a.Get("/dashboard/links/" + alias).body,
              HasSubstr("name=\"shown\" type=\"checkbox\" value=\"on\" checked>"));
  ASSERT_EQ(a.Post(path, {{"csrf", csrf}}).status, 303);
  EXPECT_THAT(public_page(alias).body, Not(HasSubstr("id=\"visits-heading\"")));

  auto audit = testdb::RootSql(db,
                               "SELECT GROUP_CONCAT(a.action ORDER BY a.id) FROM audit_log a JOIN "
                               "teams t ON t.id = a.team_id WHERE t.name = '" +
                                   team + "';");
  ASSERT_TRUE(audit);
  EXPECT_EQ(*audit, "link.created,link.visits_shown,link.visits_hidden\n");
}

}  // namespace
