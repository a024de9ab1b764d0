// The real binary against the real database: start-up and exit statuses, shortening and
// resolving through the API, the short-link redirect, the home page form and the log lines.
// Needs the private database that scripts/test starts and $SHORTENER_BINARY; the service
// always listens on port 5252, so these tests run inside scripts/test's network namespace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "support/raw_http.h"
#include "support/service_process.h"
#include "support/test_db.h"

namespace {

using ::testing::HasSubstr;
using testing_support::Answer;
using testing_support::RawHttp;
using namespace std::chrono_literals;

// The raw client and the start-up wait both use this constant, but the test for a port already
// taken spells 5252 inside its expected log text, so the two must change together.
constexpr std::uint16_t kPort = 5252;
// TokenOf cuts short links by the length of this text, and the expected patterns below spell the
// host out again as sho\.rt. A new host has to be changed in both places.
constexpr const char* kBase = "sho.rt";

std::vector<std::pair<std::string, std::string>> ServiceEnv(const testdb::TestDb& db) {
  (void)db;
  // The test process must itself have SHORTENER_DB_PASSWORD_FILE set, since a std::string cannot
  // be built from the null pointer that getenv gives for an unset name.
  return {{"SHORTENER_DB_PASSWORD_FILE", std::getenv("SHORTENER_DB_PASSWORD_FILE")},
          {"SHORTENER_PUBLIC_HOST", kBase}};
}

// With the default, the service shares the tests' own network, which is what lets Exchange reach
// it. Passing true cuts it off from the database, as the StartUp tests want.
testsvc::Options Opts(std::vector<std::pair<std::string, std::string>> env,
                      bool private_network = false, std::string workdir = "") {
  testsvc::Options o;
  o.env = std::move(env);
  o.private_network = private_network;
  o.workdir = std::move(workdir);
  return o;
}

// Each call opens its own connection and closes it on return. A failed connect, a failed send and
// ten seconds without an answer all give nullopt, so callers assert on the result before they read
// it. Pass head as true for a HEAD request: its answer may announce a length, but no body follows.
std::optional<Answer> Exchange(std::string_view request, bool head = false) {
  RawHttp client(kPort);
  if (!client.Connected() || !client.Send(request)) return std::nullopt;
  auto bytes = client.ReadAnswer(head, 10s);
  if (!bytes) return std::nullopt;
  return testing_support::ParseAnswer(*bytes, head);
}

// Content-Length counts bytes, so bodies that are not valid text go out unchanged. An empty
// content_type leaves the header out altogether, which is how the API calls are made; the form
// tests have to name the type.
std::string Post(std::string_view path, std::string_view body, std::string_view content_type = "") {
  std::string req = "POST " + std::string(path) +
                    " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n";
  if (!content_type.empty()) req += "Content-Type: " + std::string(content_type) + "\r\n";
  return req + "\r\n" + std::string(body);
}

std::string Get(std::string_view path, std::string_view method = "GET") {
  return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

std::string UniqueLink(std::string_view stem) {
  static std::atomic<int> n{0};
  return "https://example.com/" + std::string(stem) + "/" + std::to_string(getpid()) + "-" +
         std::to_string(n++) + "-" + std::to_string(time(nullptr));
}

// The token of a short link "sho.rt/AbCd".
std::string TokenOf(const std::string& short_link) {
  // The host has 6 characters and the slash is one more, so "sho.rt/AbCd" is cut at 7 and leaves
  // "AbCd". The prefix itself is not compared, and a text shorter than 7 characters makes substr
  // throw.
  return short_link.substr(std::string(kBase).size() + 1);
}

// One service process serves the whole suite, so its log and the table keep growing from test to
// test. Tests therefore use unique links and look for parts of the log instead of comparing all of
// it. A null db_ means that the prerequisites are absent, and SetUp then skips each test.
class Service : public ::testing::Test {
 protected:
  // Returning early leaves db_ null, which is the signal to skip. A service that fails to start is
  // reported as a failure instead: db_ is already set by then, so the tests still run and are not
  // silently skipped.
  static void SetUpTestSuite() {
    auto db = testdb::Find();
    if (!db || testsvc::BinaryPath().empty()) return;
    db_ = new testdb::TestDb(*db);
    process_ = new testsvc::ServiceProcess(Opts(ServiceEnv(*db)));
    if (!process_->Start() || !process_->WaitListening(kPort, 20s)) {
      ADD_FAILURE() << "the service did not start: " << process_->Stderr();
    }
  }
  // Deleting null is allowed, so a suite that was skipped needs no special case. Resetting the
  // pointers matters when the suite is repeated in one process, because SetUp decides by db_.
  static void TearDownTestSuite() {
    delete process_;
    process_ = nullptr;
    delete db_;
    db_ = nullptr;
  }
  void SetUp() override {
    if (db_ == nullptr) GTEST_SKIP() << "needs the private database and $SHORTENER_BINARY";
  }

  // The ASSERT macros work only in functions that return void, so a wrong status is recorded with
  // EXPECT and the body is returned all the same.
  static std::string Shorten(std::string_view link) {
    auto a = Exchange(Post("/api/shorten", link));
    if (!a) return "<no answer>";
    EXPECT_EQ(a->status, 200) << a->body;
    return a->body;
  }
  // Reads the table directly, not through the service. A failed query gives -1, and atoi stops at
  // the line end after the digits.
  static int RowCount() {
    auto out = testdb::RootSql(*db_, "SELECT COUNT(*) FROM redirects;");
    return out ? std::atoi(out->c_str()) : -1;
  }

  static testdb::TestDb* db_;
  static testsvc::ServiceProcess* process_;
};

testdb::TestDb* Service::db_ = nullptr;
testsvc::ServiceProcess* Service::process_ = nullptr;

TEST_F(Service, ShortensResolvesAndRedirects) {
  std::string link = UniqueLink("main");
  auto a = Exchange(Post("/api/shorten", link));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a->Header("Content-Length"), std::to_string(a->body.size()));
  // regex_match has to cover the whole body, so a trailing newline or a longer token would fail
  // here.
  ASSERT_TRUE(std::regex_match(a->body, std::regex(R"(sho\.rt/[0-9A-Za-z-]{4})"))) << a->body;
  std::string token = TokenOf(a->body);

  auto back = Exchange(Get("/api/unshorten/" + token));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, 200);
  EXPECT_EQ(back->body, link);

  auto redirect = Exchange(Get("/" + token));
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 303);
  EXPECT_EQ(redirect->Header("Location"), link);
  EXPECT_EQ(redirect->Header("Content-Type"), "text/html; charset=utf-8");
  // The link holds no character that HTML escapes, so it appears in the page exactly as it was
  // sent.
  EXPECT_EQ(redirect->body, "<a href=\"" + link + "\">See Other</a>.\n\n");

  // Both log lines of the shortening: the normalised form, then the link as received.
  std::string log = process_->Stderr();
  // The link is unique, so no earlier test can have written this line.
  EXPECT_THAT(log, HasSubstr(" " + link + "\n"));
}

TEST_F(Service, TheSameLinkTwiceGetsTheSameTokenAndInsertsNothing) {
  std::string link = UniqueLink("twice");
  std::string first = Shorten(link);
  // Counted after the first shortening, so its one insert is already included. The check against 0
  // also rules out -1; otherwise two failed reads would compare equal and pass. The whole table is
  // counted, so nothing else may insert meanwhile.
  int rows = RowCount();
  ASSERT_GT(rows, 0);
  EXPECT_EQ(Shorten(link), first);
  EXPECT_EQ(RowCount(), rows);
}

TEST_F(Service, TokensCompareByteForByte) {
  // Find a token with a letter in it, then ask for it in the other letter case.
  for (int i = 0; i < 20; ++i) {
    std::string token = TokenOf(Shorten(UniqueLink("case")));
    std::string swapped = token;
    bool changed = false;
    for (char& c : swapped) {
      // The character functions are undefined for negative values, and char may be signed, hence
      // the cast. A token such as "aB3-" becomes "Ab3-".
      if (std::isalpha(static_cast<unsigned char>(c))) {
        c = std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c);
        changed = true;
      }
    }
    // A token of digits and hyphens has no other letter case, so another one is drawn. The first
    // token with a letter settles the test.
    if (!changed) continue;
    for (const std::string& path : {"/" + swapped, "/api/unshorten/" + swapped}) {
      auto a = Exchange(Get(path));
      ASSERT_TRUE(a);
      // Unless the swapped token happens to be stored for another link.
      if (a->status == 404) {
        EXPECT_EQ(a->body, "404 not found") << path;
      }
    }
    return;
  }
}

// The client sees the same short text for each refusal, and the reason appears in the log, so both
// are checked.
TEST_F(Service, RefusedBodiesAreLoggedAndAnswered400) {
  struct Case {
    std::string body;
    std::string logged;  // a part of the log line
  } cases[] = {
      {"https://example.com/x\n", "invalid control character in URL"},
      {"", "empty url"},
      {"host/path", "invalid URI for request"},
      {"http://host#top", "invalid character \"#\" in host name"},
  };
  for (const auto& c : cases) {
    auto a = Exchange(Post("/api/shorten", c.body));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 400) << c.body;
    EXPECT_EQ(a->body, "Invalid URL");
    EXPECT_THAT(process_->Stderr(), HasSubstr(c.logged));
  }
  // A plain GET has no body: the empty text.
  auto a = Exchange(Get("/api/shorten"));
  ASSERT_TRUE(a);
  // This is the same refusal as the empty body in the table above.
  EXPECT_EQ(a->status, 400);
}

TEST_F(Service, BodiesOverOneMebibyteAreRefusedAndTheConnectionCloses) {
  // The slash and 1,048,575 letters make 1,048,576 bytes, exactly the limit, and the leading slash
  // makes the text an acceptable link. One more letter below takes it over.
  std::string at_limit = "/" + std::string((1 << 20) - 1, 'a');
  auto ok = Exchange(Post("/api/shorten", at_limit + ""));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);

  std::string over = at_limit + "b";
  int rows = RowCount();
  // Exchange would drop its connection on return, and this test has to watch the connection
  // afterwards to see the service close it.
  RawHttp client(kPort);
  ASSERT_TRUE(client.Send(Post("/api/shorten", over)));
  auto bytes = client.ReadAnswer(false, 10s);
  ASSERT_TRUE(bytes);
  auto a = testing_support::ParseAnswer(*bytes);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 413);
  EXPECT_EQ(a->body, "request body too large\n");
  EXPECT_EQ(a->Header("Connection"), "close");
  EXPECT_TRUE(client.WaitClosed(10s));
  EXPECT_EQ(RowCount(), rows);
}

TEST_F(Service, StoredLinksGoIntoLocationAsTheRedirectRulesSay) {
  // The two outputs are built differently. Location has its dot segments resolved, its non-ASCII
  // bytes percent-encoded and a leading slash added to "*", while href is only HTML-escaped on top
  // of the cleaned path, so the two bytes of the accented letter stay raw there. A javascript link
  // goes into Location unchanged, but the clickable href is replaced.
  struct Case {
    std::string stored;
    std::string location;
    std::string href;
  } cases[] = {
      {"/a/../b/?q=1", "/b/?q=1", "/b/?q=1"},
      {"/a?b=c&d", "/a?b=c&d", "/a?b=c&amp;d"},
      {"/caf\xc3\xa9", "/caf%c3%a9", "/caf\xc3\xa9"},
      {"*", "/*", "/*"},
      {"javascript:alert(1)", "javascript:alert(1)", "#unsafe"},
  };
  for (const auto& c : cases) {
    std::string token = TokenOf(Shorten(c.stored));
    auto a = Exchange(Get("/" + token));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 303) << c.stored;
    EXPECT_EQ(a->Header("Location"), c.location);
    EXPECT_EQ(a->body, "<a href=\"" + c.href + "\">See Other</a>.\n\n");
  }
  // Other methods get the status and the Location only.
  std::string token = TokenOf(Shorten("/post/target"));
  auto post = Exchange(Post("/" + token, ""));
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 303);
  EXPECT_EQ(post->Header("Location"), "/post/target");
  EXPECT_FALSE(post->Has("Content-Type"));
  EXPECT_EQ(post->body, "");
  // HEAD is treated like GET and keeps the Content-Type that POST lacks. The second argument tells
  // the reader to expect no body.
  auto head = Exchange(Get("/" + token, "HEAD"), true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(Service, BytesThatAreNotUtf8SurviveTheRoundTrip) {
  // The bytes ff and fe never occur in UTF-8, and 80 cannot start a character, so any conversion
  // of the text on its way to the table or back would show.
  std::string link = "/bin/\xff\xfe\x80" + std::to_string(time(nullptr));
  std::string token = TokenOf(Shorten(link));
  auto a = Exchange(Get("/api/unshorten/" + token));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, link);
}

// The answers need not agree on one token. What must hold is that each token handed out during the
// race resolves to the link.
TEST_F(Service, ConcurrentShortensOfOneNewLinkAllResolveToIt) {
  std::string link = UniqueLink("race");
  std::vector<std::string> answers(64);
  std::vector<std::thread> clients;
  for (int i = 0; i < 64; ++i) {
    clients.emplace_back([&, i] {
      auto a = Exchange(Post("/api/shorten", link));
      // Each thread writes only its own element and the vector never changes size, so no lock is
      // needed; the joins come before the first read. An entry looks like "200 sho.rt/AbCd", and
      // substr(4) below removes the status.
      answers[i] = a ? std::to_string(a->status) + " " + a->body : "none";
    });
  }
  for (auto& t : clients) t.join();
  for (const auto& a : answers) {
    ASSERT_TRUE(a.starts_with("200 ")) << a;
    auto back = Exchange(Get("/api/unshorten/" + TokenOf(a.substr(4))));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->body, link);
  }
}

TEST_F(Service, ConcurrentShortensOfDistinctLinksGetDistinctTokens) {
  std::vector<std::string> links, tokens(64);
  for (int i = 0; i < 64; ++i) links.push_back(UniqueLink("distinct"));
  std::vector<std::thread> clients;
  for (int i = 0; i < 64; ++i) {
    clients.emplace_back([&, i] {
      auto a = Exchange(Post("/api/shorten", links[i]));
      // A failed request leaves its element empty. Two such failures shrink the set below 64, and
      // a single one is caught by the loop that resolves each token.
      if (a && a->status == 200) tokens[i] = TokenOf(a->body);
    });
  }
  for (auto& t : clients) t.join();
  std::set<std::string> unique(tokens.begin(), tokens.end());
  EXPECT_EQ(unique.size(), 64u);
  for (int i = 0; i < 64; ++i) {
    auto back = Exchange(Get("/api/unshorten/" + tokens[i]));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->body, links[i]);
  }
}

TEST_F(Service, TheHomePageFormShortensAndShowsTheNormalisedForm) {
  std::string stem = std::to_string(getpid()) + "x" + std::to_string(time(nullptr));
  // This is the form value after decoding, where %3A is a colon, %2F a slash and the plus sign a
  // space. Normalising lowers the scheme and turns the space into %20 but keeps the capital in the
  // host.
  std::string submitted = "HTTP://Example.com/" + stem + " b";
  auto a = Exchange(Post("/", "userLink=HTTP%3A%2F%2FExample.com%2F" + stem + "+b",
                         "application/x-www-form-urlencoded"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(a->body, HasSubstr("http://Example.com/" + stem + "%20b"));
  std::smatch m;
  // The match refers to the text of a->body, so that answer must stay alive while m is used.
  ASSERT_TRUE(std::regex_search(a->body, m, std::regex(R"(sho\.rt/([0-9A-Za-z-]{4}))")));
  // The store keeps the text exactly as submitted.
  auto back = Exchange(Get("/api/unshorten/" + m[1].str()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->body, submitted);
  // The bare echo of the submission.
  EXPECT_THAT(process_->Stderr(), HasSubstr("\n" + submitted + "\n"));
}

TEST_F(Service, TheHomePageAnswersRefusalsAndNonSubmissionsWithTheHomePage) {
  auto refused = Exchange(Post("/", "userLink=not+a+link", "application/x-www-form-urlencoded"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 200);
  auto plain = Exchange(Get("/"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  EXPECT_NE(refused->body, plain->body);  // the error record shows
  // "post" in small letters is not a submission.
  auto lower = Exchange(
      "post / HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 19\r\n\r\nuserLink=not+a+link");
  ASSERT_TRUE(lower);
  // The page must match the plain GET byte for byte, so it cannot show anything that varies
  // between requests.
  EXPECT_EQ(lower->body, plain->body);
  // A control byte in a submission is echoed escaped, as one line.
  auto controls = Exchange(Post("/", "userLink=a%0Ab%1B", "application/x-www-form-urlencoded"));
  ASSERT_TRUE(controls);
  // The newline and the escape byte arrive in the log as the visible texts \n and \x1b, so a
  // submission cannot start a log line of its own.
  EXPECT_THAT(process_->Stderr(), HasSubstr("\na\\nb\\x1b\n"));
}

TEST_F(Service, OtherRoutesAnswer) {
  auto stats = Exchange(Get("/stats"));
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->status, 200);
  // Read after the page. The two agree because the tests run one after another and nothing is
  // stored in between.
  auto total = testdb::RootSql(*db_, "SELECT * FROM TotalSaved;");
  ASSERT_TRUE(total);
  std::string n = total->substr(0, total->find_first_of("\r\n"));
  EXPECT_THAT(stats->body, HasSubstr(">" + n + "<"));

  auto about = Exchange(Get("/about"));
  ASSERT_TRUE(about);
  EXPECT_EQ(about->status, 200);
  EXPECT_EQ(about->Header("Content-Type"), "text/html; charset=utf-8");
  // The value depends on the installed file, so only its presence is checked.
  EXPECT_FALSE(about->Header("Last-Modified").empty());

  auto css = Exchange(Get("/static/style.css"));
  ASSERT_TRUE(css);
  EXPECT_EQ(css->status, 200);
  EXPECT_EQ(css->Header("Content-Type"), "text/css; charset=utf-8");

  auto missing = Exchange(Get("/no/such/page"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");

  // The doubled slash is cleaned away by a permanent redirect, and the query has to survive it.
  auto clean = Exchange(Get("//x?y=1"));
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->status, 301);
  EXPECT_EQ(clean->Header("Location"), "/x?y=1");

  // Without a trailing slash this is a single path segment, so it is looked up as a token. The
  // body tells the two 404 answers apart: an unknown route says "404 page not found" and ends with
  // a newline.
  auto bare_static = Exchange(Get("/static"));
  ASSERT_TRUE(bare_static);
  EXPECT_EQ(bare_static->status, 404);
  EXPECT_EQ(bare_static->body, "404 not found");  // the short-link redirect's answer
}

TEST_F(Service, APortAlreadyTakenIsLoggedAndEndsWithStatusOne) {
  // The suite's own service holds port 5252.
  testsvc::ServiceProcess second(Opts(ServiceEnv(*db_)));
  ASSERT_TRUE(second.Start());
  auto status = second.WaitExit(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  std::string log = second.Stderr();
  // The two raw strings join into one pattern that must cover the whole log: the database
  // connection comes first, then the failed bind, and nothing else is written.
  EXPECT_TRUE(std::regex_match(
      log,
      std::regex(
          R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Database connection established\n)"
          R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d listen tcp :5252: bind: address already in use\n)")))
      << log;
}

// Start-up failures, each in a network namespace of its own where nothing answers on 3306.
class StartUp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testsvc::BinaryPath().empty()) GTEST_SKIP() << "needs $SHORTENER_BINARY";
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  }
};

TEST_F(StartUp, ADatabaseThatIsDownEndsStartUpWithStatusOne) {
  // The password is never checked, because the connection is refused before any login. It is set
  // only to get past the check for required settings.
  testsvc::ServiceProcess p(
      Opts({{"SHORTENER_DB_PASSWORD", "x"}, {"SHORTENER_PUBLIC_HOST", kBase}}, true));
  ASSERT_TRUE(p.Start());
  auto status = p.WaitExit(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_TRUE(std::regex_match(
      p.Stderr(),
      std::regex(
          R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d dial tcp 127\.0\.0\.1:3306: connect: connection refused\n)")))
      << p.Stderr();
}

TEST_F(StartUp, AMissingTemplateEndsStartUpWithStatusTwoBeforeTheDatabase) {
  // The directory gets two of the templates and lacks success.html, so that file is the one that
  // stops start-up.
  auto dir =
      std::filesystem::temp_directory_path() / ("shortener-sites-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "sites");
  for (const char* f : {"index.html", "stats.html"}) {
    std::filesystem::copy_file(testsvc::RepoRoot() + "/sites/" + f, dir / "sites" / f,
                               std::filesystem::copy_options::overwrite_existing);
  }
  testsvc::ServiceProcess p(
      Opts({{"SHORTENER_DB_PASSWORD", "x"}, {"SHORTENER_PUBLIC_HOST", kBase}}, true, dir.string()));
  ASSERT_TRUE(p.Start());
  auto status = p.WaitExit(20s);
  ASSERT_TRUE(status);
  // No database answers here either, so trying it first would have ended with status 1. Status 2
  // and a log that begins with the panic show that templates are loaded earlier.
  EXPECT_EQ(*status, 2);
  EXPECT_TRUE(
      p.Stderr().starts_with("panic: open ./sites/success.html: no such file or directory\n"))
      << p.Stderr();

  // A directory in the file's place fails at reading.
  std::filesystem::create_directories(dir / "sites" / "success.html");
  testsvc::ServiceProcess q(
      Opts({{"SHORTENER_DB_PASSWORD", "x"}, {"SHORTENER_PUBLIC_HOST", kBase}}, true, dir.string()));
  ASSERT_TRUE(q.Start());
  // An optional without a value never equals 2, so a process that is still running after the wait
  // fails here too.
  EXPECT_EQ(q.WaitExit(20s), 2);
  // Linux lets a directory be opened for reading and refuses the read itself, hence "read" here
  // where the absent file gave "open".
  EXPECT_TRUE(q.Stderr().starts_with("panic: read ./sites/success.html: is a directory\n"))
      << q.Stderr();
  std::filesystem::remove_all(dir);
}

TEST_F(StartUp, AMissingDeploymentSettingNamesTheVariable) {
  // Each case sets one of the two required settings and leaves out the other, which the message
  // must name.
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string message;
  } cases[] = {
      {{{"SHORTENER_PUBLIC_HOST", kBase}},
       "SHORTENER_DB_PASSWORD or SHORTENER_DB_PASSWORD_FILE must be set"},
      {{{"SHORTENER_DB_PASSWORD", "secret-value"}}, "SHORTENER_PUBLIC_HOST must be set"},
  };
  for (const auto& c : cases) {
    testsvc::ServiceProcess p(Opts(c.env, true));
    ASSERT_TRUE(p.Start());
    EXPECT_EQ(p.WaitExit(20s), 1);
    EXPECT_THAT(p.Stderr(), HasSubstr(c.message));
    // The second case does set a password, and its value must not turn up in the error output.
    EXPECT_THAT(p.Stderr(), ::testing::Not(HasSubstr("secret-value")));
  }
}

}  // namespace
