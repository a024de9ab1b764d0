// SHORTENER_TOKEN_LENGTH against the real database: the draw takes the configured length and
// counts each drawn token it found taken before it drew again, and the real binary hands out
// longer tokens that redirect while four-character tokens stored before keep redirecting; its
// metrics show how much of each length's space is in use.
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "store/create.h"
#include "store/links.h"
#include "store/random.h"
#include "support/run_sync.h"
#include "support/service_calls.h"
#include "support/service_process.h"
#include "support/test_db.h"

namespace shortener::store {
namespace {

using namespace std::chrono_literals;
using testing_support::Exchange;

// A token of `length` characters unique to this process: `tag`, the process id in the token
// alphabet, then '-' to the length.
std::string UniqueToken(char tag, std::size_t length) {
  std::string t(1, tag);
  for (unsigned long id = static_cast<unsigned long>(getpid()); id != 0; id /= 62) {
    t.push_back(kTokenAlphabet[id % 62]);
  }
  t.resize(length, '-');
  return t;
}

// The bytes GenerateRandomString turns into `token` (each byte is its character's index).
std::vector<unsigned char> BytesOf(std::string_view token) {
  std::vector<unsigned char> out;
  for (char c : token) out.push_back(static_cast<unsigned char>(kTokenAlphabet.find(c)));
  return out;
}

class TakenDraws final : public CreateObserver {
 public:
  void CountCreate(CreateOutcome) const override {}
  void CountTakenDraw() const override { ++taken; }
  mutable std::atomic<int> taken{0};
};

TEST(TokenDraw, ADrawnTokenFoundTakenIsCountedAndDrawnAgainAtTheConfiguredLength) {
  auto found = testdb::Find();
  if (!found) GTEST_SKIP() << found.error();
  asio::io_context io;
  mysql::Pool pool(found->Config());
  const std::string taken = UniqueToken('t', 8), fresh = UniqueToken('f', 8);
  const std::string link = testing_support::UniqueLink("token-draw");
  ASSERT_TRUE(testing_support::RunSync(io, Insert(pool, link + "/taken", taken)));

  // The source gives the taken token's bytes, then the fresh one's.
  std::vector<unsigned char> script = BytesOf(taken);
  auto more = BytesOf(fresh);
  script.insert(script.end(), more.begin(), more.end());
  std::size_t at = 0;
  RandomSource source = [&](std::span<unsigned char> out) -> std::expected<void, std::string> {
    if (at + out.size() > script.size()) return std::unexpected(std::string("script ended"));
    std::copy_n(script.begin() + static_cast<std::ptrdiff_t>(at), out.size(), out.begin());
    at += out.size();
    return {};
  };
  TakenDraws observer;
  CreateRules rules;
  rules.observer = &observer;
  rules.token_length = 8;
  rules.random = &source;
  auto made = testing_support::RunSync(io, Create(pool, "sho.rt", rules, CreateRequest{link}));
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_EQ(made->token, fresh);
  EXPECT_EQ(observer.taken.load(), 1);
  auto stored = testing_support::RunSync(io, LongLinkForToken(pool, fresh));
  EXPECT_EQ(stored.value_or(""), link);
  pool.Close();
  io.restart();
  io.run();
}

// Every sample of an exposition by its series, comments left out.
std::map<std::string, double> Samples(const std::string& exposition) {
  std::map<std::string, double> out;
  std::istringstream in(exposition);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::size_t space = line.rfind(' ');
    if (space != std::string::npos) out[line.substr(0, space)] = std::atof(line.c_str() + space);
  }
  return out;
}

std::uint64_t StoredOfLength(const testdb::TestDb& db, int length) {
  auto n = testdb::RootSql(
      db, "SELECT COUNT(*) FROM redirects WHERE LENGTH(newLink) = " + std::to_string(length) + ";");
  EXPECT_TRUE(n) << n.error();
  return n ? std::strtoull(n->c_str(), nullptr, 10) : 0;
}

TEST(TokenLength, LongerTokensForNewLinksWhileStoredOnesKeepRedirecting) {
  auto found = testdb::Find();
  if (!found) GTEST_SKIP() << found.error();
  if (found->socket.empty()) GTEST_SKIP() << "SHORTENER_TEST_DB_SOCKET is not set";
  if (testsvc::BinaryPath().empty()) GTEST_SKIP() << "needs $SHORTENER_BINARY";
  const testdb::TestDb& db = *found;
  // A four-character token stored before (kept if a run before stored it), and rows of five
  // characters for the gauge.
  const std::string old_link = testing_support::UniqueLink("token-length-old");
  auto stored = testdb::RootSql(
      db, "INSERT IGNORE INTO redirects (oldLink, newLink) VALUES ('" + old_link + "', 'o-4-');" +
              "INSERT IGNORE INTO redirects (oldLink, newLink) VALUES ('" + old_link + "', '" +
              UniqueToken('a', 5) + "'), ('" + old_link + "', '" + UniqueToken('b', 5) + "');" +
              "SELECT oldLink FROM redirects WHERE newLink = 'o-4-';");
  ASSERT_TRUE(stored) << stored.error();
  const std::string old_target = stored->substr(0, stored->find('\n'));
  const std::uint64_t fives_before = StoredOfLength(db, 5);

  testsvc::Options o;
  o.env = {{"SHORTENER_DB_PASSWORD_FILE", std::getenv("SHORTENER_DB_PASSWORD_FILE")},
           {"SHORTENER_PUBLIC_HOST", "sho.rt"},
           {"SHORTENER_ADMIN_LISTEN", "127.0.0.1:5253"},
           {"SHORTENER_VISITS", "on"},
           {"SHORTENER_VISITS_FLUSH_SECONDS", "1"},
           {"SHORTENER_TOKEN_LENGTH", "8"}};
  testsvc::ServiceProcess p(std::move(o));
  ASSERT_TRUE(p.Start() && p.WaitListening(5252, 20s)) << p.Stderr();

  const std::string link = testing_support::UniqueLink("token-length");
  auto made = Exchange(testing_support::Post("/api/shorten", link));
  ASSERT_TRUE(made);
  EXPECT_EQ(made->status, 200);
  ASSERT_TRUE(std::regex_match(made->body, std::regex(R"(sho\.rt/[0-9A-Za-z-]{8})"))) << made->body;
  const std::string token = made->body.substr(std::string_view("sho.rt/").size());
  for (const auto& [path, target] : std::vector<std::pair<std::string, std::string>>{
           {"/" + token, link}, {"/o-4-", old_target}}) {
    auto redirect = Exchange(testing_support::Get(path));
    ASSERT_TRUE(redirect) << path;
    EXPECT_EQ(redirect->status, 303) << path;
    EXPECT_EQ(redirect->Header("Location"), target) << path;
  }

  // The first count runs when serving begins; until it has, every share is 0.
  std::map<std::string, double> samples;
  const std::string fives = "shortener_token_space_used_ratio{length=\"5\"}";
  for (int i = 0; i < 200; ++i) {
    auto a = testing_support::Admin("GET", "/metrics");
    ASSERT_TRUE(a && a->status == 200);
    samples = Samples(a->body);
    if (samples[fives] > 0) break;
    usleep(50'000);
  }
  const double space = std::pow(63.0, 5);
  EXPECT_GE(std::llround(samples[fives] * space), static_cast<long long>(fives_before));
  EXPECT_LE(std::llround(samples[fives] * space), static_cast<long long>(StoredOfLength(db, 5)));
  for (int n = 4; n <= 12; ++n) {
    EXPECT_TRUE(
        samples.contains("shortener_token_space_used_ratio{length=\"" + std::to_string(n) + "\"}"))
        << n;
  }
  EXPECT_TRUE(samples.contains("shortener_tokens_drawn_retries_total"));

  // The visit of the eight-character token is counted like any other (written within a second).
  std::string visits;
  for (int i = 0; i < 200 && visits.empty(); ++i) {
    auto n = testdb::RootSql(
        db, "SELECT SUM(visits + bot_visits) FROM visits WHERE token = '" + token + "';");
    ASSERT_TRUE(n) << n.error();
    if (n->rfind("NULL", 0) != 0) visits = *n;
    if (visits.empty()) usleep(50'000);
  }
  EXPECT_EQ(visits, "1\n");
}

TEST(TokenLength, AboveFourItNeedsTheWideTokenColumns) {
  auto found = testdb::Find();
  if (!found) GTEST_SKIP() << found.error();
  if (found->socket.empty()) GTEST_SKIP() << "SHORTENER_TEST_DB_SOCKET is not set";
  if (testsvc::BinaryPath().empty()) GTEST_SKIP() << "needs $SHORTENER_BINARY";
  const testdb::TestDb& db = *found;
  // The record of migration 3 moved aside for a moment, and put back whatever happens.
  ASSERT_TRUE(
      testdb::RootSql(db, "UPDATE schema_migrations SET version = 9003 WHERE version = 3;"));
  struct PutBack {
    const testdb::TestDb& db;
    ~PutBack() {
      (void)testdb::RootSql(db, "UPDATE schema_migrations SET version = 3 WHERE version = 9003;");
    }
  } put_back{db};
  for (const char* length : {"4", "5"}) {
    testsvc::Options o;
    o.env = {{"SHORTENER_DB_PASSWORD_FILE", std::getenv("SHORTENER_DB_PASSWORD_FILE")},
             {"SHORTENER_PUBLIC_HOST", "sho.rt"},
             {"SHORTENER_TOKEN_LENGTH", length}};
    testsvc::ServiceProcess p(std::move(o));
    ASSERT_TRUE(p.Start());
    if (std::string_view(length) == "4") {
      // Four characters fit the first schema: nothing is asked.
      EXPECT_TRUE(p.WaitListening(5252, 20s)) << p.Stderr();
      continue;
    }
    EXPECT_EQ(p.WaitExit(20s), 1);
    EXPECT_NE(p.Stderr().find("SHORTENER_TOKEN_LENGTH=5 needs schema migration 0003_link_api: "
                              "run scripts/db migrate\n"),
              std::string::npos)
        << p.Stderr();
  }
}

}  // namespace
}  // namespace shortener::store
