// Accounts attacked from outside, on the real binary and database: failed logins that look
// alike and the brute-force limit, session fixation, forged and foreign-site forms, another
// team's links by token, and stored text shown on the pages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "accounts_calls.h"

namespace {

using namespace accounts_test;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kPassword = "correct horse battery";

// The page without what differs by design between two answers: the csrf value, the email
// typed in.
std::string Normalised(std::string page, const std::string& email) {
  page = std::regex_replace(page, std::regex(R"re(name="csrf" value="[^"]*")re"), "csrf");
  std::size_t at;
  while ((at = page.find(email)) != std::string::npos) page.replace(at, email.size(), "EMAIL");
  return page;
}

TEST(AccountsAttacks, FailedLoginsLookAlikeAndBruteForceIsStopped) {
  REQUIRE_SERVICE_AND_DB(db);
  auto service = StartService();
  ASSERT_TRUE(service);
  const std::string email = "victim-" + Stamp() + "@example.com";
  const std::string disabled = "gone-" + Stamp() + "@example.com";
  NewPerson(email, kPassword, "");
  NewPerson(disabled, kPassword, "");
  ASSERT_TRUE(Users("disable " + disabled));
  const std::string unknown = "nobody-" + Stamp() + "@example.com";
  Browser b;
  Answer wrong = LogIn(b, email, "not the password at all");
  Answer nobody = LogIn(b, unknown, "not the password at all");
  Answer off = LogIn(b, disabled, kPassword);
  Answer invited = LogIn(b, "", "");
  for (const Answer* a : {&wrong, &nobody, &off}) {
    EXPECT_EQ(a->status, 401);
    EXPECT_FALSE(SetCookies(*a).count("shortener_session"));
  }
  EXPECT_EQ(Normalised(wrong.body, email), Normalised(nobody.body, unknown));
  EXPECT_EQ(Normalised(wrong.body, email), Normalised(off.body, disabled));
  EXPECT_EQ(invited.status, 401);

  // Ten failures for the account, then 429 with Retry-After, even with the right password.
  for (int i = 1; i < 10; ++i)
    EXPECT_EQ(LogIn(b, email, "guess number " + std::to_string(i)).status, 401);
  Answer limited = LogIn(b, email, kPassword);
  EXPECT_EQ(limited.status, 429);
  EXPECT_FALSE(limited.Header("Retry-After").empty());
  EXPECT_FALSE(SetCookies(limited).count("shortener_session"));
  // The same for the client, whatever the account: 30 failures, then 429 for everyone here.
  int statuses_429 = 0;
  for (int i = 0; i < 30; ++i) {
    Answer a =
        LogIn(b, "spray-" + std::to_string(i) + "-" + Stamp() + "@example.com", "guess guess");
    if (a.status == 429) ++statuses_429;
  }
  EXPECT_GT(statuses_429, 0);
  Answer other = LogIn(b, disabled, "anything at all");
  EXPECT_EQ(other.status, 429);
}

TEST(AccountsAttacks, ACookieSetBeforeLoginIsNeverTheSessionAfterIt) {
  REQUIRE_SERVICE_AND_DB(db);
  auto service = StartService();
  ASSERT_TRUE(service);
  const std::string victim = "fix-" + Stamp() + "@example.com";
  const std::string attacker = "att-" + Stamp() + "@example.com";
  NewPerson(victim, kPassword, "--team 'Fix " + Stamp() + "'");
  Browser mallory;
  NewPerson(attacker, kPassword, "--team 'Att " + Stamp() + "'", &mallory);
  const std::string attackers_session = mallory.cookies["shortener_session"];
  ASSERT_EQ(mallory.Get("/dashboard").status, 200);

  for (const std::string& planted : {std::string(43, 'A'), attackers_session}) {
    Browser b;
    b.cookies["shortener_session"] = planted;
    Answer in = LogIn(b, victim, kPassword);
    ASSERT_EQ(in.status, 303);
    EXPECT_EQ(in.Header("Location"), "/dashboard");
    ASSERT_TRUE(SetCookies(in).count("shortener_session"));
    EXPECT_NE(b.cookies["shortener_session"], planted);
    // The planted cookie opens nothing: a made-up one never did, and a real one carried into
    // a login has ended.
    Browser replay;
    replay.cookies["shortener_session"] = planted;
    EXPECT_EQ(replay.Get("/dashboard").status, 303);
    EXPECT_EQ(b.Get("/dashboard").status, 200);
  }
  // Two logins of one person are two sessions.
  Browser one, two;
  LogIn(one, victim, kPassword);
  LogIn(two, victim, kPassword);
  EXPECT_NE(one.cookies["shortener_session"], two.cookies["shortener_session"]);
}

TEST(AccountsAttacks, ForgedOrForeignFormsAreRefusedAndChangeNothing) {
  REQUIRE_SERVICE_AND_DB(db);
  auto service = StartService();
  ASSERT_TRUE(service);
  const std::string email = "csrf-" + Stamp() + "@example.com";
  const std::string team = "Csrf " + Stamp();
  Browser b;
  NewPerson(email, kPassword, "--team '" + team + "'", &b);
  Answer dash = b.Get("/dashboard");
  const std::string csrf = CsrfOf(dash.body);
  const std::string alias = "kept-" + Stamp();
  ASSERT_EQ(b.Post("/dashboard/links",
                   {{"csrf", csrf}, {"url", testing_support::UniqueLink("k")}, {"alias", alias}})
                .status,
            303);
  auto invitation = Users("add csrf-new-" + Stamp() + "@example.com");
  ASSERT_TRUE(invitation);
  const std::string invite = InvitePath(*invitation);
  auto links = [&] {
    return testdb::RootSql(db,
                           "SELECT COUNT(*) FROM link_owners o JOIN teams t ON t.id = "
                           "o.team_id WHERE t.name = '" +
                               team + "';")
        .value_or("?");
  };
  const std::string links_before = links();

  struct Way {
    std::string name, csrf, origin;
  };
  const std::vector<Way> ways = {
      {"no token", "", "http://sho.rt"},
      {"a wrong token", std::string(43, 'x'), "http://sho.rt"},
      {"the right token from another site", "RIGHT", "https://evil.example"},
      {"the right token from an opaque origin", "RIGHT", "null"},
      {"the right token over another scheme", "RIGHT", "https://sho.rt"},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    b.origin = way.origin;
    auto token = [&](const std::string& right) { return way.csrf == "RIGHT" ? right : way.csrf; };
    EXPECT_EQ(b.Post("/dashboard/links",
                     {{"csrf", token(csrf)}, {"url", testing_support::UniqueLink("forged")}})
                  .status,
              403);
    EXPECT_EQ(b.Post("/dashboard/links/" + alias + "/disable", {{"csrf", token(csrf)}}).status,
              403);
    EXPECT_EQ(b.Post("/logout", {{"csrf", token(csrf)}}).status, 403);
    // The forms before a session: bound to the cookie set with the form.
    Browser visitor;
    visitor.origin = way.origin;
    Answer form = visitor.Get("/login");
    Answer login = visitor.Post(
        "/login", {{"csrf", token(CsrfOf(form.body))}, {"email", email}, {"password", kPassword}});
    EXPECT_EQ(login.status, 403);
    EXPECT_FALSE(SetCookies(login).count("shortener_session"));
    Answer inv_form = visitor.Get(invite);
    EXPECT_EQ(visitor
                  .Post(invite, {{"csrf", token(CsrfOf(inv_form.body))},
                                 {"password", "an attacker's password"}})
                  .status,
              403);
  }
  // A login form posted without the cookie that came with it (another site's page cannot
  // send it): refused too.
  Browser bare;
  Answer form = bare.Get("/login");
  bare.cookies.clear();
  EXPECT_EQ(
      bare.Post("/login", {{"csrf", CsrfOf(form.body)}, {"email", email}, {"password", kPassword}})
          .status,
      403);
  // Nothing changed: no link made, the link still answers, the session still works, the
  // invitation is still there to be used.
  b.origin = "http://sho.rt";
  EXPECT_EQ(links(), links_before);
  EXPECT_EQ(b.Get("/" + alias).status, 303);
  EXPECT_EQ(b.Get("/dashboard").status, 200);
  EXPECT_EQ(Browser().Get(invite).status, 200);
}

TEST(AccountsAttacks, AnotherTeamsLinkIsNotFoundByItsToken) {
  REQUIRE_SERVICE_AND_DB(db);
  auto service = StartService();
  ASSERT_TRUE(service);
  Browser a, other;
  NewPerson("a-" + Stamp() + "@example.com", kPassword, "--team 'A " + Stamp() + "'", &a);
  NewPerson("b-" + Stamp() + "@example.com", kPassword, "--team 'B " + Stamp() + "'", &other);
  const std::string alias = "mine-" + Stamp();
  const std::string link = testing_support::UniqueLink("mine");
  ASSERT_EQ(a.Post("/dashboard/links",
                   {{"csrf", CsrfOf(a.Get("/dashboard").body)}, {"url", link}, {"alias", alias}})
                .status,
            303);
  // A plain link nobody owns is not any team's either.
  auto plain = testing_support::Exchange(
      testing_support::Post("/api/shorten", testing_support::UniqueLink("plain")));
  ASSERT_TRUE(plain && plain->status == 200);
  const std::string plain_token = plain->body.substr(std::string("sho.rt/").size());

  const std::string csrf = CsrfOf(other.Get("/dashboard").body);
  for (const std::string& token : {alias, plain_token, std::string("no-such-token")}) {
    SCOPED_TRACE(token);
    Answer seen = other.Get("/dashboard/links/" + token);
    EXPECT_EQ(seen.status, 404);
    EXPECT_THAT(seen.body, Not(HasSubstr(link)));
    EXPECT_EQ(other.Post("/dashboard/links/" + token + "/disable", {{"csrf", csrf}}).status, 404);
  }
  EXPECT_THAT(other.Get("/dashboard").body, Not(HasSubstr("sho.rt/" + alias)));
  Answer searched = other.Get("/dashboard?q=" + alias);
  EXPECT_THAT(searched.body, Not(HasSubstr("sho.rt/" + alias)));
  EXPECT_THAT(searched.body, HasSubstr("id=\"no-links\""));
  EXPECT_EQ(a.Get("/" + alias).status, 303);
  EXPECT_EQ(a.Get("/dashboard/links/" + alias).status, 200);
  // The same long link shortened by anyone else never gets the team's token.
  auto again = testing_support::Exchange(testing_support::Post("/api/shorten", link));
  ASSERT_TRUE(again && again->status == 200);
  EXPECT_NE(again->body, "sho.rt/" + alias);
}

TEST(AccountsAttacks, StoredTextIsEscapedOnEveryPage) {
  REQUIRE_SERVICE_AND_DB(db);
  auto service = StartService({{"SHORTENER_SIGNUP", "open"}});
  ASSERT_TRUE(service);
  const std::string evil = "\"><script>alert(1)</script>";
  const std::string email = evil + Stamp() + "@example.com";
  Browser b;
  Answer form = b.Get("/signup");
  Answer made =
      b.Post("/signup", {{"csrf", CsrfOf(form.body)}, {"email", email}, {"password", kPassword}});
  ASSERT_EQ(made.status, 303) << made.body;
  Answer dash = b.Get("/dashboard");
  ASSERT_EQ(dash.status, 200);
  const std::string csrf = CsrfOf(dash.body);
  const std::string link = "https://example.com/" + Stamp() + "?q=" + evil;
  Answer created = b.Post("/dashboard/links", {{"csrf", csrf}, {"url", link}});
  std::vector<Answer> pages = {dash, b.Get("/dashboard")};
  if (created.status == 303) {
    pages.push_back(b.Get(created.Header("Location")));
  } else {
    pages.push_back(created);  // refused: the form again, with the text kept
  }
  // A refused alias and a refused link come back in the form.
  pages.push_back(b.Post("/dashboard/links", {{"csrf", csrf}, {"url", evil}, {"alias", evil}}));
  pages.push_back(b.Get("/dashboard?q=" + FormEncode(evil)));
  Answer login_again = LogIn(b, email, "wrong password here");
  pages.push_back(login_again);
  for (const Answer& p : pages) {
    EXPECT_THAT(p.body, Not(HasSubstr("<script>alert(1)")));
    EXPECT_THAT(p.body, Not(HasSubstr("\"><script")));
  }
  EXPECT_THAT(dash.body, HasSubstr("&lt;script&gt;"));
}

TEST(AccountsAttacks, SessionsAndApiKeysAreSeparateCredentials) {
  REQUIRE_SERVICE_AND_DB(db);
  auto service = StartService({{"SHORTENER_API", "on"}});
  ASSERT_TRUE(service);
  Browser b;
  NewPerson("keys-" + Stamp() + "@example.com", kPassword, "--team 'K " + Stamp() + "'", &b);
  ASSERT_EQ(b.Get("/dashboard").status, 200);
  // The dashboard works beside the API: a team's link with an alias, read back.
  const std::string alias = "both-" + Stamp();
  ASSERT_EQ(b.Post("/dashboard/links", {{"csrf", CsrfOf(b.Get("/dashboard").body)},
                                        {"url", testing_support::UniqueLink("both")},
                                        {"alias", alias}})
                .status,
            303);
  EXPECT_EQ(b.Get("/" + alias).status, 303);
  // A session opens nothing of the API.
  Answer api = b.Send("GET", "/api/v1/links/" + alias);
  EXPECT_EQ(api.status, 401);
  Answer list = b.Send("GET", "/api/v1/links");
  EXPECT_EQ(list.status, 401);
  // A key opens nothing of the dashboard.
  std::string key_name = "acct-" + Stamp();
  FILE* f =
      popen((testsvc::RepoRoot() + "/scripts/keys add " + key_name + " --scope admin 2>/dev/null")
                .c_str(),
            "r");
  ASSERT_NE(f, nullptr);
  char buf[128] = {};
  std::string key(fgets(buf, sizeof buf, f) ? buf : "");
  pclose(f);
  while (!key.empty() && key.back() == '\n') key.pop_back();
  ASSERT_FALSE(key.empty());
  // The pages' names are refused as aliases through the API too, in any letter case.
  for (std::string word : {"login", "Dashboard", "INVITE", "signup", "logout"}) {
    std::string body =
        "{\"url\": \"" + testing_support::UniqueLink("word") + "\", \"alias\": \"" + word + "\"}";
    Answer a =
        Browser().Send("POST", "/api/v1/links", body,
                       {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}});
    EXPECT_EQ(a.status, 409) << word << ": " << a.body;
  }
  Browser keyed;
  Answer dash = keyed.Send("GET", "/dashboard", "", {{"Authorization", "Bearer " + key}});
  EXPECT_EQ(dash.status, 303);
  EXPECT_EQ(dash.Header("Location"), "/login");
  // Nor does a key given as the session cookie.
  Browser cookie_key;
  cookie_key.cookies["shortener_session"] = key;
  EXPECT_EQ(cookie_key.Get("/dashboard").status, 303);
}

}  // namespace
