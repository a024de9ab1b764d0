// The operator listener on the real binary: health and readiness (following the database away
// and back), the bearer rule off loopback, that none of its paths answers on the public port,
// and metrics checked by real tools: promtool on the exposition, and a real Prometheus server
// scraping the listener, whose counter moved by exactly the requests the test sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "support/raw_http.h"
#include "support/service_calls.h"
#include "support/service_process.h"
#include "support/test_db.h"

namespace {

using ::testing::HasSubstr;
using testing_support::Answer;
using testing_support::Exchange;
using testing_support::Get;
using testing_support::RawHttp;
using namespace std::chrono_literals;

// Each test starts the service through the fixture, with the settings under test added to a common
// base, then talks to it over raw HTTP. AdminGet asks the operator listener and Exchange sends the
// public requests, so a test can cause traffic on one port and read its effect on the other. The
// counter tests read values out of the metrics text with Sample, or ask a Prometheus server for
// them. The tests share fixed ports and one database, so they can't run side by side. The listen
// settings and the scrape target spell this port as text and must change with it.
constexpr std::uint16_t kAdminPort = 5253;

// Gives nullopt when connecting, sending or reading within 10s fails; an HTTP error status still
// comes back as an Answer. The port parameter lets the Prometheus test use the same call for its
// own server.
std::optional<Answer> AdminGet(std::string_view path, std::string_view token = "",
                               std::uint16_t port = kAdminPort) {
  RawHttp client(port);
  std::string req = "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n";
  // An empty token sends no Authorization header at all, which is how the tests tell a missing
  // token from a wrong one.
  if (!token.empty()) req += "Authorization: Bearer " + std::string(token) + "\r\n";
  req += "\r\n";
  if (!client.Connected() || !client.Send(req)) return std::nullopt;
  auto bytes = client.ReadAnswer(false, 10s);
  if (!bytes) return std::nullopt;
  return testing_support::ParseAnswer(*bytes);
}

// Holds at most one service process per test and leaves the database running for the next test,
// whatever state a test left it in.
class Operations : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = testdb::Find();
    if (!db || testsvc::BinaryPath().empty() || std::getenv("SHORTENER_DB_DIR") == nullptr) {
      GTEST_SKIP() << "needs the private database, its directory and $SHORTENER_BINARY";
    }
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp skipped, so the variable is checked again here. The
    // restart matters when an assertion ends a test between stopping the database and starting it
    // again.
    if (std::getenv("SHORTENER_DB_DIR") != nullptr && !testsvc::DbScript("status"))
      testsvc::DbScript("start");
  }
  // Starts the service with `extra` settings; false when it did not come up on both ports.
  bool Start(std::vector<std::pair<std::string, std::string>> extra) {
    testsvc::Options o;
    o.env = {{"SHORTENER_DB_PASSWORD_FILE", std::getenv("SHORTENER_DB_PASSWORD_FILE")},
             {"SHORTENER_PUBLIC_HOST", "sho.rt"}};
    for (auto& e : extra) o.env.push_back(std::move(e));
    // emplace destroys the process of an earlier Start before it builds the new one, so a test may
    // call Start repeatedly. process_ is set even when Start returns false, which lets callers
    // print its Stderr.
    process_.emplace(std::move(o));
    return process_->Start() && process_->WaitListening(testing_support::kServicePort, 20s) &&
           process_->WaitListening(kAdminPort, 5s);
  }
  std::optional<testsvc::ServiceProcess> process_;
};

TEST_F(Operations, HealthAndReadinessFollowTheDatabase) {
  ASSERT_TRUE(Start({{"SHORTENER_ADMIN_LISTEN", "127.0.0.1:5253"}})) << process_->Stderr();
  auto health = AdminGet("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "ok");
  auto ready = AdminGet("/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200);

  ASSERT_TRUE(testsvc::DbScript("stop"));
  ready = AdminGet("/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 503);
  EXPECT_THAT(ready->body, HasSubstr("database: "));
  // Health must stay 200 while readiness is 503: it tells that the process is up, not that its
  // database is.
  health = AdminGet("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  ASSERT_TRUE(testsvc::DbScript("start"));
  // There is no retry here: the first readiness request after the database start must already
  // succeed.
  ready = AdminGet("/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200) << ready->body;

  // The public port knows none of these paths: each is a token that is not stored.
  for (const char* path : {"/healthz", "/readyz", "/metrics"}) {
    auto a = Exchange(Get(path));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 404) << path;
    EXPECT_EQ(a->body, "404 not found") << path;
  }
}

TEST_F(Operations, OffLoopbackEveryRequestNeedsTheToken) {
  // Every local address: not loopback, so a token is required, of at least 16 bytes...
  struct Refusal {
    std::vector<std::pair<std::string, std::string>> token;
    std::string error;
  } refusals[] = {
      {{},
       "SHORTENER_ADMIN_LISTEN: \"0.0.0.0:5253\" is not a loopback address, so "
       "SHORTENER_ADMIN_TOKEN or SHORTENER_ADMIN_TOKEN_FILE must be set"},
      {{{"SHORTENER_ADMIN_TOKEN", "k"}},
       "SHORTENER_ADMIN_TOKEN: the token must have at least 16 bytes, since "
       "SHORTENER_ADMIN_LISTEN \"0.0.0.0:5253\" is not a loopback address"},
  };
  for (const Refusal& r : refusals) {
    testsvc::Options o;
    o.env = {{"SHORTENER_DB_PASSWORD_FILE", std::getenv("SHORTENER_DB_PASSWORD_FILE")},
             {"SHORTENER_PUBLIC_HOST", "sho.rt"},
             {"SHORTENER_ADMIN_LISTEN", "0.0.0.0:5253"}};
    for (const auto& kv : r.token) o.env.push_back(kv);
    // Start isn't used here because it waits for both ports, while this process is expected to
    // exit with status 1.
    testsvc::ServiceProcess refused(o);
    ASSERT_TRUE(refused.Start());
    auto status = refused.WaitExit(20s);
    ASSERT_TRUE(status) << r.error;
    EXPECT_EQ(*status, 1) << r.error;
    // The newline pins the end of the message, so extra text after it on the same line fails the
    // test.
    EXPECT_THAT(refused.Stderr(), HasSubstr(r.error + "\n"));
  }
  // ...while on loopback a short token will do, as it always did.
  ASSERT_TRUE(Start({{"SHORTENER_ADMIN_LISTEN", "127.0.0.1:5253"}, {"SHORTENER_ADMIN_TOKEN", "k"}}))
      << process_->Stderr();
  auto short_token = AdminGet("/healthz", "k");
  ASSERT_TRUE(short_token);
  EXPECT_EQ(short_token->status, 200);
  process_.reset();

  // ...and then asked of every request, whatever its path.
  const std::string token = "s3cret-Token_0123456789";
  ASSERT_TRUE(Start({{"SHORTENER_ADMIN_LISTEN", "0.0.0.0:5253"}, {"SHORTENER_ADMIN_TOKEN", token}}))
      << process_->Stderr();
  // "/nope" must give 401 as well, so an unknown path can't be told from a known one without the
  // token.
  for (const char* path : {"/healthz", "/readyz", "/metrics", "/nope"}) {
    auto none = AdminGet(path);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 401) << path;
    // The server writes header names in canonical form.
    EXPECT_EQ(none->Header("Www-Authenticate"), "Bearer") << path;
    // The wrong token begins with the whole right one, so a comparison of only the leading bytes
    // would be caught.
    auto wrong = AdminGet(path, token + "x");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 401) << path;
  }
  auto right = AdminGet("/healthz", token);
  ASSERT_TRUE(right);
  EXPECT_EQ(right->status, 200);
  EXPECT_THAT(process_->Stderr(), ::testing::Not(HasSubstr(token)));
}

// The value of the first sample of `name{labels}` in an exposition, or -1.
double Sample(const std::string& exposition, const std::string& series) {
  // The newline and the space anchor the whole series name, so a longer name or a "# HELP" line
  // doesn't match. The value starts after both: with a match at 10 and a series of 5 characters,
  // at 17.
  auto at = exposition.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::atof(exposition.c_str() + at + series.size() + 2);
}

TEST_F(Operations, TheLinkApiRoutesAreCountedOnlyWithTheApi) {
  const std::string series = R"(shortener_http_requests_total{route="/api/v1/links",code="401"})";
  for (const std::string api : {"off", "on"}) {
    ASSERT_TRUE(Start({{"SHORTENER_ADMIN_LISTEN", "127.0.0.1:5253"}, {"SHORTENER_API", api}}))
        << process_->Stderr();
    auto a = Exchange(Get("/api/v1/links"));  // no key: 401 with the API, 404 without
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, api == "on" ? 401 : 404);
    auto metrics = AdminGet("/metrics");
    ASSERT_TRUE(metrics);
    if (api == "on") {
      // Each round runs a new process that has had one such request, so the count is exactly 1.
      EXPECT_EQ(Sample(metrics->body, series), 1);
    } else {
      EXPECT_THAT(metrics->body, ::testing::Not(HasSubstr("/api/v1/")));
    }
  }
}

TEST_F(Operations, MetricsPassPromtoolAndCountExactly) {
  ASSERT_TRUE(Start({{"SHORTENER_ADMIN_LISTEN", "127.0.0.1:5253"}})) << process_->Stderr();
  const std::string series = R"(shortener_http_requests_total{route="/{token}",code="404"})";
  auto before = AdminGet("/metrics");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  constexpr int kSent = 17;
  for (int i = 0; i < kSent; ++i) {
    // The paths all differ, yet they must add up under the single route label "/{token}".
    auto a = Exchange(Get("/~not" + std::to_string(i)));
    ASSERT_TRUE(a && a->status == 404);
  }
  auto shorten = Exchange(testing_support::Post("/api/shorten", "not a link"));
  ASSERT_TRUE(shorten && shorten->status == 400);
  auto after = AdminGet("/metrics");
  ASSERT_TRUE(after);
  // The series must be there before the first request: were it missing, Sample would give -1 and
  // the difference would be 18, not 17.
  EXPECT_EQ(Sample(after->body, series) - Sample(before->body, series), kSent);
  EXPECT_EQ(Sample(after->body, R"(shortener_redirects_total{outcome="not_found"})") -
                Sample(before->body, R"(shortener_redirects_total{outcome="not_found"})"),
            kSent);
  EXPECT_EQ(Sample(after->body, R"(shortener_shorten_total{outcome="refused"})"), 1);

  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "no promtool";
  std::string file = ::testing::TempDir() + "exposition.txt";
  // The temporary stream closes at the end of this statement, so the text is on disk before
  // promtool reads it.
  std::ofstream(file) << after->body;
  std::string cmd = "promtool check metrics < " + file + " > " + file + ".out 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream out(file + ".out");
  std::string said((std::istreambuf_iterator<char>(out)), {});
  // promtool must also print nothing, so a remark that leaves its exit status at 0 still fails the
  // test.
  EXPECT_EQ(said, "") << said;
}

TEST_F(Operations, APrometheusServerScrapesTheExactCount) {
  if (std::system("command -v prometheus >/dev/null 2>&1") != 0) GTEST_SKIP() << "no prometheus";
  ASSERT_TRUE(Start({{"SHORTENER_ADMIN_LISTEN", "127.0.0.1:5253"}})) << process_->Stderr();
  std::string dir = ::testing::TempDir() + "prometheus-" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // As a temporary, the stream is closed before Prometheus starts and reads the file.
  std::ofstream(dir + "/prometheus.yml") << "global:\n  scrape_interval: 1s\n"
                                            "scrape_configs:\n  - job_name: shortener\n"
                                            "    static_configs:\n"
                                            "      - targets: ['127.0.0.1:5253']\n";
  testsvc::Options o;
  o.binary = "/usr/bin/prometheus";
  o.workdir = dir;
  o.env = {{"HOME", dir}};
  o.args = {"--config.file=" + dir + "/prometheus.yml", "--storage.tsdb.path=" + dir + "/data",
            "--web.listen-address=127.0.0.1:9090"};
  testsvc::ServiceProcess prometheus(std::move(o));
  ASSERT_TRUE(prometheus.Start() && prometheus.WaitListening(9090, 30s)) << prometheus.Stderr();

  constexpr int kSent = 23;
  for (int i = 0; i < kSent; ++i) {
    auto a = Exchange(Get("/~scraped" + std::to_string(i)));
    ASSERT_TRUE(a && a->status == 404);
  }
  // Prometheus's own view of the counter, once a scrape after the requests is in.
  const std::string query =
      "/api/v1/query?query=shortener_http_requests_total%7Broute%3D%22%2F%7Btoken%7D%22%2C"
      "code%3D%22404%22%7D";
  double seen = -1;
  // Tries up to 100 times, 200ms apart, so for at least 20s against a scrape interval of 1s. A
  // scrape taken midway, say at 11, is just polled again; a count above 23 never matches and fails
  // below.
  for (int i = 0; i < 100 && seen != kSent; ++i) {
    std::this_thread::sleep_for(200ms);
    auto a = AdminGet(query, "", 9090);
    if (!a || a->status != 200) continue;
    std::smatch m;
    // The value is a pair of time and quoted number: from "value":[1700000000.5,"23"] the group
    // takes 23. An empty result doesn't match and leaves seen as it was. The raw string needs its
    // "re" delimiter because the pattern itself contains a parenthesis followed by a quote.
    if (std::regex_search(a->body, m, std::regex(R"re("value":\[[0-9.]+,"([0-9.]+)"\])re"))) {
      seen = std::atof(m[1].str().c_str());
    }
  }
  EXPECT_EQ(seen, kSent);
  prometheus.Kill();
}

}  // namespace
