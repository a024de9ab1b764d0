// Accounts' settings and start-up on the real binary and database: the setting off changes
// nothing, bad values, the missing migration and a stored link a page would hide stop start-up;
// the session cookie and the headers of every account page; sign-up; scripts/users; paging.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "accounts_calls.h"

namespace {

using namespace accounts_test;
using ::testing::HasSubstr;
using ::testing::Not;

// Serves as the acceptable password in these tests; the nine-character ones further down are
// refused as too short.
constexpr const char* kPassword = "correct horse battery";

// Runs the service with `env` added to the two base settings, expects it to exit with status 1
// within 20 seconds, and returns its standard error. SHORTENER_ACCOUNTS is not preset, unlike in
// StartService, so a caller can leave it out. The checks are EXPECT because gtest's ASSERT macros
// cannot be used in a function that returns a value.
std::string RunToExit(const Env& env) {
  testsvc::Options o;
  o.env = {{"SHORTENER_DB_PASSWORD_FILE", std::getenv("SHORTENER_DB_PASSWORD_FILE")},
           {"SHORTENER_PUBLIC_HOST", "sho.rt"}};
  for (const auto& kv : env) o.env.push_back(kv);
  testsvc::ServiceProcess p(std::move(o));
  EXPECT_TRUE(p.Start());
  EXPECT_EQ(p.WaitExit(20s), 1);
  return p.Stderr();
}

TEST(AccountsSetup, OffTheRoutesAreOrdinaryTokens) {
  REQUIRE_SERVICE_AND_DB(db);
  testsvc::Options o;
  o.env = {{"SHORTENER_DB_PASSWORD_FILE", std::getenv("SHORTENER_DB_PASSWORD_FILE")},
           {"SHORTENER_PUBLIC_HOST", "sho.rt"}};
  testsvc::ServiceProcess p(std::move(o));
  ASSERT_TRUE(p.Start() && p.WaitListening(5252, 20s));
  // The status of an unknown token is measured rather than written down, so the loop below
  // compares the account paths with whatever this service answers for one.
  auto unknown = testing_support::Exchange(testing_support::Get("/zzzz"));
  ASSERT_TRUE(unknown);
  for (std::string path : {"/login", "/dashboard", "/signup", "/logout"}) {
    auto a = testing_support::Exchange(testing_support::Get(path));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, unknown->status) << path;
    EXPECT_FALSE(a->Has("Set-Cookie")) << path;
    EXPECT_FALSE(a->Has("Content-Security-Policy")) << path;
  }
}

// Each case expects its own message on standard error, so an exit for another reason fails the
// test. The last two cases change the shared database, and each undoes its change at the end of
// its block.
TEST(AccountsSetup, StartUpStopsOnABadSettingAMissingMigrationOrAHiddenLink) {
  REQUIRE_SERVICE_AND_DB(db);
  EXPECT_THAT(RunToExit({{"SHORTENER_ACCOUNTS", "yes"}}),
              HasSubstr("SHORTENER_ACCOUNTS: \"yes\" is neither on nor off"));
  EXPECT_THAT(RunToExit({{"SHORTENER_ACCOUNTS", "on"}, {"SHORTENER_SIGNUP", "closed"}}),
              HasSubstr("SHORTENER_SIGNUP: \"closed\" is neither off nor open"));
  EXPECT_THAT(RunToExit({{"SHORTENER_SIGNUP", "open"}}),
              HasSubstr("SHORTENER_SIGNUP: \"open\" needs SHORTENER_ACCOUNTS=on"));
  {
    // The row is renumbered, not deleted, so that it can be put back whole; the tables of the
    // migration stay, and only its record goes missing.
    ASSERT_TRUE(
        testdb::RootSql(db, "UPDATE schema_migrations SET version = 9004 WHERE version = 4;"));
    // Restores the version when the block is left, also if a check fails or something throws. It
    // must happen before the next block, which expects a different message from the same setting.
    struct PutBack {
      const testdb::TestDb& db;
      ~PutBack() {
        (void)testdb::RootSql(db, "UPDATE schema_migrations SET version = 4 WHERE version = 9004;");
      }
    } put_back{db};
    EXPECT_THAT(RunToExit({{"SHORTENER_ACCOUNTS", "on"}}),
                HasSubstr("SHORTENER_ACCOUNTS needs schema migration 0004_accounts: run "
                          "scripts/db migrate"));
  }
  {
    // Written straight into the table: the token `invite` is also the first part of the invitation
    // paths, which is the clash start-up has to notice.
    ASSERT_TRUE(testdb::RootSql(
        db, "INSERT INTO redirects (oldLink, newLink) VALUES ('https://e.x/', 'invite');"));
    // If this row stayed, later services started on this database with accounts on would refuse to
    // start as well.
    struct Remove {
      const testdb::TestDb& db;
      ~Remove() { (void)testdb::RootSql(db, "DELETE FROM redirects WHERE newLink = 'invite';"); }
    } remove{db};
    const std::string why = RunToExit({{"SHORTENER_ACCOUNTS", "on"}});
    EXPECT_THAT(why, HasSubstr("the short link /invite would be hidden"));
  }
}

// Walks through pages that answer 200, 303, 403, 404 and 405, collects the answers, and then holds
// all of them to the same headers, once for each public scheme.
TEST(AccountsSetup, EveryAccountAnswerCarriesTheHeadersAndTheCookieItsAttributes) {
  REQUIRE_SERVICE_AND_DB(db);
  for (const std::string scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    auto service = StartService({{"SHORTENER_PUBLIC_SCHEME", scheme}});
    ASSERT_TRUE(service);
    // Browsers accept a name starting with `__Host-` only with Secure, Path=/ and no Domain. Over
    // http the cookie has no Secure, so the plain name is expected there.
    const std::string session =
        scheme == "https" ? "__Host-shortener_session" : "shortener_session";
    const std::string form = scheme == "https" ? "__Host-shortener_form" : "shortener_form";
    const std::string email = "hdr-" + Stamp() + "@example.com";
    Browser b;
    b.origin = scheme + "://sho.rt";
    // The invitation is taken up by hand instead of with NewPerson, which returns only the path,
    // because both answers are needed for the header checks.
    auto link = Users("add " + email + " --team 'H " + Stamp() + "'");
    ASSERT_TRUE(link);
    std::vector<Answer> answers;
    Answer inv = b.Get(InvitePath(*link));
    answers.push_back(inv);
    Answer set = b.Post(InvitePath(*link), {{"csrf", CsrfOf(inv.body)}, {"password", kPassword}});
    answers.push_back(set);
    ASSERT_EQ(set.status, 303) << set.body;
    // The session cookie as it was set.
    std::string cookie_line;
    // Reads the raw header, since SetCookies cuts each value at its first `;` and so drops the
    // attributes checked below. Matching the name skips other cookies set by the same answer.
    for (const auto& [k, v] : set.headers)
      if (k == "Set-Cookie" && v.starts_with(session + "=")) cookie_line = v;
    EXPECT_THAT(cookie_line, HasSubstr("; Path=/"));
    EXPECT_THAT(cookie_line, HasSubstr("; HttpOnly"));
    EXPECT_THAT(cookie_line, HasSubstr("; SameSite=Lax"));
    // Compares two truths, so it fails both when Secure is missing under https and when it is
    // present under http.
    EXPECT_EQ(cookie_line.find("; Secure") != std::string::npos, scheme == "https");
    EXPECT_THAT(cookie_line, Not(HasSubstr("Domain")));
    EXPECT_EQ(b.cookies[session].size(), 43u);
    EXPECT_TRUE(b.cookies.count(session));
    answers.push_back(b.Get("/dashboard"));
    EXPECT_EQ(answers.back().status, 200);
    answers.push_back(b.Get("/dashboard/links/none-such"));
    Browser anon;
    answers.push_back(anon.Get("/login"));
    EXPECT_TRUE(SetCookies(answers.back()).count(form));
    answers.push_back(anon.Get("/dashboard"));
    EXPECT_EQ(answers.back().status, 303);
    // A code with the length and alphabet of a real one that was never issued, so the 404 does not
    // come from a malformed path.
    answers.push_back(anon.Get("/invite/" + std::string(43, 'Q')));
    EXPECT_EQ(answers.back().status, 404);
    answers.push_back(anon.Post("/login", {{"csrf", "x"}}));
    EXPECT_EQ(answers.back().status, 403);
    answers.push_back(anon.Send("PUT", "/login"));
    EXPECT_EQ(answers.back().status, 405);
    for (const Answer& a : answers) {
      // Names the status line in a failure, which tells the collected answers apart.
      SCOPED_TRACE(a.status_line);
      EXPECT_EQ(a.Header("Cache-Control"), "no-store");
      EXPECT_THAT(a.Header("Content-Security-Policy"), HasSubstr("frame-ancestors 'none'"));
      EXPECT_THAT(a.Header("Content-Security-Policy"), HasSubstr("default-src 'none'"));
      EXPECT_THAT(a.Header("Content-Security-Policy"), Not(HasSubstr("unsafe-inline")));
      EXPECT_EQ(a.Header("Referrer-Policy"), "same-origin");
      EXPECT_EQ(a.Header("X-Content-Type-Options"), "nosniff");
    }
  }
}

// The order of the cases matters: the second needs the address taken by the first, and the last
// needs the five before it. Only two of those five succeed, so refused sign-ups count towards the
// limit too.
TEST(AccountsSetup, SignUpWhenOpenIsLimitedPerClient) {
  REQUIRE_SERVICE_AND_DB(db);
  {
    // Has a block of its own so that this service object is gone before the next one starts;
    // StartService waits on port 5252 for both.
    auto closed = StartService();
    ASSERT_TRUE(closed);
    Browser b;
    EXPECT_EQ(b.Get("/signup").status, 404);
    EXPECT_THAT(b.Get("/login").body, Not(HasSubstr("/signup")));
  }
  auto service = StartService({{"SHORTENER_SIGNUP", "open"}});
  ASSERT_TRUE(service);
  const std::string taken = "first-" + Stamp() + "@example.com";
  struct Case {
    std::string name, email, password;
    int status;
  } cases[] = {
      {"a new account", taken, kPassword, 303},
      {"an email taken", taken, kPassword, 409},
      {"a short password", "short-" + Stamp() + "@example.com", "nine char", 400},
      {"not an email", "no-at-sign", kPassword, 400},
      {"another new account", "second-" + Stamp() + "@example.com", kPassword, 303},
      {"the client's sixth", "sixth-" + Stamp() + "@example.com", kPassword, 429},
  };
  for (const Case& c : cases) {
    // A fresh browser for each case keeps an earlier session from making the dashboard check pass.
    // The limit still applies across them, so it does not depend on cookies.
    Browser b;
    Answer form = b.Get("/signup");
    Answer a = b.Post("/signup",
                      {{"csrf", CsrfOf(form.body)}, {"email", c.email}, {"password", c.password}});
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (c.status == 303) {
      EXPECT_EQ(b.Get("/dashboard").status, 200) << c.name;
    }
  }
  // The new person administers a team of their own.
  auto role = testdb::RootSql(db,
                              "SELECT m.role FROM memberships m JOIN users u ON u.id = "
                              "m.user_id WHERE u.email = '" +
                                  taken + "';");
  ASSERT_TRUE(role);
  EXPECT_EQ(*role, "admin\n");
}

TEST(AccountsSetup, UsersScriptListsDisablesEnablesAndResets) {
  REQUIRE_SERVICE_AND_DB(db);
  auto service = StartService();
  ASSERT_TRUE(service);
  const std::string email = "ops-" + Stamp() + "@example.com";
  const std::string team = "Ops " + Stamp();
  Browser b;
  // The used invitation path is kept to check later that the list does not print its code. `--role
  // admin` concerns the site, apart from the role in the team, and the two are checked separately.
  const std::string first = NewPerson(email, kPassword, "--role admin --team '" + team + "'", &b);
  // Invalid input is refused before anything is written.
  EXPECT_FALSE(Users("add 'x@y.z'\\''; DROP TABLE users; --'"));
  EXPECT_FALSE(Users("add " + email));  // exists
  // The address is new, so only the unknown role can be the reason for the refusal.
  EXPECT_FALSE(Users("add new-" + Stamp() + "@example.com --role owner"));

  auto list = Users("list");
  ASSERT_TRUE(list);
  std::string line;
  // Users strips trailing newlines, so the last line ends at the end of the text. For "a\tb\nc"
  // (size 5), `at` is 0, then 4, then 6, and the loop stops. Without setting `end` to the size,
  // npos + 1 would wrap to 0 and the loop would never finish. The tab after the address keeps a
  // longer one from matching.
  for (std::size_t at = 0, end; at < list->size(); at = end + 1) {
    end = list->find('\n', at);
    if (end == std::string::npos) end = list->size();
    if (list->compare(at, email.size() + 1, email + "\t") == 0) line = list->substr(at, end - at);
  }
  EXPECT_THAT(line, HasSubstr("site admin"));
  EXPECT_THAT(line, HasSubstr(team + ":admin"));
  EXPECT_THAT(*list, Not(HasSubstr("$argon2id$")));
  EXPECT_THAT(*list, Not(HasSubstr(first.substr(std::string("/invite/").size()))));

  // Disabling ends the session at once and refuses logins; enabling lets them in again.
  ASSERT_EQ(b.Get("/dashboard").status, 200);
  ASSERT_TRUE(Users("disable " + email));
  EXPECT_EQ(b.Get("/dashboard").status, 303);
  Browser c;
  EXPECT_EQ(LogIn(c, email, kPassword).status, 401);
  ASSERT_TRUE(Users("enable " + email));
  EXPECT_EQ(LogIn(c, email, kPassword).status, 303);
  // A reset: the old password stops working, the new link sets another, the teams stay.
  auto reset = Users("reset " + email);
  ASSERT_TRUE(reset);
  // `c` was logged in just above, so the reset itself ends open sessions, before the new link is
  // used.
  EXPECT_EQ(c.Get("/dashboard").status, 303);
  Browser d;
  EXPECT_EQ(LogIn(d, email, kPassword).status, 401);
  Answer form = d.Get(InvitePath(*reset));
  ASSERT_EQ(form.status, 200);
  EXPECT_THAT(form.body, Not(HasSubstr("name=\"name\"")));  // they have a name already
  ASSERT_EQ(d.Post(InvitePath(*reset),
                   {{"csrf", CsrfOf(form.body)}, {"password", "another good password"}})
                .status,
            303);
  EXPECT_THAT(d.Get("/dashboard").body, HasSubstr(team));
  EXPECT_EQ(LogIn(c, email, "another good password").status, 303);
  // The new password is checked too: a short one is refused and the link stays usable.
  auto again = Users("reset " + email);
  ASSERT_TRUE(again);
  Browser e;
  Answer f2 = e.Get(InvitePath(*again));
  EXPECT_EQ(
      e.Post(InvitePath(*again), {{"csrf", CsrfOf(f2.body)}, {"password", "too short"}}).status,
      400);
  // A used-up invitation answers 404, so 200 here shows that the refused password did not consume
  // it.
  EXPECT_EQ(e.Get(InvitePath(*again)).status, 200);
}

// Makes 52 links numbered 0 to 51: the first page should hold 51 down to 2, and the second 1 and
// 0.
TEST(AccountsSetup, TheDashboardPagesFiftyLinksNewestFirst) {
  REQUIRE_SERVICE_AND_DB(db);
  auto service = StartService();
  ASSERT_TRUE(service);
  Browser b;
  NewPerson("pages-" + Stamp() + "@example.com", kPassword, "--team 'P " + Stamp() + "'", &b);
  const std::string csrf = CsrfOf(b.Get("/dashboard").body);
  // One stem for all the links, with the loop's number at the end, lets the checks below name a
  // link by its age.
  const std::string stem = "p" + std::to_string(getpid()) + "-" + std::to_string(time(nullptr));
  for (int i = 0; i < 52; ++i) {
    ASSERT_EQ(b.Post("/dashboard/links", {{"csrf", csrf},
                                          {"url", testing_support::UniqueLink("page")},
                                          {"alias", stem + "-" + std::to_string(i)}})
                  .status,
              303);
  }
  // Counts the list items by their opening markup; `++at` steps past each match so that the next
  // search does not find it again.
  auto count = [](const std::string& page) {
    std::size_t n = 0;
    for (std::size_t at = 0;
         (at = page.find("<li><a class=\"short-link\"", at)) != std::string::npos; ++at)
      ++n;
    return n;
  };
  Answer first = b.Get("/dashboard");
  EXPECT_EQ(count(first.body), 50u);
  // The `<` closes the number: without it, a search for `-1` would also match `-10` to `-19`.
  EXPECT_LT(first.body.find(stem + "-51<"), first.body.find(stem + "-50<"));
  EXPECT_THAT(first.body, Not(HasSubstr(stem + "-1<")));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(first.body, m, std::regex(R"re(id="older" href="([^"]*)")re")));
  // The href is escaped for HTML, so `&amp;` has to become `&` again, as a browser would do before
  // sending the request.
  std::string next = std::regex_replace(m[1].str(), std::regex("&amp;"), "&");
  Answer second = b.Get(next);
  EXPECT_EQ(count(second.body), 2u);
  EXPECT_THAT(second.body, HasSubstr(stem + "-1<"));
  EXPECT_THAT(second.body, HasSubstr(stem + "-0<"));
  EXPECT_THAT(second.body, Not(HasSubstr("id=\"older\"")));
}

}  // namespace

// A page whose template fails while it is rendered (a construct the template engine refuses
// only then) answers 500 with a line saying so, never its status with an empty or cut page.
TEST(AccountsSetup, APageThatFailsToRenderAnswers500) {
  REQUIRE_SERVICE_AND_DB(db);
  auto dir = std::filesystem::temp_directory_path() / ("shortener-acct-sites-" + Stamp());
  std::filesystem::create_directories(dir);
  // The whole directory is copied so that only the login page differs, and the repository's own
  // pages stay untouched.
  std::filesystem::copy(testsvc::RepoRoot() + "/sites", dir / "sites",
                        std::filesystem::copy_options::recursive);
  {
    // Branches that end in different contexts: it loads, and is refused when it first runs.
    std::ofstream broken(dir / "sites" / "login.html", std::ios::trunc);
    // With .Error set, the tag is left inside an open title attribute; without it, the tag goes on
    // normally. The two branches therefore reach `{{end}}` in different contexts.
    broken << "<!DOCTYPE html><p {{if .Error}}title=\"{{end}}>login</p>\n";
  }
  // The stream was closed at the end of its block, so the page is fully written before the service
  // starts. StartService is not used because it offers no way to set the working directory.
  testsvc::Options o;
  o.workdir = dir.string();
  o.env = {{"SHORTENER_DB_PASSWORD_FILE", std::getenv("SHORTENER_DB_PASSWORD_FILE")},
           {"SHORTENER_PUBLIC_HOST", "sho.rt"},
           {"SHORTENER_ACCOUNTS", "on"}};
  testsvc::ServiceProcess service(std::move(o));
  ASSERT_TRUE(service.Start());
  ASSERT_TRUE(service.WaitListening(5252, 20s)) << service.Stderr();
  Browser b;
  Answer page = b.Get("/login");
  EXPECT_EQ(page.status, 500) << page.body;
  // The exact match also rules out any part of the broken page ahead of the error line.
  EXPECT_EQ(page.body, "500 internal server error\n");
  // The process goes first, as the directory removed next is the one it runs in.
  service.Kill();
  std::filesystem::remove_all(dir);
}
