// The team's audit log on the real binary and database: its admins read who did what, newest
// first, 50 a page; a member, another team and a visitor without a session read nothing of it;
// every stored text on it is escaped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "accounts_calls.h"

namespace {

using namespace accounts_test;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kPassword = "correct horse battery";

// The audit rows of a page, in their order: "action subject" each.
std::vector<std::string> Rows(const std::string& page) {
  std::vector<std::string> out;
  static const std::regex re(
      R"re(<tr><td>[^<]*</td><td>[^<]*</td><td>([^<]*)</td><td>([^<]*)</td></tr>)re");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), re); it != std::sregex_iterator();
       ++it) {
    out.push_back((*it)[1].str() + " " + (*it)[2].str());
  }
  return out;
}

TEST(AccountsAudit, AdminsReadTheirTeamsLogNewestFirstAndNobodyElseDoes) {
  REQUIRE_SERVICE_AND_DB(db);
  auto service = StartService();
  ASSERT_TRUE(service);
  const std::string team = "Au " + Stamp();
  Browser admin, member, stranger;
  const std::string member_email = "au-member-" + Stamp() + "@example.com";
  NewPerson("au-admin-" + Stamp() + "@example.com", kPassword, "--team '" + team + "'", &admin);
  NewPerson(member_email, kPassword, "", &member);
  NewPerson("au-other-" + Stamp() + "@example.com", kPassword, "--team 'Ot " + Stamp() + "'",
            &stranger);
  // The admin makes a link, brings the member in and invites someone whose email is markup.
  const std::string alias = "audited-" + Stamp();
  ASSERT_EQ(admin
                .Post("/dashboard/links", {{"csrf", CsrfOf(admin.Get("/dashboard").body)},
                                           {"url", testing_support::UniqueLink("audited")},
                                           {"alias", alias}})
                .status,
            303);
  const std::string csrf = CsrfOf(admin.Get("/dashboard/team").body);
  ASSERT_EQ(admin
                .Post("/dashboard/team/invite",
                      {{"csrf", csrf}, {"email", member_email}, {"role", "member"}})
                .status,
            200);
  const std::string evil = "\"><script>alert(1)</script>" + Stamp() + "@example.com";
  ASSERT_EQ(
      admin.Post("/dashboard/team/invite", {{"csrf", csrf}, {"email", evil}, {"role", "member"}})
          .status,
      200);
  // The other team does something of its own.
  ASSERT_EQ(stranger
                .Post("/dashboard/links", {{"csrf", CsrfOf(stranger.Get("/dashboard").body)},
                                           {"url", testing_support::UniqueLink("elsewhere")}})
                .status,
            303);

  Answer log = admin.Get("/dashboard/audit");
  ASSERT_EQ(log.status, 200);
  EXPECT_EQ(log.Header("Cache-Control"), "no-store");
  const std::vector<std::string> rows = Rows(log.body);
  ASSERT_EQ(rows.size(), 3u) << log.body;
  EXPECT_THAT(rows[0], ::testing::StartsWith("member.invited &#34;&gt;&lt;script&gt;"));
  EXPECT_EQ(rows[1], "member.invited " + member_email);
  EXPECT_EQ(rows[2], "link.created " + alias);
  EXPECT_THAT(log.body, Not(HasSubstr("<script>alert(1)")));
  EXPECT_THAT(log.body, HasSubstr("<td>au-admin-"));  // who did it

  // A member of the team is refused; another team's admin sees only their own team's log; no
  // session goes to the login.
  Answer refused = member.Get("/dashboard/audit");
  EXPECT_EQ(refused.status, 403);
  EXPECT_THAT(refused.body, Not(HasSubstr(alias)));
  Answer theirs = stranger.Get("/dashboard/audit");
  EXPECT_EQ(theirs.status, 200);
  ASSERT_EQ(Rows(theirs.body).size(), 1u);
  EXPECT_THAT(theirs.body, Not(HasSubstr(alias)));
  Answer visitor = Browser().Get("/dashboard/audit");
  EXPECT_EQ(visitor.status, 303);
  EXPECT_EQ(visitor.Header("Location"), "/login");
  EXPECT_EQ(admin.Post("/dashboard/audit", {{"csrf", csrf}}).status, 405);
  EXPECT_EQ(admin.Get("/dashboard/audit?before=x").status, 400);
}

TEST(AccountsAudit, TheLogPagesFiftyRowsAtATimeWithoutGapsOrRepeats) {
  REQUIRE_SERVICE_AND_DB(db);
  auto service = StartService();
  ASSERT_TRUE(service);
  const std::string team = "Ap " + Stamp();
  Browser admin;
  NewPerson("ap-" + Stamp() + "@example.com", kPassword, "--team '" + team + "'", &admin);
  std::string values;
  for (int i = 0; i < 120; ++i) {
    if (!values.empty()) values += ", ";
    values += "(UTC_TIMESTAMP(6), @team, NULL, 'link.created', 'row-" + std::to_string(i) + "')";
  }
  ASSERT_TRUE(testdb::RootSql(db, "SET @team = (SELECT id FROM teams WHERE name = '" + team +
                                      "'); INSERT INTO audit_log (at, team_id, user_id, action, "
                                      "subject) VALUES " +
                                      values + ";"));
  std::vector<std::string> all;
  std::string path = "/dashboard/audit";
  std::vector<std::size_t> sizes;
  for (int page = 0; page < 5 && !path.empty(); ++page) {
    Answer a = admin.Get(path);
    ASSERT_EQ(a.status, 200);
    auto rows = Rows(a.body);
    sizes.push_back(rows.size());
    all.insert(all.end(), rows.begin(), rows.end());
    std::smatch m;
    path = std::regex_search(a.body, m, std::regex(R"re(id="older" href="([^"]*)")re")) ? m[1].str()
                                                                                        : "";
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20}));
  ASSERT_EQ(all.size(), 120u);
  for (int i = 0; i < 120; ++i) EXPECT_EQ(all[i], "link.created row-" + std::to_string(119 - i));
}

}  // namespace
