// Shortening against a scripted MySQL server, through both front ends: which statements run
// for each answer of the database, and what the API and the form answer for it. The faults a
// real server will not produce on demand (a token taken at the insert, a lock wait time-out,
// a dropped connection) are scripted here; tests/integration covers the real server.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <mutex>
#include <regex>

#include "api/api.h"
#include "pages/pages.h"
#include "store/create.h"
#include "support/fake_mysql.h"
#include "support/recorder.h"
#include "support/test_db.h"

namespace shortener {
namespace {

using Reply = fake::FakeConn::Reply;
using testing_support::Recorder;

// Counts the statements of one run by kind and answers them as the case says.
struct Script {
  std::function<Reply(int n)> lookup = [](int) { return Reply{Reply::Kind::kNoRow}; };
  std::function<Reply(int n)> probe = [](int) { return Reply{Reply::Kind::kNoRow}; };
  std::function<Reply(int n)> insert = [](int) { return Reply{Reply::Kind::kOk}; };
};

struct Counts {
  std::atomic<int> lookups{0}, probes{0}, inserts{0};
};

Reply Answer(const Script& script, Counts& counts, std::string_view sql) {
  if (sql.starts_with("INSERT")) return script.insert(counts.inserts++);
  if (sql.find("where oldLink") != std::string_view::npos) return script.lookup(counts.lookups++);
  return script.probe(counts.probes++);
}

Reply Error(uint16_t code, std::string message) {
  return Reply{Reply::Kind::kError, {}, code, std::move(message)};
}

struct Outcome {
  Recorder api, form;
  int lookups = 0, probes = 0, inserts = 0;
};

constexpr std::string_view kLink = "https://example.com/a/long/link";

// Runs one API request and one form submission of kLink against a fresh fake server (or, with
// no script, against a port where nothing listens).
Outcome ShortenTwice(const std::optional<Script>& script) {
  Counts counts;
  std::optional<fake::FakeServer> server;
  mysql::Config cfg;
  if (script) {
    server.emplace([&](fake::FakeConn& conn, int) {
      if (!conn.Accept()) return;
      conn.ServeStatements([&](std::string_view sql) { return Answer(*script, counts, sql); });
    });
    cfg = server->Config();
  } else {
    cfg.port = testdb::FreePort();
  }
  cfg.user = "u";
  cfg.password = "secret";

  auto index = html::Template::Parse("index.html", "{{if .Error}}refused{{else}}home{{end}}");
  auto success = html::Template::Parse("success.html", "{{.ShortLink}} for {{.LongLink}}");
  EXPECT_TRUE(index && success);
  pages::Templates templates{*index, *index, *success};

  Outcome out;
  asio::io_context io;
  mysql::Pool db(cfg);
  App app{db, "sho.rt"};
  pages::Site site{app, templates, "", ""};

  http::Request api_req;
  api_req.method = "POST";
  http::StringBody api_body{std::string(kLink)};
  api_req.body = &api_body;

  http::Request form_req;
  form_req.method = "POST";
  form_req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  http::StringBody form_body{"userLink=" + std::string(kLink)};
  form_req.body = &form_body;

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await api::ShortenApi(app, api_req, out.api);
        co_await pages::IndexHandler(site, form_req, out.form);
        db.Close();
      },
      asio::detached);
  io.run();
  server.reset();  // joins the script threads
  out.lookups = counts.lookups;
  out.probes = counts.probes;
  out.inserts = counts.inserts;
  return out;
}

void ExpectShortLink(const Recorder& api, const Recorder& form) {
  EXPECT_EQ(api.status, 200);
  EXPECT_TRUE(std::regex_match(api.body, std::regex(R"(sho\.rt/[0-9A-Za-z-]{4})"))) << api.body;
  EXPECT_EQ(form.status, 200);
  EXPECT_TRUE(form.body.ends_with(" for " + std::string(kLink))) << form.body;
}

TEST(Shorten, AStoredLinkKeepsItsTokenWithoutDrawing) {
  Script s;
  s.lookup = [](int) { return Reply{Reply::Kind::kRow, "AbCd"}; };
  Outcome o = ShortenTwice(s);
  EXPECT_EQ(o.api.status, 200);
  EXPECT_EQ(o.api.body, "sho.rt/AbCd");
  EXPECT_EQ(o.form.body, "sho.rt/AbCd for " + std::string(kLink));
  EXPECT_EQ(o.probes, 0);
  EXPECT_EQ(o.inserts, 0);
}

TEST(Shorten, TakenTokensAreDrawnAgain) {
  // Taken at the probe twice for each request, then taken at the insert once (a racing
  // request stored it between the probe and the insert).
  Script s;
  s.probe = [](int n) {
    return n % 3 < 2 ? Reply{Reply::Kind::kRow, "xxxx"} : Reply{Reply::Kind::kNoRow};
  };
  s.insert = [](int n) {
    return n % 2 == 0 ? Error(1062, "Duplicate entry 'xxxx' for key 'newLink'")
                      : Reply{Reply::Kind::kOk};
  };
  Outcome o = ShortenTwice(s);
  ExpectShortLink(o.api, o.form);
  EXPECT_EQ(o.inserts, 4);
}

TEST(Shorten, GivesUpAfterTheDrawBound) {
  Script s;
  s.probe = [](int) { return Reply{Reply::Kind::kRow, "xxxx"}; };
  Outcome o = ShortenTwice(s);
  EXPECT_EQ(o.api.status, 500);
  EXPECT_EQ(o.api.body, "Internal Server Error");
  EXPECT_EQ(o.form.status, 500);
  EXPECT_EQ(o.probes, 2 * store::kMaxDraws);
  EXPECT_EQ(o.inserts, 0);
}

TEST(Shorten, EachDatabaseFaultHasItsAnswer) {
  struct Case {
    const char* name;
    std::optional<Script> script;
    int api_status;
    std::string api_body;
    int form_status;
    std::string form_body;
    int inserts;  // for both requests together
  };
  auto with = [](auto set) {
    Script s;
    set(s);
    return std::optional<Script>(s);
  };
  const Reply drop{Reply::Kind::kDrop};
  Case cases[] = {
      {"a refused row (a trigger)",
       with([](Script& s) { s.insert = [](int) { return Error(1644, "no such links"); }; }), 400,
       "Bad request", 400, "refused", 2},
      {"a duplicate on another key", with([](Script& s) {
         s.insert = [](int) { return Error(1062, "Duplicate entry 'x' for key 'other'"); };
       }),
       400, "Bad request", 400, "refused", 2},
      {"a lock wait time-out at the insert", with([](Script& s) {
         s.insert = [](int) { return Error(1205, "Lock wait timeout exceeded"); };
       }),
       503, "Service Unavailable", 503, "refused", 2},
      {"a failed lookup by long link",
       with([&](Script& s) { s.lookup = [&](int) { return drop; }; }), 503, "Service Unavailable",
       503, "refused", 0},
      {"a server error at the lookup",
       with([](Script& s) { s.lookup = [](int) { return Error(1927, "Connection was killed"); }; }),
       503, "Service Unavailable", 503, "refused", 0},
      {"a failed token probe", with([&](Script& s) { s.probe = [&](int) { return drop; }; }), 503,
       "Service Unavailable", 503, "refused", 0},
      {"no database at all", std::nullopt, 503, "Service Unavailable", 503, "refused", 0},
  };
  for (const auto& c : cases) {
    Outcome o = ShortenTwice(c.script);
    EXPECT_EQ(o.api.status, c.api_status) << c.name;
    EXPECT_EQ(o.api.body, c.api_body) << c.name;
    EXPECT_EQ(o.form.status, c.form_status) << c.name;
    EXPECT_EQ(o.form.body, c.form_body) << c.name;
    EXPECT_EQ(o.inserts, c.inserts) << c.name;
    if (c.api_status == 503) {
      EXPECT_EQ(o.api.headers.Value("Retry-After"), "1") << c.name;
      EXPECT_EQ(o.form.headers.Value("Retry-After"), "1") << c.name;
    }
  }
}

}  // namespace
}  // namespace shortener
