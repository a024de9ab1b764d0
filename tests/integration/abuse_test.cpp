// The abuse defence on the real binary and the real database: the per-client limit on creating
// links (several connections, a second loopback address as another client, X-Forwarded-For
// from trusted and untrusted peers), the link policy and the blocklist on both front ends, a
// blocklist edited while the service runs, and takedowns, through the redirect and through the
// operator calls run in process against the real database.
// Needs the private database that scripts/test starts and $SHORTENER_BINARY; the service always
// listens on port 5252, so these tests run inside scripts/test's network namespace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "abuse/takedown_api.h"
#include "abuse/takedown_store.h"
#include "store/create.h"
#include "support/raw_http.h"
#include "support/recorder.h"
#include "support/run_sync.h"
#include "support/service_calls.h"
#include "support/service_process.h"
#include "support/test_db.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::Answer;
using testing_support::Get;
using testing_support::Post;
using testing_support::PostForm;
using testing_support::RawHttp;
using testing_support::UniqueLink;
using namespace std::chrono_literals;

constexpr std::uint16_t kPort = 5252;
// Start passes this as the public host and TokenOf cuts it off again, while several tests spell
// "sho.rt" out in their patterns and expected texts, so they all change together.
constexpr const char* kBase = "sho.rt";

// One request on a connection of its own, from `source` (a loopback address).
std::optional<Answer> From(std::string_view source, std::string_view request, bool head = false) {
  RawHttp client(kPort, "127.0.0.1", std::string(source));
  if (!client.Connected() || !client.Send(request)) return std::nullopt;
  // `head` goes to the reader and the parser alike: an answer to HEAD may announce a
  // Content-Length with no body after it, and waiting for those bytes would use up the 10 s.
  auto bytes = client.ReadAnswer(head, 10s);
  if (!bytes) return std::nullopt;
  return testing_support::ParseAnswer(*bytes, head);
}

std::string WithHeader(std::string request, std::string_view header) {
  // The header goes in right after the request line, ahead of the existing headers. The request
  // must already contain a CRLF, since the position found is not checked.
  request.insert(request.find("\r\n") + 2, std::string(header) + "\r\n");
  return request;
}

std::string TokenOf(const std::string& short_link) {
  // Skips the host and the slash: for "sho.rt/AbCd" that is 6 + 1 characters, leaving "AbCd". A
  // text shorter than 7 characters makes substr throw, so a result of Shorten that may be "" has
  // to be checked first.
  return short_link.substr(std::string(kBase).size() + 1);
}

// A running service with the given optional settings.
class Abuse : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = testdb::Find();
    if (!db || testsvc::BinaryPath().empty()) {
      // Skipping returns from SetUp and the test body does not run, but TearDown still does, which
      // is why it has to cope with an empty dir_.
      GTEST_SKIP() << "needs the private database and $SHORTENER_BINARY";
    }
    db_ = *db;
    // Process id and test name keep the directories of parallel runs and of different tests apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("abuse-it-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // Only the path is set here. A test that hands it to the service calls WriteBlocklist before
    // Start, because a blocklist that can't be opened stops start-up.
    blocklist_ = (dir_ / "blocklist").string();
  }
  void TearDown() override {
    // The process goes before the directory, as a running service keeps looking at the blocklist
    // file in it.
    process_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Called by the test rather than by SetUp, since the settings differ from test to test and a
  // blocklist has to be on disk first. It returns void because ASSERT_TRUE needs that, and a
  // failed assertion leaves this helper, not the test that called it.
  void Start(std::vector<std::pair<std::string, std::string>> extra) {
    testsvc::Options o;
    o.env = {{"SHORTENER_DB_PASSWORD_FILE", std::getenv("SHORTENER_DB_PASSWORD_FILE")},
             {"SHORTENER_PUBLIC_HOST", kBase}};
    for (auto& e : extra) o.env.push_back(std::move(e));
    process_.emplace(o);
    ASSERT_TRUE(process_->Start() && process_->WaitListening(kPort, 20s)) << process_->Stderr();
  }

  void WriteBlocklist(std::string_view text) {
    // Written beside and renamed into place, as a deploy tool would.
    std::string next = blocklist_ + ".next";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the rename makes the file visible.
    std::ofstream(next, std::ios::trunc) << text;
    // A rename within one directory replaces the old file in one step, so the service reads either
    // the whole old list or the whole new one.
    std::filesystem::rename(next, blocklist_);
  }

  // The short link for `link` through the API from 127.0.0.1, or "" when refused.
  std::string Shorten(std::string_view link) {
    auto a = From("127.0.0.1", Post("/api/shorten", link));
    if (!a || a->status != 200) return "";
    return a->body;
  }

  // Polls `done` for up to 15 s (the blocklist is looked at every 2 s).
  static bool Eventually(const std::function<bool()>& done) {
    // The pause sits in the loop's step, so the first try comes at once. `done` may run many times
    // and must bear repeating; the callers' lambdas send a new request or read the log afresh on
    // each call.
    for (auto deadline = std::chrono::steady_clock::now() + 15s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
      if (done()) return true;
    }
    // One last try after the deadline, for a condition that came true during the final pause.
    return done();
  }

  int Status(std::string_view source, const std::string& request) {
    auto a = From(source, request);
    // -1 is no HTTP status, so a missing answer fails the comparison and shows up as such in the
    // message.
    return a ? a->status : -1;
  }

  testdb::TestDb db_;
  std::filesystem::path dir_;
  std::string blocklist_;
  std::optional<testsvc::ServiceProcess> process_;
};

TEST_F(Abuse, ABurstFromOneClientGetsExactlyItsAllowanceThen429) {
  // 5/min is a burst of five and then one more every 60 / 5 = 12 s. The eight requests below must
  // finish before that first refill for the count to be exactly 5: requests 1 to 5 pass and 6 to 8
  // are refused.
  Start({{"SHORTENER_SHORTEN_LIMIT", "5/min"}});
  std::string made;
  int ok = 0;
  std::optional<Answer> limited;
  // Eight links, each on a connection of its own (one client, many source ports).
  for (int i = 0; i < 8; ++i) {
    auto a = From("127.0.0.1", Post("/api/shorten", UniqueLink("burst")));
    ASSERT_TRUE(a);
    if (a->status == 200) {
      ++ok;
      made = a->body;
    } else if (!limited) {
      // Keeps the first refusal, whose header and body are compared with each other below.
      limited = a;
    }
  }
  EXPECT_EQ(ok, 5);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 429);
  // atoi gives 0 for an empty or non-numeric header, so the lower bound of 1 catches those as
  // well.
  int retry = std::atoi(limited->Header("Retry-After").c_str());
  EXPECT_GE(retry, 1);
  EXPECT_LE(retry, 12);  // one token per 12 s
  EXPECT_EQ(limited->body,
            "Too many links created; try again in " + limited->Header("Retry-After") + " s");

  // The form is the same client's; its page says when to retry and keeps the text.
  auto form = From("127.0.0.1", PostForm("https://example.com/kept"));
  ASSERT_TRUE(form);
  EXPECT_EQ(form->status, 429);
  EXPECT_FALSE(form->Header("Retry-After").empty());
  EXPECT_THAT(form->body, HasSubstr("Please wait " + form->Header("Retry-After") + " s"));
  EXPECT_THAT(form->body, HasSubstr("value=\"https://example.com/kept\""));

  // Another client is not affected; reading and redirects are never limited.
  EXPECT_EQ(Status("127.0.0.2", Post("/api/shorten", UniqueLink("other"))), 200);
  EXPECT_EQ(Status("127.0.0.1", Get("/")), 200);
  EXPECT_EQ(Status("127.0.0.1", Get("/" + TokenOf(made))), 303);
  EXPECT_EQ(Status("127.0.0.1", Get("/api/unshorten/" + TokenOf(made))), 200);
}

TEST_F(Abuse, ForwardedForCountsOnlyFromATrustedPeer) {
  Start({{"SHORTENER_SHORTEN_LIMIT", "2/min"}, {"SHORTENER_TRUSTED_PROXIES", "127.0.0.2/32"}});
  auto shorten = [](std::string_view xff) {
    return WithHeader(Post("/api/shorten", UniqueLink("xff")),
                      "X-Forwarded-For: " + std::string(xff));
  };
  // From an untrusted peer the header is ignored: every claimed client is the peer.
  EXPECT_EQ(Status("127.0.0.1", shorten("198.51.100.1")), 200);
  EXPECT_EQ(Status("127.0.0.1", shorten("198.51.100.2")), 200);
  EXPECT_EQ(Status("127.0.0.1", shorten("198.51.100.3")), 429);
  // Through the trusted proxy, each forwarded client has its own allowance, and the proxy's
  // own address is not the one counted.
  EXPECT_EQ(Status("127.0.0.2", shorten("198.51.100.1")), 200);
  // The untrusted peer claimed this same address once above. That both requests pass here shows
  // the claim used up nothing of its allowance.
  EXPECT_EQ(Status("127.0.0.2", shorten("198.51.100.1")), 200);
  EXPECT_EQ(Status("127.0.0.2", shorten("198.51.100.1")), 429);
  // A forged entry on the left does not give a fresh allowance: the right-most untrusted one
  // counts.
  EXPECT_EQ(Status("127.0.0.2", shorten("203.0.113.99, 198.51.100.1")), 429);
  // The right-most address is new and has a full allowance, although the one to its left has used
  // its own up.
  EXPECT_EQ(Status("127.0.0.2", shorten("198.51.100.1, 198.51.100.4")), 200);
}

TEST_F(Abuse, ThePolicyAndTheBlocklistAnswerOnBothFrontEnds) {
  // Three kinds of entry: a bare domain, which covers its subdomains too; a URL, which blocks what
  // lies under its path but leaves the rest of the host, such as /good/, alone; and a shortener,
  // which is refused with a reason of its own.
  WriteBlocklist("evil.example\nhttps://mixed.example/bad/\nshortener: bit.ly\n");
  Start({{"SHORTENER_LINK_POLICY", "web"}, {"SHORTENER_BLOCKLIST_FILE", blocklist_}});
  // Goes into the two links that are accepted, so each run stores new ones. The refused links can
  // stay fixed, as they are expected to leave no short link behind.
  std::string unique = std::to_string(getpid()) + "-" + std::to_string(time(nullptr));
  // `reason` is compared word for word, so each row also fixes which rule answers. The rows with
  // capitals or a port, such as SHO.RT and deep.sub.EVIL.example:8443, show that neither hides a
  // host from its rule.
  struct Case {
    std::string link;
    std::string reason;  // "" when allowed, "invalid" for the parser's refusal
  } cases[] = {
      {"https://example.com/policy/" + unique, ""},
      {"http://mixed.example/good/" + unique, ""},
      {"/docs/guide", "only http and https links"},
      {"ftp://example.com/file", "only http and https links"},
      {"http:opaque", "no host"},
      {"https://example.com/a b", "blanks or control characters"},
      {"https://SHO.RT/AbCd", "a link to this service"},
      {"http://sho.rt:5252/AbCd", "a link to this service"},
      {"https://bit.ly/AbCd", "a link to another link shortener"},
      {"https://evil.example/x", "blocked"},
      {"https://deep.sub.EVIL.example:8443/", "blocked"},
      {"https://mixed.example/bad/thing", "blocked"},
      {"not a link", "invalid"},
  };
  for (const Case& c : cases) {
    auto api = From("127.0.0.1", Post("/api/shorten", c.link));
    auto form = From("127.0.0.1", PostForm(c.link));
    ASSERT_TRUE(api && form) << c.link;
    if (c.reason.empty()) {
      EXPECT_EQ(api->status, 200) << c.link;
      EXPECT_TRUE(std::regex_match(api->body, std::regex(R"(sho\.rt/[0-9A-Za-z-]{4})")))
          << api->body;
      EXPECT_EQ(form->status, 200) << c.link;
      // The form posts the link second and must show the short link that the API has just made, so
      // both front ends lead to the same token.
      EXPECT_THAT(form->body, HasSubstr(api->body)) << c.link;
    } else if (c.reason == "invalid") {
      EXPECT_EQ(api->status, 400);
      EXPECT_EQ(api->body, "Invalid URL");
      // The form answers 200 for text that is no link but 400 for a link the policy refuses. The
      // API answers 400 to both and tells them apart by the body.
      EXPECT_EQ(form->status, 200);
      EXPECT_THAT(form->body, HasSubstr("doesn't look like a link"));
    } else {
      EXPECT_EQ(api->status, 400) << c.link;
      EXPECT_EQ(api->body, "Link not allowed: " + c.reason) << c.link;
      EXPECT_EQ(form->status, 400) << c.link;
      EXPECT_THAT(form->body, HasSubstr("can't be shortened here: " + c.reason + "."));
      EXPECT_THAT(form->body, Not(HasSubstr("doesn't look like a link")));
    }
  }
  EXPECT_THAT(process_->Stderr(), HasSubstr("link not allowed (blocked): https://evil.example/x"));
}

// Spellings of listed hosts and prefixes that browsers read as the listed ones: other IPv4
// notations, trailing ideographic and full-width stops, paths with dot segments and escapes.
// Each is refused when created, and a link stored before its entry was listed (a row written
// straight to the table) answers 410 through its redirect and through the API.
TEST_F(Abuse, OtherSpellingsOfListedLinksAreRefusedAndTheirStoredLinksGone) {
  WriteBlocklist("192.0.2.7\nevil.example\nhttps://ok.example/phish/\nshortener: bit.ly\n");
  Start({{"SHORTENER_LINK_POLICY", "web"}, {"SHORTENER_BLOCKLIST_FILE", blocklist_}});
  struct Case {
    std::string link, reason;
  } cases[] = {
      {"http://3221225991/", "blocked"},
      {"http://0300.0.2.7/", "blocked"},
      {"http://0xc0.0.2.7/", "blocked"},
      {"http://0xc0000207/", "blocked"},
      {"http://192.0.519/", "blocked"},
      {"http://192.000.002.007/", "blocked"},
      {"http://evil.example\u3002/", "blocked"},
      {"http://evil.example\uff0e/", "blocked"},
      {"http://evil.example\uff61/", "blocked"},
      {"http://192.0.2.7\u3002/", "blocked"},
      {"https://ok.example\u3002/phish/a", "blocked"},
      {"https://ok.example/x/../phish/a", "blocked"},
      {"https://ok.example/./phish/a", "blocked"},
      {"https://ok.example/%2e/phish/a", "blocked"},
      {"https://ok.example/%70hish/a", "blocked"},
      {"https://sho.rt\u3002/AbCd", "a link to this service"},
      {"https://bit.ly\u3002/AbCd", "a link to another link shortener"},
  };
  int n = 0;
  for (const Case& c : cases) {
    auto api = From("127.0.0.1", Post("/api/shorten", c.link));
    auto form = From("127.0.0.1", PostForm(c.link));
    ASSERT_TRUE(api && form) << c.link;
    EXPECT_EQ(api->status, 400) << c.link;
    EXPECT_EQ(api->body, "Link not allowed: " + c.reason) << c.link;
    EXPECT_EQ(form->status, 400) << c.link;
    if (c.reason != "blocked") continue;
    // Stored before the entry was listed: the bytes as submitted, under a token of its own
    // ("~" is never drawn).
    std::string token = "~e" + std::to_string(10 + n++);
    std::string hex;
    for (unsigned char b : c.link) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      hex += {kHex[b >> 4], kHex[b & 15]};
    }
    ASSERT_TRUE(testdb::RootSql(
        db_, "INSERT INTO redirects (oldLink, newLink) VALUES (X'" + hex + "', '" + token + "');"));
    auto gone = From("127.0.0.1", Get("/" + token));
    ASSERT_TRUE(gone) << c.link;
    EXPECT_EQ(gone->status, 410) << c.link;
    EXPECT_FALSE(gone->Has("Location")) << c.link;
    EXPECT_EQ(Status("127.0.0.1", Get("/api/unshorten/" + token)), 410) << c.link;
  }
  // What only resembles a listed link is neither refused nor gone, and redirects to the link as
  // it was stored.
  for (std::string link : {"https://ok.example/phishing/" + std::to_string(getpid()),
                           "http://192.0.2.8/" + std::to_string(getpid())}) {
    std::string short_link = Shorten(link);
    ASSERT_FALSE(short_link.empty()) << link;
    auto a = From("127.0.0.1", Get("/" + TokenOf(short_link)));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 303);
    EXPECT_EQ(a->Header("Location"), link);
  }
}

// With the web policy, the service's own addresses on the ports it listens on are this service,
// however they are written; loopback addresses on other ports are not.
TEST_F(Abuse, LinksToTheServiceByAddressAreLoops) {
  Start({{"SHORTENER_LINK_POLICY", "web"}, {"SHORTENER_ADMIN_LISTEN", "127.0.0.1:5253"}});
  std::string unique = std::to_string(getpid());
  struct Case {
    std::string link;
    bool loop;
  } cases[] = {
      {"http://127.0.0.1:5252/AbCd", true},
      {"http://localhost:5252/AbCd", true},
      {"http://[::1]:5252/AbCd", true},
      {"http://127.0.0.2:5252/AbCd", true},
      {"http://LOCALHOST.:5252/AbCd", true},
      {"http://2130706433:5252/AbCd", true},
      {"http://0.0.0.0:5252/AbCd", true},
      {"http://localhost:5253/metrics", true},  // the operator listener
      {"http://localhost:3000/" + unique, false},
      {"http://127.0.0.1/" + unique, false},
  };
  for (const Case& c : cases) {
    auto a = From("127.0.0.1", Post("/api/shorten", c.link));
    ASSERT_TRUE(a) << c.link;
    if (c.loop) {
      EXPECT_EQ(a->status, 400) << c.link;
      EXPECT_EQ(a->body, "Link not allowed: a link to this service") << c.link;
    } else {
      EXPECT_EQ(a->status, 200) << c.link;
    }
  }
}

TEST_F(Abuse, ABlocklistEditTakesEffectWithoutARestart) {
  WriteBlocklist("# nothing yet\n");
  Start({{"SHORTENER_BLOCKLIST_FILE", blocklist_}});
  std::string domain = "later-" + std::to_string(getpid()) + ".example";
  // The link uses a subdomain while the entry written later names the parent domain, so the 410
  // also depends on subdomain matching.
  std::string link = "https://www." + domain + "/page";
  std::string short_link = Shorten(link);
  ASSERT_FALSE(short_link.empty());
  std::string token = TokenOf(short_link);
  EXPECT_EQ(Status("127.0.0.1", Get("/" + token)), 303);

  WriteBlocklist(domain + "\n");
  ASSERT_TRUE(Eventually([&] { return Status("127.0.0.1", Get("/" + token)) == 410; }))
      << process_->Stderr();
  auto gone = From("127.0.0.1", Get("/" + token));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(gone->body, HasSubstr("sho.rt/" + token));
  EXPECT_THAT(gone->body, Not(HasSubstr(domain)));  // no link to the target
  auto api = From("127.0.0.1", Get("/api/unshorten/" + token));
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 410);
  EXPECT_EQ(api->body, "410 gone");
  // The same entry refuses new links to the domain, besides disabling the redirects already
  // stored.
  EXPECT_EQ(Shorten("https://" + domain + "/new"), "");

  // A broken file is reported and the list in force stays.
  WriteBlocklist(domain + "\nthis is not an entry\n");
  // The answers can't show that the broken file was read, since the token gives 410 before and
  // after, so the wait is on the log. One bad line rejects the whole file, and the 1 entry kept is
  // the domain from the previous list.
  ASSERT_TRUE(Eventually([&] {
    return process_->Stderr().find("keeping the previous 1 entries") != std::string::npos;
  })) << process_->Stderr();
  EXPECT_EQ(Status("127.0.0.1", Get("/" + token)), 410);

  // Taken off the list, the short link redirects again.
  WriteBlocklist("# cleared\n");
  // A file with comments alone is valid and empties the list, unlike the broken one before it.
  ASSERT_TRUE(Eventually([&] { return Status("127.0.0.1", Get("/" + token)) == 303; }));
}

TEST_F(Abuse, ATakenDownTokenAnswers410AndStaysStored) {
  Start({{"SHORTENER_TAKEDOWNS", "on"}});
  std::string link = UniqueLink("takedown");
  std::string short_link = Shorten(link);
  ASSERT_FALSE(short_link.empty());
  std::string token = TokenOf(short_link);
  EXPECT_EQ(Status("127.0.0.1", Get("/" + token)), 303);

  // The row is inserted behind the service's back, after it has already served this redirect, so
  // the 410 below requires it to see the change without being told. The angle brackets in the
  // reason are there for the escaping check.
  ASSERT_TRUE(testdb::RootSql(db_, "INSERT INTO takedowns (token, reason, created_at) VALUES ('" +
                                       token + "', 'Phishing <reported>', UTC_TIMESTAMP(6));"));
  auto gone = From("127.0.0.1", Get("/" + token));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 410);
  EXPECT_THAT(gone->body, HasSubstr("Reason: Phishing &lt;reported&gt;"));
  EXPECT_THAT(gone->body, Not(HasSubstr(link)));
  EXPECT_FALSE(gone->Has("Location"));
  // The last argument tells the reader to expect no body after the headers.
  auto head = From("127.0.0.1", Get("/" + token, "HEAD"), true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 410);
  auto api = From("127.0.0.1", Get("/api/unshorten/" + token));
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 410);
  EXPECT_EQ(api->body, "410 gone");
  // Shortening the same link again gives the same (disabled) token: it is still stored.
  EXPECT_EQ(Shorten(link), short_link);
  auto rows =
      testdb::RootSql(db_, "SELECT COUNT(*) FROM redirects WHERE newLink = '" + token + "';");
  ASSERT_TRUE(rows);
  EXPECT_EQ(std::atoi(rows->c_str()), 1);
  // Unknown tokens still answer 404.
  EXPECT_EQ(Status("127.0.0.1", Get("/-~-~")), 404);

  ASSERT_TRUE(testdb::RootSql(db_, "DELETE FROM takedowns WHERE token = '" + token + "';"));
  EXPECT_EQ(Status("127.0.0.1", Get("/" + token)), 303);
}

// The link page and the QR codes (SHORTENER_LINK_PAGE) of a short link that is gone answer
// exactly as "/{token}" does: the takedown's notice, the blocked target's refusal, never the
// long link or a code for it; a short link that is not gone shows as always. With and without
// the redirect cache, whose entries are checked against the blocklist too.
TEST_F(Abuse, TheLinkPageAndQrCodesOfAGoneShortLinkAnswerAsItsRedirect) {
  const std::pair<const char*, std::vector<std::pair<std::string, std::string>>> runs[] = {
      {"without cache", {}},
      {"with cache", {{"SHORTENER_CACHE_ENTRIES", "100"}, {"SHORTENER_CACHE_SECONDS", "3600"}}},
  };
  int n = 0;
  for (const auto& [run, extra] : runs) {
    SCOPED_TRACE(run);
    WriteBlocklist("# nothing yet\n");
    auto env = extra;
    env.insert(env.end(), {{"SHORTENER_LINK_PAGE", "on"},
                           {"SHORTENER_TAKEDOWNS", "on"},
                           {"SHORTENER_BLOCKLIST_FILE", blocklist_}});
    Start(env);
    const std::string blocked_domain =
        "page-" + std::to_string(getpid()) + "-" + std::to_string(n++) + ".example";
    struct Case {
      const char* name;
      std::string link;
      int status;  // of "/{token}"
      std::string token = {};
    } cases[] = {
        {"taken down", UniqueLink("page-takedown"), 410},
        {"blocked", "https://www." + blocked_domain + "/page", 410},
        {"neither", UniqueLink("page-normal"), 303},
    };
    for (Case& c : cases) {
      std::string short_link = Shorten(c.link);
      ASSERT_FALSE(short_link.empty()) << c.name;
      c.token = TokenOf(short_link);
    }
    // Followed once, so that the cache, when on, holds them. Not the one taken down: its
    // takedown is written straight to the table, which leaves a cached entry alone.
    for (const Case& c : {cases[1], cases[2]}) {
      EXPECT_EQ(Status("127.0.0.1", Get("/" + c.token)), 303) << c.name;
    }
    ASSERT_TRUE(testdb::RootSql(db_, "INSERT INTO takedowns (token, reason, created_at) VALUES ('" +
                                         cases[0].token + "', 'Malware', UTC_TIMESTAMP(6));"));
    WriteBlocklist(blocked_domain + "\n");
    ASSERT_TRUE(Eventually([&] { return Status("127.0.0.1", Get("/" + cases[1].token)) == 410; }))
        << process_->Stderr();

    for (const Case& c : cases) {
      auto plain = From("127.0.0.1", Get("/" + c.token));
      ASSERT_TRUE(plain) << c.name;
      EXPECT_EQ(plain->status, c.status) << c.name;
      const std::pair<const char*, const char*> routes[] = {
          {"+", "text/html; charset=utf-8"}, {".svg", "image/svg+xml"}, {".png", "image/png"}};
      for (const auto& [suffix, type] : routes) {
        std::string what = std::string(c.name) + " " + suffix;
        auto a = From("127.0.0.1", Get("/" + c.token + suffix));
        ASSERT_TRUE(a) << what;
        if (c.status == 410) {
          EXPECT_EQ(a->status, 410) << what;
          EXPECT_EQ(a->body, plain->body) << what;
          EXPECT_EQ(a->Header("Content-Type"), plain->Header("Content-Type")) << what;
          EXPECT_EQ(a->Header("Cache-Control"), "no-store") << what;
          EXPECT_FALSE(a->Has("Etag")) << what;
          EXPECT_THAT(a->body, Not(HasSubstr(c.link))) << what;
        } else {
          EXPECT_EQ(a->status, 200) << what;
          EXPECT_EQ(a->Header("Content-Type"), type) << what;
        }
      }
    }
    auto notice = From("127.0.0.1", Get("/" + cases[0].token + "+"));
    ASSERT_TRUE(notice);
    EXPECT_THAT(notice->body, HasSubstr("Malware"));
    auto page = From("127.0.0.1", Get("/" + cases[2].token + "+"));
    ASSERT_TRUE(page);
    EXPECT_THAT(page->body, HasSubstr(cases[2].link));
    process_.reset();
  }
}

TEST_F(Abuse, TakedownsNeedTheirMigration) {
  // The row of migration 0002 taken away for the duration of the test.
  auto row = testdb::RootSql(
      db_,
      "SELECT CONCAT_WS(',', version, QUOTE(name), QUOTE(applied_at), QUOTE(checksum)) "
      "FROM schema_migrations WHERE version = 2;");
  ASSERT_TRUE(row && !row->empty()) << "migration 0002 is not applied to the test database";
  // Cuts the output at its first newline, leaving just the value list.
  std::string values = row->substr(0, row->find('\n'));
  ASSERT_TRUE(testdb::RootSql(db_, "DELETE FROM schema_migrations WHERE version = 2;"));
  // Start would wait for the port, but here the service is expected to exit, so the process is set
  // up by hand.
  testsvc::Options o;
  o.env = {{"SHORTENER_DB_PASSWORD_FILE", std::getenv("SHORTENER_DB_PASSWORD_FILE")},
           {"SHORTENER_PUBLIC_HOST", kBase},
           {"SHORTENER_TAKEDOWNS", "on"}};
  testsvc::ServiceProcess p(o);
  ASSERT_TRUE(p.Start());
  auto status = p.WaitExit(20s);
  std::string err = p.Stderr();
  // Put back before the exit status is asserted: a failing ASSERT returns at once and would leave
  // the database shared with other tests without its migration record.
  testdb::RootSql(db_,
                  "INSERT INTO schema_migrations (version, name, applied_at, checksum) "
                  "VALUES (" +
                      values + ");");
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_THAT(err, HasSubstr("SHORTENER_TAKEDOWNS needs schema migration 0002_takedowns: run "
                             "scripts/db migrate\n"));
}

TEST_F(Abuse, BadSettingsStopStartUpWithOneLine) {
  struct Case {
    std::string var, value, line;
  } cases[] = {
      {"SHORTENER_SHORTEN_LIMIT", "20/week",
       R"(SHORTENER_SHORTEN_LIMIT: "20/week": the unit is not s, min or h)"},
      {"SHORTENER_TRUSTED_PROXIES", "10.0.0.0/40",
       R"(SHORTENER_TRUSTED_PROXIES: "10.0.0.0/40": the prefix length is beyond 32)"},
      {"SHORTENER_LINK_POLICY", "on", R"(SHORTENER_LINK_POLICY: "on" is neither web nor off)"},
      {"SHORTENER_BLOCKLIST_FILE", "/nonexistent/blocklist",
       "SHORTENER_BLOCKLIST_FILE: open /nonexistent/blocklist: no such file or directory"},
  };
  for (const Case& c : cases) {
    testsvc::Options o;
    // The password can be anything, because each bad setting is expected to end start-up with its
    // own message and no word about the database.
    o.env = {{"SHORTENER_DB_PASSWORD", "x"}, {"SHORTENER_PUBLIC_HOST", kBase}, {c.var, c.value}};
    o.private_network = true;
    testsvc::ServiceProcess p(o);
    ASSERT_TRUE(p.Start());
    auto status = p.WaitExit(20s);
    ASSERT_TRUE(status) << c.var;
    EXPECT_EQ(*status, 1) << c.var;
    std::string err = p.Stderr();
    EXPECT_THAT(err, HasSubstr(c.line + "\n")) << c.var;
    // With the match above, this means the expected text ends the output and at most a prefix on
    // the same line comes before it.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

// The operator calls in process, on the real database.
class TakedownCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = testdb::Find();
    if (!db) GTEST_SKIP() << db.error();
    // The pool and the API are optionals because the configuration is known only once the database
    // is found. The API is built on the pool, so the pool comes first.
    pool_.emplace(db->Config());
    api_.emplace(*pool_, stats_);
    // Records the tokens the API reports as disabled. The view is copied into a string, so nothing
    // depends on how long the caller's text lives.
    api_->SetOnDisabled([this](std::string_view t) { dropped_.emplace_back(t); });
    api_->AddRoutes(router_);
  }
  void TearDown() override {
    // SetUp may have skipped before creating the pool.
    if (pool_) pool_->Close();
    io_.run();
  }

  template <typename T>
  T Await(asio::awaitable<T> op) {
    return testing_support::RunSync(io_, std::move(op));
  }

  std::string Shorten(const std::string& link) {
    const shortener::store::CreateRules none;
    shortener::store::CreateRequest request;
    request.link = link;
    auto made = Await(shortener::store::Create(*pool_, kBase, none, request));
    EXPECT_TRUE(made) << made.error().text;
    return made ? made->token : "";
  }

  testing_support::Recorder Call(std::string method, std::string path, std::string body = "") {
    http::Request req;
    req.method = std::move(method);
    req.path = std::move(path);
    http::StringBody b{std::move(body)};
    req.body = &b;
    testing_support::Recorder rec;
    // The coroutine works on the local request, body and recorder by reference; they stay valid
    // because run() finishes it before this function returns. `detached` discards an exception, so
    // a handler that throws would show only in what the recorder holds.
    asio::co_spawn(io_, router_.Serve(req, rec), asio::detached);
    io_.restart();
    io_.run();
    return rec;
  }

  shortener::abuse::Resolved Resolve(const std::string& token) {
    // Reads the link's state from the database instead of relying on the reply to the operator
    // call. A failed lookup is reported and then gives an empty result, so the test goes on.
    auto r = Await(shortener::abuse::LookUpChecked(*pool_, token));
    EXPECT_TRUE(r);
    return r.value_or(shortener::abuse::Resolved{});
  }

  // Members are destroyed from the bottom up, so the order matters: the API goes before the
  // statistics and the pool it was given, and io_ goes last.
  asio::io_context io_;
  std::optional<mysql::Pool> pool_;
  shortener::abuse::Stats stats_;
  std::optional<shortener::abuse::TakedownApi> api_;
  http::Router router_;
  std::vector<std::string> dropped_;
};

TEST_F(TakedownCalls, DisableListAndEnableOneToken) {
  std::string link = UniqueLink("calls");
  std::string token = Shorten(link);
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(Resolve(token).link, link);

  // The trailing newline of the body is not part of the reason, as the stored text below shows.
  auto r = Call("POST", "/takedowns/" + token, "malware download\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, token + " disabled\n");
  EXPECT_EQ(dropped_, std::vector<std::string>{token});
  auto resolved = Resolve(token);
  EXPECT_TRUE(resolved.disabled);
  EXPECT_EQ(resolved.reason, "malware download");

  // A second takedown replaces the reason.
  EXPECT_EQ(Call("POST", "/takedowns/" + token, "phishing, confirmed").status, 200);
  EXPECT_EQ(Resolve(token).reason, "phishing, confirmed");

  auto list = Call("GET", "/takedowns");
  EXPECT_EQ(list.status, 200);
  // Tab-separated columns: token, UTC time to the second, domain and reason. A takedown of a
  // single token has "-" for the domain, where the domain takedown in the next test has its name.
  EXPECT_TRUE(std::regex_search(
      list.body,
      std::regex(token + R"(\t\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\t-\tphishing, confirmed\n)")))
      << list.body;

  auto enabled = Call("DELETE", "/takedowns/" + token);
  EXPECT_EQ(enabled.status, 200);
  EXPECT_EQ(enabled.body, token + " enabled\n");
  EXPECT_FALSE(Resolve(token).disabled);
  EXPECT_EQ(Resolve(token).link, link);
  auto again = Call("DELETE", "/takedowns/" + token);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, token + " is not disabled\n");

  // A token nobody stored cannot be taken down.
  auto unknown = Call("POST", "/takedowns/-0-0", "x");
  EXPECT_EQ(unknown.status, 404);
  // Only calls that took effect are counted: the two takedowns of the token but not the unknown
  // one, and the first DELETE but not the repeated one.
  EXPECT_EQ(stats_.takedowns.load(), 2u);
  EXPECT_EQ(stats_.takedowns_lifted.load(), 1u);
}

TEST_F(TakedownCalls, ADomainTakedownDisablesEveryLinkToItAndItsSubdomains) {
  // Process id and time make the domain new for each run, so the number of links in the reply can
  // be compared exactly.
  std::string domain =
      "dom-" + std::to_string(getpid()) + "-" + std::to_string(time(nullptr)) + ".example";
  // Each row hides the host differently: plain, as a capitalised subdomain with a port, behind
  // user information, and with a trailing dot.
  std::vector<std::string> in = {
      Shorten("https://" + domain + "/a"),
      Shorten("https://WWW." + domain + ":8443/b?c"),
      Shorten("http://user:pw@deep.sub." + domain + "/"),
      Shorten("https://" + domain + "." + "/trailing-dot"),
  };
  // The domain's text occurs in each of these links without being its host or a parent of it: as
  // the end of a longer label, in the path, as the user name, and as the front part of another
  // domain.
  std::vector<std::string> out = {
      Shorten("https://not" + domain + "/a"),
      Shorten("https://example.com/" + domain),
      Shorten("https://" + domain + "@example.com/"),
      Shorten("https://" + domain + ".example.org/"),
  };
  // A link whose authority runs past the first bytes the scan reads.
  in.push_back(Shorten("https://" + std::string(600, 'u') + "@" + domain + "/long"));
  auto r = Call("POST", "/takedowns/domain/" + domain, "spam wave");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::to_string(in.size()) + " links to " + domain + " disabled\n");
  for (const std::string& t : in) {
    EXPECT_TRUE(Resolve(t).disabled) << t;
    EXPECT_EQ(Resolve(t).reason, "spam wave");
  }
  for (const std::string& t : out) EXPECT_FALSE(Resolve(t).disabled) << t;
  // Both lists are sorted because the order in which a domain takedown visits its links is not
  // part of what is tested. Equality also rules out tokens reported twice.
  std::vector<std::string> sorted_in = in, sorted_dropped = dropped_;
  std::sort(sorted_in.begin(), sorted_in.end());
  std::sort(sorted_dropped.begin(), sorted_dropped.end());
  EXPECT_EQ(sorted_dropped, sorted_in);

  auto list = Call("GET", "/takedowns");
  EXPECT_THAT(list.body, HasSubstr("\t" + domain + "\tspam wave\n"));
  // Running it again changes nothing and counts the same links.
  EXPECT_EQ(Call("POST", "/takedowns/domain/" + domain, "again").body,
            std::to_string(in.size()) + " links to " + domain + " disabled\n");
  // A repeated domain takedown keeps the first reason, whereas repeating one for a single token
  // replaces it.
  EXPECT_EQ(Resolve(in[0]).reason, "spam wave");
}

}  // namespace
