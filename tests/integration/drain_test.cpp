// SIGTERM on the real binary: without SHORTENER_DRAIN_SECONDS it ends the process at once; with
// it the service drains (readiness 503 "draining" on the operator listener, the public listener
// closed, the request in flight answered with "Connection: close", exit 0), and a second signal
// ends it at once. Also the public server's own counts in the metrics.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <thread>

#include "support/raw_http.h"
#include "support/service_calls.h"
#include "support/service_process.h"
#include "support/test_db.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::Answer;
using testing_support::Exchange;
using testing_support::Get;
using testing_support::Post;
using testing_support::RawHttp;
using testing_support::UniqueLink;
using namespace std::chrono_literals;

constexpr std::uint16_t kAdminPort = 5253;

std::optional<Answer> AdminGet(std::string_view path) {
  RawHttp client(kAdminPort);
  if (!client.Connected() || !client.Send(Get(path))) return std::nullopt;
  auto bytes = client.ReadAnswer(false, 10s);
  if (!bytes) return std::nullopt;
  return testing_support::ParseAnswer(*bytes);
}

// Whether the public port stops listening within a few seconds.
bool PublicListenerClosesSoon() {
  for (int i = 0; i < 500 && testsvc::PortListening(testing_support::kServicePort); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  return !testsvc::PortListening(testing_support::kServicePort);
}

// A shortening request's head that asks for "100 Continue": the interim answer shows that the
// handler has begun to read the body, so the request is surely in flight.
std::string HeadAskingToContinue(std::size_t body_size) {
  return "POST /api/shorten HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: " +
         std::to_string(body_size) + "\r\n\r\n";
}

bool HandlerReads(RawHttp& client) {
  auto interim = client.ReadAnswer(false, 10s);
  return interim && interim->starts_with("HTTP/1.1 100 ");
}

class Drain : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testdb::Find() || testsvc::BinaryPath().empty()) {
      GTEST_SKIP() << "needs the private database and $SHORTENER_BINARY";
    }
  }
  bool Start(std::vector<std::pair<std::string, std::string>> extra, bool admin) {
    testsvc::Options o;
    o.env = {{"SHORTENER_DB_PASSWORD_FILE", std::getenv("SHORTENER_DB_PASSWORD_FILE")},
             {"SHORTENER_PUBLIC_HOST", "sho.rt"}};
    for (auto& e : extra) o.env.push_back(std::move(e));
    process_.emplace(std::move(o));
    return process_->Start() && process_->WaitListening(testing_support::kServicePort, 20s) &&
           (!admin || process_->WaitListening(kAdminPort, 5s));
  }
  std::optional<testsvc::ServiceProcess> process_;
};

TEST_F(Drain, WithoutTheSettingSigtermEndsTheProcessAtOnce) {
  ASSERT_TRUE(Start({}, false)) << process_->Stderr();
  // A request in flight does not hold it.
  RawHttp held(testing_support::kServicePort);
  std::string request = Post("/api/shorten", UniqueLink("no-drain"));
  ASSERT_TRUE(held.Send(request.substr(0, request.size() - 5)));
  ASSERT_EQ(kill(process_->Pid(), SIGTERM), 0);
  auto status = process_->WaitExit(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 128 + SIGTERM);  // death by the signal, as WaitExit reports it
}

TEST_F(Drain, TheRequestInFlightIsAnsweredWithCloseThenTheProcessExitsZero) {
  ASSERT_TRUE(
      Start({{"SHORTENER_DRAIN_SECONDS", "5"}, {"SHORTENER_ADMIN_LISTEN", "127.0.0.1:5253"}}, true))
      << process_->Stderr();
  auto ready = AdminGet("/readyz");
  ASSERT_TRUE(ready);
  ASSERT_EQ(ready->status, 200) << ready->body;

  RawHttp posting(testing_support::kServicePort);
  const std::string link = UniqueLink("drain");
  const std::size_t half = link.size() / 2;
  ASSERT_TRUE(posting.Send(HeadAskingToContinue(link.size())));
  ASSERT_TRUE(HandlerReads(posting));
  ASSERT_TRUE(posting.Send(link.substr(0, half)));

  ASSERT_EQ(kill(process_->Pid(), SIGTERM), 0);
  std::optional<Answer> draining;
  for (int i = 0; i < 500; ++i) {
    draining = AdminGet("/readyz");
    if (draining && draining->status == 503) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(draining);
  EXPECT_EQ(draining->status, 503);
  EXPECT_THAT(draining->body, HasSubstr("draining"));
  ASSERT_TRUE(PublicListenerClosesSoon());
  EXPECT_FALSE(RawHttp(testing_support::kServicePort).Connected());
  EXPECT_FALSE(process_->WaitExit(0ms));

  ASSERT_TRUE(posting.Send(link.substr(half)));
  auto bytes = posting.ReadAnswer(false, 10s);
  ASSERT_TRUE(bytes) << process_->Stderr();
  auto a = testing_support::ParseAnswer(*bytes);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200) << a->body;
  EXPECT_THAT(a->body, StartsWith("sho.rt/"));
  EXPECT_EQ(a->Header("Connection"), "close");
  EXPECT_TRUE(posting.WaitClosed());

  auto status = process_->WaitExit(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << process_->Stderr();
}

TEST_F(Drain, ASecondSignalEndsTheDrainAtOnce) {
  ASSERT_TRUE(Start({{"SHORTENER_DRAIN_SECONDS", "60"}}, false)) << process_->Stderr();
  RawHttp held(testing_support::kServicePort);
  ASSERT_TRUE(held.Send(HeadAskingToContinue(40)));
  ASSERT_TRUE(HandlerReads(held));
  ASSERT_TRUE(held.Send("https://example.com/"));

  ASSERT_EQ(kill(process_->Pid(), SIGTERM), 0);
  ASSERT_TRUE(PublicListenerClosesSoon());
  // Draining: the held request keeps the process up.
  EXPECT_FALSE(process_->WaitExit(200ms));
  ASSERT_EQ(kill(process_->Pid(), SIGTERM), 0);
  auto status = process_->WaitExit(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 128 + SIGTERM);
}

// The value of the sample `series` in an exposition, or -1.
double Sample(const std::string& exposition, const std::string& series) {
  auto at = exposition.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::strtod(exposition.c_str() + at + series.size() + 2, nullptr);
}

TEST_F(Drain, ThePublicServerCountsItsConnectionsAndRefusals) {
  ASSERT_TRUE(Start({{"SHORTENER_ADMIN_LISTEN", "127.0.0.1:5253"}}, true)) << process_->Stderr();
  auto before = AdminGet("/metrics");
  ASSERT_TRUE(before);
  const double accepted = Sample(before->body, "shortener_http_connections_accepted_total");
  ASSERT_GE(accepted, 1);  // WaitListening's own connection
  EXPECT_EQ(Sample(before->body, "shortener_http_refused_total{code=\"400\"}"), 0);

  for (const char* bad : {"GET / HTTP/1.1\r\n\r\n", "GET / HTTP/2.0\r\nHost: t\r\n\r\n"}) {
    auto a = Exchange(bad);
    ASSERT_TRUE(a);
  }
  RawHttp open(testing_support::kServicePort);
  ASSERT_TRUE(open.Send(Get("/about")));
  ASSERT_TRUE(open.ReadAnswer());

  auto after = AdminGet("/metrics");
  ASSERT_TRUE(after);
  EXPECT_EQ(Sample(after->body, "shortener_http_connections_accepted_total"), accepted + 3);
  EXPECT_EQ(Sample(after->body, "shortener_http_refused_total{code=\"400\"}"), 1);
  EXPECT_EQ(Sample(after->body, "shortener_http_refused_total{code=\"505\"}"), 1);
  EXPECT_GE(Sample(after->body, "shortener_http_connections_open"), 1);
}

}  // namespace
