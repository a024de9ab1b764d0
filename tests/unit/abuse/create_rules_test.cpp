// The creating front ends with the abuse defence's create rules (its gate and policy, added
// through Defence::AddCreateRules as at start-up), in process, against a database that is not
// there: everything the defence decides happens before the database is asked, so a request it
// lets through answers 503 and one it stops answers 429 or 400. The settings' texts and the
// takedown calls' checks before the database are here too.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "abuse/defence.h"
#include "abuse/takedown_api.h"
#include "api/api.h"
#include "pages/pages.h"
#include "support/recorder.h"
#include "support/test_db.h"

namespace shortener::abuse {
namespace {

using testing_support::Recorder;

// Drives the link-creating API and the index form in process, with one Defence deciding what may
// be created. Make turns settings into a Defence, WithRules adds its rules to a copy of the app,
// and Api or Form sends one request through that copy and returns what was answered. Limits and
// counters live in the Defence, so requests in a test affect each other exactly when they are
// given the same one. A 503 means the request passed the rules and got as far as the absent
// database.
class FrontEnds : public ::testing::Test {
 protected:
  FrontEnds() : db_(Config()), app_{db_, "sho.rt"} {
    // The process id keeps test binaries that run at the same time out of each other's
    // directories. Tests within one process use the same path in turn, each removing it at the
    // end.
    dir_ = std::filesystem::temp_directory_path() / ("abuse-front-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "gone.html") << "gone {{.ShortLink}}";
    // The plain entry blocks a domain together with its subdomains. The "shortener:" entry is
    // refused only when the link policy is on, as the tests below show.
    std::ofstream(dir_ / "blocklist") << "evil.example\nshortener: bit.ly\n";
    // Each branch prints a different short text, so a test can tell from the body alone which
    // state the handler put the page in. The first field that is set wins, and "home" means none
    // was.
    auto index = html::Template::Parse(
        "index.html",
        "{{if .Error}}invalid{{else if .Refusal}}refusal={{.Refusal}} user={{.UserLink}}"
        "{{else if .RetryAfter}}wait={{.RetryAfter}} user={{.UserLink}}{{else}}home{{end}}");
    auto success = html::Template::Parse("success.html", "{{.ShortLink}}");
    templates_ = pages::Templates{*index, *index, *success};
  }
  ~FrontEnds() override { std::filesystem::remove_all(dir_); }

  // Static because the constructor's initialiser list calls it before any member exists.
  static mysql::Config Config() {
    mysql::Config cfg;
    cfg.port = testdb::FreePort();  // nothing listens: every statement is "unavailable"
    cfg.user = "u";
    return cfg;
  }

  // A blocklist_file of "list" is a placeholder, replaced by the path of the file the constructor
  // wrote, which tests cannot name themselves.
  std::unique_ptr<Defence> Make(AbuseSettings s) {
    if (s.blocklist_file == "list") s.blocklist_file = (dir_ / "blocklist").string();
    auto d = Defence::Make(app_, std::move(s), (dir_ / "gone.html").string());
    // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and so cannot be
    // used in a function that returns one.
    EXPECT_TRUE(d) << (d ? "" : d.error().text);
    return d ? std::move(*d) : nullptr;
  }

  // The service's App with what the defence adds to creating, as service.cpp wires it.
  App WithRules(const Defence& d) const {
    // The rules go onto a copy, so app_ stays without any and repeated requests do not add the
    // same rules again.
    App app = app_;
    d.AddCreateRules(app.create);
    return app;
  }

  Recorder Api(const Defence& d, std::string_view link, std::string_view peer = "192.0.2.1:4000") {
    http::Request req;
    req.method = "POST";
    req.remote_addr = std::string(peer);
    // req.body is a pointer to this local, so the body has to stay in scope until RunHandler has
    // returned.
    http::StringBody body{std::string(link)};
    req.body = &body;
    App app = WithRules(d);
    Recorder rec;
    testing_support::RunHandler(
        [&](http::Request& r, http::ResponseWriter& w) { return api::ShortenApi(app, r, w); }, req,
        rec);
    return rec;
  }

  Recorder Form(const Defence& d, std::string_view link, std::string_view method = "POST",
                std::string_view peer = "192.0.2.1:4000") {
    http::Request req;
    req.method = std::string(method);
    req.remote_addr = std::string(peer);
    req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
    http::StringBody body{"userLink=" + url::Escape(link, url::Mode::kQueryComponent)};
    req.body = &body;
    App app = WithRules(d);
    pages::Site site{app, templates_, "", ""};
    Recorder rec;
    testing_support::RunHandler(
        [&](http::Request& r, http::ResponseWriter& w) { return pages::IndexHandler(site, r, w); },
        req, rec);
    return rec;
  }

  std::filesystem::path dir_;
  // Must stay declared before app_: members are initialised in declaration order and app_ is built
  // from db_.
  mysql::Pool db_;
  App app_;
  pages::Templates templates_;
};

TEST_F(FrontEnds, TheApiLimitsEachClientThenSaysWhenToRetry) {
  AbuseSettings s;
  s.shorten_limit = Rate{2, std::chrono::minutes(1), 0};
  auto d = Make(s);
  // A request that passes the gate uses up allowance even though nothing is created, so these two
  // 503s exhaust the limit of two.
  EXPECT_EQ(Api(*d, "https://example.com/1").status, 503);
  EXPECT_EQ(Api(*d, "https://example.com/2").status, 503);
  Recorder limited = Api(*d, "https://example.com/3");
  EXPECT_EQ(limited.status, 429);
  int retry = std::atoi(limited.headers.Value("Retry-After").data());
  EXPECT_GE(retry, 1);
  // Two a minute is one new allowance every 30 seconds, so the wait can never be longer than that.
  EXPECT_LE(retry, 30);
  EXPECT_EQ(limited.body, "Too many links created; try again in " + std::to_string(retry) + " s");
  // The same client on another port is the same client; another client is not limited.
  EXPECT_EQ(Api(*d, "https://example.com/4", "192.0.2.1:4001").status, 429);
  EXPECT_EQ(Api(*d, "https://example.com/5", "192.0.2.2:4000").status, 503);
  // An IPv6 client is counted by its /64.
  EXPECT_EQ(Api(*d, "https://example.com/6", "[2001:db8:1:2::1]:1").status, 503);
  EXPECT_EQ(Api(*d, "https://example.com/7", "[2001:db8:1:2::2]:1").status, 503);
  EXPECT_EQ(Api(*d, "https://example.com/8", "[2001:db8:1:2::3]:1").status, 429);
  EXPECT_EQ(d->stats().limited.load(), 3u);
  EXPECT_EQ(d->LimiterEntries(), 3u);
}

TEST_F(FrontEnds, TheFormIsLimitedOnlyWhenItCreates) {
  AbuseSettings s;
  s.shorten_limit = Rate{1, std::chrono::hours(1), 0};
  auto d = Make(s);
  // Three page views under a limit of one an hour: if a GET counted, the POST below would already
  // be refused.
  for (int i = 0; i < 3; ++i) {
    Recorder get = Form(*d, "", "GET");
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.body, "home");
  }
  EXPECT_EQ(Form(*d, "https://example.com/a").status, 503);
  Recorder limited = Form(*d, "https://example.com/b?x=1&y=2");
  EXPECT_EQ(limited.status, 429);
  std::string retry(limited.headers.Value("Retry-After"));
  EXPECT_GE(std::atoi(retry.c_str()), 1);
  // The page shows the same number as the header and gives the user's link back, with "&" escaped
  // for HTML.
  EXPECT_EQ(limited.body, "wait=" + retry + " user=https://example.com/b?x=1&amp;y=2");
  // The API and the form share the client's bucket.
  EXPECT_EQ(Api(*d, "https://example.com/c").status, 429);
}

TEST_F(FrontEnds, RefusedLinksGetTheirReasonOnBothFrontEnds) {
  AbuseSettings s;
  s.link_policy = true;
  s.blocklist_file = "list";
  auto d = Make(s);
  struct Case {
    std::string_view link;
    std::string_view reason;  // "" when allowed; "invalid" for the parser's refusal
  } cases[] = {
      {"https://example.com/fine", ""},
      {"/docs/guide", "only http and https links"},
      {"ftp://example.com/", "only http and https links"},
      {"https://sho.rt/AbCd", "a link to this service"},
      {"https://bit.ly/AbCd", "a link to another link shortener"},
      {"https://www.evil.example/x", "blocked"},
      {"http://EVIL.example.:8080/", "blocked"},
      {"https://example.com/a b", "blanks or control characters"},
      {"not a link", "invalid"},
  };
  // No shorten_limit is set, so all these requests can come from one client without a 429 hiding
  // the policy's answer.
  for (const Case& c : cases) {
    Recorder api = Api(*d, c.link);
    Recorder form = Form(*d, c.link);
    if (c.reason.empty()) {
      EXPECT_EQ(api.status, 503) << c.link;
      EXPECT_EQ(form.status, 503) << c.link;
    } else if (c.reason == "invalid") {
      // A link the parser rejects is not a policy refusal: the API answers 400 with its own text,
      // while the form shows its error page with status 200.
      EXPECT_EQ(api.status, 400) << c.link;
      EXPECT_EQ(api.body, "Invalid URL");
      EXPECT_EQ(form.status, 200) << c.link;
      EXPECT_EQ(form.body, "invalid");
    } else {
      EXPECT_EQ(api.status, 400) << c.link;
      EXPECT_EQ(api.body, "Link not allowed: " + std::string(c.reason)) << c.link;
      EXPECT_EQ(form.status, 400) << c.link;
      EXPECT_TRUE(form.body.starts_with("refusal=" + std::string(c.reason) + " user="))
          << form.body;
    }
  }
  // Two links in the table are blocked, the www subdomain and the upper-case host with trailing
  // dot and port, and each is sent through both front ends.
  EXPECT_EQ(d->stats().refused[static_cast<std::size_t>(Refusal::kBlocked)].load(), 4u);
}

TEST_F(FrontEnds, ABlocklistAloneRefusesOnlyBlockedLinks) {
  AbuseSettings s;
  s.blocklist_file = "list";
  auto d = Make(s);
  EXPECT_EQ(Api(*d, "https://evil.example/").body, "Link not allowed: blocked");
  // Without link_policy neither the shortener entry nor a link lacking a scheme is refused; both
  // requests reach the database.
  EXPECT_EQ(Api(*d, "https://bit.ly/x").status, 503);
  EXPECT_EQ(Api(*d, "/docs/guide").status, 503);
  ASSERT_NE(d->gone_page(), nullptr);
}

TEST_F(FrontEnds, ATemplateWithoutTheNewFieldsStillRenders) {
  AbuseSettings s;
  s.link_policy = true;
  s.shorten_limit = Rate{1, std::chrono::hours(1), 0};
  auto d = Make(s);
  auto old_index = html::Template::Parse("index.html", "{{if .Error}}refused{{else}}home{{end}}");
  ASSERT_TRUE(old_index);
  // Changes only this test's fixture, as gtest builds a new one for each test.
  templates_.tmpl = *old_index;
  EXPECT_EQ(Form(*d, "ftp://example.com/").body, "home");
  // The refused ftp link has already used the hour's single allowance, so the limit counts
  // requests that the link policy turns down.
  EXPECT_EQ(Form(*d, "https://example.com/").body, "home");  // limited
}

TEST(ParseAbuseSettings, EveryCapabilityIsOffUnlessItsVariableSaysSo) {
  std::map<std::string, std::string> env;
  // Stands in for getenv, with nullptr for an unset variable. It captures env by reference, so
  // each new assignment to env is what the next parse reads.
  auto get = [&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  auto none = ParseAbuseSettings(get);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Any());
  // A variable set to an empty text or to "off" has the same effect as one that is not set.
  env = {{"SHORTENER_SHORTEN_LIMIT", ""},
         {"SHORTENER_LINK_POLICY", "off"},
         {"SHORTENER_TAKEDOWNS", "off"},
         {"SHORTENER_BLOCKLIST_FILE", ""}};
  EXPECT_FALSE(ParseAbuseSettings(get)->Any());
  // The blank after the comma in the proxy list is accepted, and "::1" without a prefix length
  // counts as an entry.
  env = {{"SHORTENER_SHORTEN_LIMIT", "20/min,burst=40"},
         {"SHORTENER_TRUSTED_PROXIES", "10.0.0.0/8, ::1"},
         {"SHORTENER_LINK_POLICY", "web"},
         {"SHORTENER_TAKEDOWNS", "on"},
         {"SHORTENER_BLOCKLIST_FILE", "/etc/shortener/blocklist"}};
  auto all = ParseAbuseSettings(get);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->shorten_limit->burst, 40);
  EXPECT_EQ(all->trusted_proxies.size(), 2u);
  EXPECT_TRUE(all->link_policy && all->takedowns);
  EXPECT_EQ(all->blocklist_file, "/etc/shortener/blocklist");

  struct Bad {
    const char* var;
    const char* value;
    std::string_view error;
  } bad[] = {
      {"SHORTENER_SHORTEN_LIMIT", "20/day",
       R"(SHORTENER_SHORTEN_LIMIT: "20/day": the unit is not s, min or h)"},
      {"SHORTENER_SHORTEN_LIMIT", "lots",
       R"(SHORTENER_SHORTEN_LIMIT: "lots": not COUNT/UNIT[,burst=N], e.g. 20/min)"},
      {"SHORTENER_TRUSTED_PROXIES", "10.0.0.1/8",
       R"(SHORTENER_TRUSTED_PROXIES: "10.0.0.1/8": bits are set beyond the prefix length)"},
      {"SHORTENER_TRUSTED_PROXIES", "10.0.0.0/8,,::1", "SHORTENER_TRUSTED_PROXIES: an empty entry"},
      {"SHORTENER_TRUSTED_PROXIES", "proxy.local",
       R"(SHORTENER_TRUSTED_PROXIES: "proxy.local": not an IPv4 or IPv6 address)"},
      {"SHORTENER_LINK_POLICY", "strict",
       R"(SHORTENER_LINK_POLICY: "strict" is neither web nor off)"},
      {"SHORTENER_TAKEDOWNS", "yes", R"(SHORTENER_TAKEDOWNS: "yes" is neither on nor off)"},
  };
  for (const Bad& b : bad) {
    // Replaces the whole environment, so the error can only come from this one variable.
    env = {{b.var, b.value}};
    auto s = ParseAbuseSettings(get);
    ASSERT_FALSE(s) << b.value;
    EXPECT_EQ(s.error(), b.error);
  }
}

// Sends requests straight to a router holding only the takedown routes. With no database
// listening, 503 shows that a call passed every check, and any other status that it was stopped
// earlier.
TEST(TakedownApi, RefusesBadCallsBeforeAskingTheDatabase) {
  mysql::Config cfg;
  cfg.port = testdb::FreePort();
  mysql::Pool db(cfg);
  Stats stats;
  TakedownApi api(db, stats);
  http::Router router;
  api.AddRoutes(router);
  // The texts are owned strings because some are built in the table; views of those temporaries
  // would dangle. Lengths sit on the boundaries: a reason of 501 bytes is one too many, a token of
  // 64 is looked up and one of 65 is not.
  struct Case {
    std::string method, path, body;
    int status;
    std::string answer;
  } cases[] = {
      {"PUT", "/takedowns/AbCd", "x", 405, "405 method not allowed\n"},
      {"GET", "/takedowns/AbCd", "", 405, "405 method not allowed\n"},
      {"POST", "/takedowns", "", 405, "405 method not allowed\n"},
      {"GET", "/takedowns/domain/evil.example", "", 405, "405 method not allowed\n"},
      {"POST", "/takedowns/AbCd", "", 400, "a reason is required as the body\n"},
      {"POST", "/takedowns/AbCd", "\n", 400, "a reason is required as the body\n"},
      {"POST", "/takedowns/AbCd", "two\nlines", 400, "the reason must be UTF-8 text on one line\n"},
      {"POST", "/takedowns/AbCd", "bad \xff byte", 400,
       "the reason must be UTF-8 text on one line\n"},
      {"POST", "/takedowns/AbCd", std::string(501, 'x'), 413,
       "the reason is longer than 500 bytes\n"},
      // Longer than any token column holds: nothing to ask the database about.
      {"POST", "/takedowns/" + std::string(65, 'x'), "spam", 404, "404 not found\n"},
      {"DELETE", "/takedowns/" + std::string(65, 'x'), "", 404, "404 not found\n"},
      {"POST", "/takedowns/domain/not%20a%20domain", "spam", 400,
       "not a domain: \"not a domain\"\n"},
      // The database is away: 503, for every token "/{token}" could find (aliases and imported
      // tokens of any length, whatever their bytes).
      {"POST", "/takedowns/AbCd", "spam", 503, "503 service unavailable\n"},
      {"POST", "/takedowns/AbCdE", "spam", 503, "503 service unavailable\n"},
      {"POST", "/takedowns/" + std::string(64, 'x'), "spam", 503, "503 service unavailable\n"},
      {"POST", "/takedowns/Ab%2Ad", "spam", 503, "503 service unavailable\n"},
      {"DELETE", "/takedowns/abc", "", 503, "503 service unavailable\n"},
      {"DELETE", "/takedowns/x", "", 503, "503 service unavailable\n"},
      {"GET", "/takedowns", "", 503, "503 service unavailable\n"},
  };
  for (const Case& c : cases) {
    http::Request req;
    req.method = c.method;
    req.target = c.path;
    req.raw_path = c.path;
    // The target and raw path keep their escapes while path holds the decoded form, so "Ab%2Ad"
    // becomes the token "Ab*d" and "not%20a%20domain" a text with blanks. A path that cannot be
    // decoded is passed on as written.
    auto decoded = url::Unescape(c.path, url::Mode::kPath);
    req.path = decoded ? *decoded : c.path;
    http::StringBody body{c.body};
    req.body = &body;
    Recorder rec;
    testing_support::RunHandler(router.AsHandler(), req, rec);
    EXPECT_EQ(rec.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(rec.body, c.answer) << c.method << " " << c.path;
    // HTTP requires a 405 to list the permitted methods in Allow.
    if (c.status == 405) {
      EXPECT_FALSE(rec.headers.Value("Allow").empty());
    }
    // Checked for every case, so errors must carry the header as well.
    EXPECT_EQ(rec.headers.Value("Cache-Control"), "no-store");
  }
  db.Close();
}

}  // namespace
}  // namespace shortener::abuse
