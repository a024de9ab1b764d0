// Site administrators on the real binary and database: they see every team, a team's people and
// links, and disable a link or a person from the web; nobody else reaches those pages, and
// every form there needs the session's csrf token.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "accounts_calls.h"

namespace {

using namespace accounts_test;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kPassword = "correct horse battery";

std::string One(const testdb::TestDb& db, const std::string& sql) {
  std::string out = testdb::RootSql(db, sql).value_or("");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(AccountsAdmin, SiteAdminsSeeEveryTeamAndDisableALinkOrAPerson) {
  REQUIRE_SERVICE_AND_DB(db);
  auto service = StartService();
  ASSERT_TRUE(service);
  const std::string team = "Ad " + Stamp();
  const std::string root_email = "root-" + Stamp() + "@example.com";
  const std::string owner_email = "owner-" + Stamp() + "@example.com";
  Browser root, owner, other;
  NewPerson(root_email, kPassword, "--role admin", &root);
  NewPerson(owner_email, kPassword, "--team '" + team + "'", &owner);
  NewPerson("other-" + Stamp() + "@example.com", kPassword, "--team 'Else " + Stamp() + "'",
            &other);
  const std::string alias = "watched-" + Stamp();
  ASSERT_EQ(owner
                .Post("/dashboard/links", {{"csrf", CsrfOf(owner.Get("/dashboard").body)},
                                           {"url", testing_support::UniqueLink("watched")},
                                           {"alias", alias}})
                .status,
            303);
  const std::string team_id = One(db, "SELECT id FROM teams WHERE name = '" + team + "';");
  const std::string owner_id = One(db, "SELECT id FROM users WHERE email = '" + owner_email + "';");
  const std::string root_id = One(db, "SELECT id FROM users WHERE email = '" + root_email + "';");
  ASSERT_FALSE(team_id.empty());
  // A name with markup, as another way of making teams might store one.
  ASSERT_TRUE(
      testdb::RootSql(db, "UPDATE teams SET name = '<b>Ad&" + Stamp() + "' WHERE id = " + team_id));

  // A site administrator without a team lands on the list of every team; names are escaped.
  Answer landing = root.Get("/dashboard");
  EXPECT_EQ(landing.status, 303);
  EXPECT_EQ(landing.Header("Location"), "/dashboard/admin");
  Answer teams = root.Get("/dashboard/admin");
  ASSERT_EQ(teams.status, 200);
  EXPECT_THAT(teams.body,
              HasSubstr("href=\"/dashboard/admin/teams/" + team_id + "\">&lt;b&gt;Ad&amp;"));
  EXPECT_THAT(teams.body, Not(HasSubstr("<b>Ad")));
  EXPECT_THAT(teams.body, HasSubstr("1 people, 1 links"));
  Answer one = root.Get("/dashboard/admin/teams/" + team_id);
  ASSERT_EQ(one.status, 200);
  EXPECT_THAT(one.body, HasSubstr(owner_email));
  EXPECT_THAT(one.body, HasSubstr("href=\"/dashboard/links/" + alias + "\""));
  const std::string csrf = CsrfOf(one.body);
  EXPECT_EQ(root.Get("/dashboard/admin/teams/999999999").status, 404);
  EXPECT_EQ(root.Get("/dashboard/admin/teams/abc").status, 404);
  EXPECT_EQ(root.Get("/dashboard/admin?before=x").status, 400);

  // Nobody else reaches those pages or forms: a team admin, a person of the team, no session.
  const std::string disable_owner = "/dashboard/admin/people/" + owner_id + "/disable";
  for (Browser* b : {&other, &owner}) {
    EXPECT_EQ(b->Get("/dashboard/admin").status, 404);
    Answer peek = b->Get("/dashboard/admin/teams/" + team_id);
    EXPECT_EQ(peek.status, 404);
    EXPECT_THAT(peek.body, Not(HasSubstr(alias)));
    const std::string own_csrf = CsrfOf(b->Get("/dashboard").body);
    EXPECT_EQ(
        b->Post("/dashboard/admin/people/" + root_id + "/disable", {{"csrf", own_csrf}}).status,
        404);
  }
  EXPECT_EQ(other.Get("/dashboard/links/" + alias).status, 404);
  EXPECT_EQ(Browser().Get("/dashboard/admin").status, 303);
  // Forged and foreign forms of the site administrator change nothing either.
  EXPECT_EQ(root.Post(disable_owner, {{"csrf", ""}}).status, 403);
  EXPECT_EQ(root.Post(disable_owner, {{"csrf", std::string(43, 'x')}}).status, 403);
  root.origin = "https://evil.example";
  EXPECT_EQ(root.Post(disable_owner, {{"csrf", csrf}}).status, 403);
  root.origin = "http://sho.rt";
  EXPECT_EQ(owner.Get("/dashboard").status, 200);
  EXPECT_EQ(root.Post("/dashboard/admin/people/" + root_id + "/disable", {{"csrf", csrf}}).status,
            409);
  EXPECT_EQ(root.Post("/dashboard/admin/people/999999999/disable", {{"csrf", csrf}}).status, 404);

  // The site administrator disables the team's link from its page.
  Answer detail = root.Get("/dashboard/links/" + alias);
  ASSERT_EQ(detail.status, 200);
  ASSERT_EQ(
      root.Post("/dashboard/links/" + alias + "/disable", {{"csrf", CsrfOf(detail.body)}}).status,
      303);
  EXPECT_EQ(Browser().Get("/" + alias).status, 410);
  // And the person: their session ends at once and they cannot log in again.
  ASSERT_EQ(root.Post(disable_owner, {{"csrf", csrf}}).status, 303);
  Answer gone = owner.Get("/dashboard");
  EXPECT_EQ(gone.status, 303);
  EXPECT_EQ(gone.Header("Location"), "/login");
  Browser again;
  EXPECT_EQ(LogIn(again, owner_email, kPassword).status, 401);
  EXPECT_THAT(root.Get("/dashboard/admin/teams/" + team_id).body,
              HasSubstr("<span class=\"error\">disabled</span>"));
  EXPECT_EQ(One(db,
                "SELECT CONCAT(action, ' ', subject, ' ', team_id IS NULL) FROM audit_log "
                "WHERE user_id = " +
                    root_id + " ORDER BY id DESC LIMIT 1;"),
            "person.disabled " + owner_id + " 1");
}

}  // namespace
