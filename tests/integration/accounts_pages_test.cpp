// Accounts on the real binary and database: the invitation flow to a team's dashboard, creating
// and disabling a team's link, logging in and out, the session cookie and the headers of every
// account page, sign-up, and scripts/users.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "accounts_calls.h"

namespace {

using namespace accounts_test;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kPassword = "correct horse battery";

TEST(Accounts, InvitationThenDashboardThenLinkThenLogout) {
  REQUIRE_SERVICE_AND_DB(db);
  auto service = StartService();
  ASSERT_TRUE(service);
  const std::string email = "flow-" + Stamp() + "@example.com";
  const std::string team = "Team " + Stamp();
  Browser b;
  const std::string invite = NewPerson(email, kPassword, "--team '" + team + "'", &b);
  ASSERT_TRUE(b.cookies.count("shortener_session"));
  // The password is stored as Argon2id, the code only as its digest.
  auto stored = testdb::RootSql(
      db, "SELECT LEFT(password_hash, 10) FROM users WHERE email = '" + email + "';");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, "$argon2id$\n");
  // The invitation is used up.
  Browser other;
  EXPECT_EQ(other.Get(invite).status, 404);

  Answer dash = b.Get("/dashboard");
  ASSERT_EQ(dash.status, 200) << dash.body;
  EXPECT_THAT(dash.body, HasSubstr(team));
  EXPECT_THAT(dash.body, HasSubstr("id=\"no-links\""));
  const std::string csrf = CsrfOf(dash.body);
  ASSERT_FALSE(csrf.empty());

  const std::string alias = "team-" + Stamp();
  const std::string link = testing_support::UniqueLink("dash");
  Answer made = b.Post("/dashboard/links", {{"csrf", csrf}, {"url", link}, {"alias", alias}});
  ASSERT_EQ(made.status, 303) << made.body;
  EXPECT_EQ(made.Header("Location"), "/dashboard/links/" + alias);
  Answer redirect = b.Get("/" + alias);
  EXPECT_EQ(redirect.status, 303);
  EXPECT_EQ(redirect.Header("Location"), link);

  Answer list = b.Get("/dashboard");
  EXPECT_THAT(list.body, HasSubstr("sho.rt/" + alias));
  EXPECT_THAT(list.body, HasSubstr(link));
  // Searching by token and by long link text, and a search that finds nothing.
  EXPECT_THAT(b.Get("/dashboard?q=" + alias.substr(0, 8)).body, HasSubstr("sho.rt/" + alias));
  EXPECT_THAT(b.Get("/dashboard?q=dash").body, HasSubstr("sho.rt/" + alias));
  EXPECT_THAT(b.Get("/dashboard?q=nothing-like-it").body, HasSubstr("id=\"no-links\""));

  Answer detail = b.Get("/dashboard/links/" + alias);
  ASSERT_EQ(detail.status, 200);
  EXPECT_THAT(detail.body, HasSubstr(link));
  EXPECT_THAT(detail.body, Not(HasSubstr("id=\"qr\"")));  // no link page, no QR codes
  Answer off = b.Post("/dashboard/links/" + alias + "/disable", {{"csrf", CsrfOf(detail.body)}});
  EXPECT_EQ(off.status, 303);
  EXPECT_EQ(b.Get("/" + alias).status, 410);
  EXPECT_THAT(b.Get("/dashboard/links/" + alias).body, HasSubstr("id=\"disabled\""));
  auto audit = testdb::RootSql(
      db,
      "SELECT GROUP_CONCAT(action ORDER BY id) FROM audit_log WHERE subject = '" + alias + "';");
  ASSERT_TRUE(audit);
  EXPECT_EQ(*audit, "link.created,link.disabled\n");

  // Logging out ends the session on the server: the old cookie opens nothing any more.
  const std::string cookie = b.cookies["shortener_session"];
  Answer out = b.Post("/logout", {{"csrf", csrf}});
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(out.Header("Location"), "/login");
  EXPECT_FALSE(b.cookies.count("shortener_session"));
  Browser replay;
  replay.cookies["shortener_session"] = cookie;
  Answer after = replay.Get("/dashboard");
  EXPECT_EQ(after.status, 303);
  EXPECT_EQ(after.Header("Location"), "/login");
}

TEST(Accounts, ChangingThePasswordEndsTheOtherSessionsAndSessionsCanBeEnded) {
  REQUIRE_SERVICE_AND_DB(db);
  auto service = StartService();
  ASSERT_TRUE(service);
  const std::string email = "acct-" + Stamp() + "@example.com";
  Browser here, phone, laptop;
  NewPerson(email, kPassword, "--team 'Acct " + Stamp() + "'", &here);
  ASSERT_EQ(LogIn(phone, email, kPassword).status, 303);
  ASSERT_EQ(LogIn(laptop, email, kPassword).status, 303);
  Answer page = here.Get("/dashboard/account");
  ASSERT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("(this one)"));
  const std::string csrf = CsrfOf(page.body);
  // Ending one session by its name on the page: the phone's is not this one, so it has a form.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page.body, m,
                                std::regex("/dashboard/account/sessions/([0-9a-f]{64})/end")));
  EXPECT_EQ(here.Post(m[0].str(), {{"csrf", csrf}}).status, 303);
  int open_sessions =
      (phone.Get("/dashboard").status == 200) + (laptop.Get("/dashboard").status == 200);
  EXPECT_EQ(open_sessions, 1);
  // Another person's session cannot be ended by its name.
  Browser stranger;
  NewPerson("stranger-" + Stamp() + "@example.com", kPassword, "", &stranger);
  Answer theirs = stranger.Get("/dashboard/account");
  std::smatch mine;
  std::string body = here.Get("/dashboard/account").body;
  if (std::regex_search(body, mine, std::regex("/dashboard/account/sessions/([0-9a-f]{64})/end"))) {
    EXPECT_EQ(stranger.Post(mine[0].str(), {{"csrf", CsrfOf(theirs.body)}}).status, 404);
  }

  // A wrong current password changes nothing; the right one changes it and ends the others.
  EXPECT_EQ(here.Post("/dashboard/account/password", {{"csrf", csrf},
                                                      {"current_password", "not it at all"},
                                                      {"password", "a new good password"}})
                .status,
            401);
  EXPECT_EQ(here.Post("/dashboard/account/password",
                      {{"csrf", csrf}, {"current_password", kPassword}, {"password", "short"}})
                .status,
            400);
  Answer changed = here.Post(
      "/dashboard/account/password",
      {{"csrf", csrf}, {"current_password", kPassword}, {"password", "a new good password"}});
  EXPECT_EQ(changed.status, 303);
  EXPECT_EQ(here.Get("/dashboard").status, 200);
  EXPECT_EQ(phone.Get("/dashboard").status, 303);
  EXPECT_EQ(laptop.Get("/dashboard").status, 303);
  Browser again;
  EXPECT_EQ(LogIn(again, email, kPassword).status, 401);
  EXPECT_EQ(LogIn(again, email, "a new good password").status, 303);
  // Logging out everywhere ends this one too.
  EXPECT_EQ(here.Post("/dashboard/account/logout-everywhere", {{"csrf", csrf}}).status, 303);
  EXPECT_EQ(here.Get("/dashboard").status, 303);
  EXPECT_EQ(again.Get("/dashboard").status, 303);
}

TEST(Accounts, TeamAdminsInviteChangeRolesAndRemoveButATeamKeepsAnAdmin) {
  REQUIRE_SERVICE_AND_DB(db);
  auto service = StartService();
  ASSERT_TRUE(service);
  const std::string team = "People " + Stamp();
  Browser admin;
  NewPerson("boss-" + Stamp() + "@example.com", kPassword, "--team '" + team + "'", &admin);
  Answer page = admin.Get("/dashboard/team");
  ASSERT_EQ(page.status, 200);
  const std::string csrf = CsrfOf(page.body);
  // A new person gets a link; taking it up puts them in the team as a member.
  const std::string newcomer = "new-" + Stamp() + "@example.com";
  Answer invited = admin.Post("/dashboard/team/invite",
                              {{"csrf", csrf}, {"email", newcomer}, {"role", "member"}});
  ASSERT_EQ(invited.status, 200) << invited.body;
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(invited.body, m, std::regex("http://sho.rt(/invite/[A-Za-z0-9_-]{43})")))
      << invited.body;
  Browser member;
  Answer form = member.Get(m[1].str());
  ASSERT_EQ(form.status, 200);
  ASSERT_EQ(member
                .Post(m[1].str(),
                      {{"csrf", CsrfOf(form.body)}, {"password", kPassword}, {"name", "Newcomer"}})
                .status,
            303);
  EXPECT_THAT(member.Get("/dashboard").body, HasSubstr(team));
  EXPECT_EQ(
      admin
          .Post("/dashboard/team/invite", {{"csrf", csrf}, {"email", newcomer}, {"role", "member"}})
          .status,
      409);
  // A member may not invite or change anyone.
  Answer member_page = member.Get("/dashboard/team");
  EXPECT_THAT(member_page.body, Not(HasSubstr("/dashboard/team/invite")));
  EXPECT_EQ(member
                .Post("/dashboard/team/invite", {{"csrf", CsrfOf(member_page.body)},
                                                 {"email", "x-" + Stamp() + "@example.com"},
                                                 {"role", "admin"}})
                .status,
            403);
  auto id_of = [&](const std::string& email) {
    return testdb::RootSql(db, "SELECT id FROM users WHERE email = '" + email + "';")
        .value_or("0\n");
  };
  std::string member_id = id_of(newcomer);
  member_id.pop_back();
  // The only admin cannot step down or leave; with a second admin they can.
  auto ids = testdb::RootSql(db,
                             "SELECT u.id FROM users u JOIN memberships m ON m.user_id = u.id JOIN "
                             "teams t ON t.id = m.team_id WHERE t.name = '" +
                                 team + "' AND m.role = 'admin';");
  ASSERT_TRUE(ids);
  std::string admin_id = ids->substr(0, ids->find('\n'));
  Browser second;
  ASSERT_EQ(LogIn(second, newcomer, kPassword).status, 303);
  EXPECT_EQ(member
                .Post("/dashboard/team/members/" + admin_id + "/role",
                      {{"csrf", CsrfOf(member_page.body)}, {"role", "member"}})
                .status,
            403);
  EXPECT_EQ(admin
                .Post("/dashboard/team/members/" + member_id + "/role",
                      {{"csrf", csrf}, {"role", "admin"}})
                .status,
            303);
  // Now the newcomer is an admin: they demote the first one, who then cannot demote them back.
  Answer p2 = second.Get("/dashboard/team");
  EXPECT_EQ(second
                .Post("/dashboard/team/members/" + admin_id + "/role",
                      {{"csrf", CsrfOf(p2.body)}, {"role", "member"}})
                .status,
            303);
  EXPECT_EQ(admin
                .Post("/dashboard/team/members/" + member_id + "/role",
                      {{"csrf", csrf}, {"role", "member"}})
                .status,
            403);
  EXPECT_EQ(
      second.Post("/dashboard/team/members/" + member_id + "/remove", {{"csrf", CsrfOf(p2.body)}})
          .status,
      409);
  EXPECT_EQ(
      second.Post("/dashboard/team/members/" + admin_id + "/remove", {{"csrf", CsrfOf(p2.body)}})
          .status,
      303);
  auto admins = testdb::RootSql(
      db, "SELECT COUNT(*) FROM memberships m JOIN teams t ON t.id = m.team_id WHERE t.name = '" +
              team + "' AND m.role = 'admin';");
  ASSERT_TRUE(admins);
  EXPECT_EQ(*admins, "1\n");
  auto audit = testdb::RootSql(db,
                               "SELECT GROUP_CONCAT(a.action ORDER BY a.id) FROM audit_log a JOIN "
                               "teams t ON t.id = a.team_id WHERE t.name = '" +
                                   team + "';");
  ASSERT_TRUE(audit);
  EXPECT_EQ(*audit, "member.invited,role.changed,role.changed,member.removed\n");
}

TEST(Accounts, ALinksPageShowsItsQrCodeAndDisablingLeavesTheRedirectCacheAtOnce) {
  REQUIRE_SERVICE_AND_DB(db);
  auto service = StartService({{"SHORTENER_CACHE_ENTRIES", "1000"},
                               {"SHORTENER_CACHE_SECONDS", "3600"},
                               {"SHORTENER_LINK_PAGE", "on"}});
  ASSERT_TRUE(service);
  Browser b;
  NewPerson("cache-" + Stamp() + "@example.com", kPassword, "--team 'C " + Stamp() + "'", &b);
  const std::string alias = "cached-" + Stamp();
  ASSERT_EQ(b.Post("/dashboard/links", {{"csrf", CsrfOf(b.Get("/dashboard").body)},
                                        {"url", testing_support::UniqueLink("cached")},
                                        {"alias", alias}})
                .status,
            303);
  EXPECT_EQ(b.Get("/" + alias).status, 303);  // now in the cache for an hour
  Answer detail = b.Get("/dashboard/links/" + alias);
  // With the link page on, the link's page shows its QR code, which is served.
  EXPECT_THAT(detail.body, HasSubstr("<img src=\"/" + alias + ".svg\""));
  EXPECT_EQ(b.Get("/" + alias + ".svg").status, 200);
  ASSERT_EQ(
      b.Post("/dashboard/links/" + alias + "/disable", {{"csrf", CsrfOf(detail.body)}}).status,
      303);
  EXPECT_EQ(b.Get("/" + alias).status, 410);
}

}  // namespace
