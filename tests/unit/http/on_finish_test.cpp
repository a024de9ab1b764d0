// The clean-up steps a handler leaves in req.on_finish, run by the connection after the answer.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <stdexcept>
#include <string>

#include "http/server.h"
#include "support/raw_http.h"
#include "support/test_server.h"

namespace {

using testing_support::ParseAnswer;
using testing_support::RawHttp;
using testing_support::TestServer;

TEST(OnFinish, AFailingStepIsLoggedOnOneLineAndTheOthersStillRun) {
  std::atomic<int> ran{0};
  TestServer server([&](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    if (req.path == "/fail") {
      req.on_finish.push_back([] { throw std::runtime_error("disk gone"); });
      req.on_finish.push_back([] { throw 42; });
      req.on_finish.push_back([&] { ++ran; });
    }
    co_await w.Write("ok");
  });
  ASSERT_TRUE(server.ok());

  ::testing::internal::CaptureStderr();
  RawHttp c(server.port());
  c.Send("GET /fail HTTP/1.1\r\nHost: h\r\n\r\n");
  auto first = c.ReadAnswer();
  // The connection reads its next request only after the clean-up of the one before.
  c.Send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  auto second = c.ReadAnswer();
  std::string log = ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(ParseAnswer(*first)->body, "ok");
  EXPECT_EQ(ParseAnswer(*second)->body, "ok");  // the connection went on
  EXPECT_EQ(ran.load(), 1);
  const std::string stamp = "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d ";
  const std::string from = "http: clean-up after a request from 127\\.0\\.0\\.1:\\d+ failed: ";
  EXPECT_TRUE(std::regex_search(log, std::regex(stamp + from + "disk gone\n"))) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(stamp + from + "unknown exception\n"))) << log;
}

}  // namespace
