// Server::Drain and the server observer over real loopback sockets, with the connections on
// per-connection strands (as in tests) and on single-threaded worker contexts (as in the
// service): idle connections close at once, a request whose body is still arriving is served
// to its end with "Connection: close", nothing new is taken, and the observer is told of
// every connection and every answer the server gives on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/request.h"
#include "http/server.h"
#include "support/raw_http.h"

namespace {

using testing_support::ParseAnswer;
using testing_support::RawHttp;
using namespace std::chrono_literals;

// A server on 127.0.0.1 and a free port: accepting on one context, serving on two worker
// contexts (one thread each) or, without workers, on per-connection strands of the accepting
// context run by two threads.
class DrainServer {
 public:
  DrainServer(bool workers, http::Handler handler, http::ServerOptions options = {}) {
    options.host = "127.0.0.1";
    options.port = 0;
    std::vector<asio::io_context*> ws;
    if (workers) {
      for (int i = 0; i < 2; ++i) {
        contexts_.push_back(std::make_unique<asio::io_context>(1));
        ws.push_back(contexts_.back().get());
        guards_.emplace_back(contexts_.back()->get_executor());
      }
    }
    server_ = std::make_unique<http::Server>(io_, ws, std::move(handler), options);
    ok_ = server_->Listen().has_value();
    if (!ok_) return;
    asio::co_spawn(io_, server_->Serve(),
                   [this](std::exception_ptr, std::string) { done_.set_value(); });
    for (auto& c : contexts_) threads_.emplace_back([&c] { c->run(); });
    for (int i = 0; i < (workers ? 1 : 2); ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~DrainServer() {
    if (ok_) {
      server_->Stop();
      done_.get_future().wait_for(5s);
    }
    io_.stop();
    guards_.clear();
    for (auto& c : contexts_) c->stop();
    for (auto& t : threads_) t.join();
    server_.reset();
  }

  bool ok() const { return ok_; }
  http::Server& server() { return *server_; }
  std::uint16_t port() const { return server_->Port(); }

  // Whether every connection has closed within a few seconds.
  bool AllClosedSoon() {
    for (int i = 0; i < 500 && server_->OpenConnections() != 0; ++i)
      std::this_thread::sleep_for(10ms);
    return server_->OpenConnections() == 0;
  }

 private:
  // The workers outlive the accepting context: an accept still pending when it goes away holds
  // a socket made on a worker.
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  asio::io_context io_;
  std::unique_ptr<http::Server> server_;
  std::promise<void> done_;
  std::vector<std::thread> threads_;
  bool ok_ = false;
};

// "/read" tells the test it has begun, then echoes the body; anything else answers "hello".
struct Handlers {
  std::atomic<int> reading{0};
  bool WaitReading(int n) {
    for (int i = 0; i < 500 && reading.load() < n; ++i) std::this_thread::sleep_for(10ms);
    return reading.load() >= n;
  }
  http::Handler Handler() {
    return [this](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
      if (req.path == "/read") {
        ++reading;
        auto body = co_await http::ReadAll(*req.body, 1 << 20);
        std::string out = body ? "got:" + *body : "failed";
        co_await w.Write(out);
        co_return;
      }
      co_await w.Write("hello");
    };
  }
};

class Drain : public ::testing::TestWithParam<bool> {};

TEST_P(Drain, IdleConnectionsCloseAndARequestInFlightFinishesWithClose) {
  Handlers h;
  DrainServer s(GetParam(), h.Handler());
  ASSERT_TRUE(s.ok());

  // Idle after an answer, and idle before its first request.
  RawHttp kept(s.port());
  ASSERT_TRUE(kept.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto first = kept.ReadAnswer();
  ASSERT_TRUE(first);
  EXPECT_FALSE(ParseAnswer(*first)->Has("Connection"));
  RawHttp silent(s.port());
  ASSERT_TRUE(silent.Connected());
  // A body half sent, the handler already waiting for the rest.
  RawHttp posting(s.port());
  ASSERT_TRUE(posting.Send("POST /read HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nfirst"));
  ASSERT_TRUE(h.WaitReading(1));
  for (int i = 0; i < 500 && s.server().OpenConnections() < 3; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(s.server().OpenConnections(), 3u);

  s.server().Drain();
  s.server().Stop();
  EXPECT_TRUE(kept.WaitClosed());
  EXPECT_EQ(kept.Pending(), "");
  EXPECT_TRUE(silent.WaitClosed());
  EXPECT_EQ(silent.Pending(), "");
  // Stop closes the listener on the server's own strand: soon, not at once.
  bool refused = false;
  for (int i = 0; i < 500 && !refused; ++i) {
    refused = !RawHttp(s.port()).Connected();
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);

  ASSERT_TRUE(posting.Send("-half"));
  auto last = posting.ReadAnswer();
  ASSERT_TRUE(last);
  auto a = ParseAnswer(*last);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "got:first-half");
  EXPECT_EQ(a->Header("Connection"), "close");
  EXPECT_TRUE(posting.WaitClosed());
  EXPECT_TRUE(s.AllClosedSoon());
}

TEST_P(Drain, PipelinedRequestsStopAfterTheAnswerInFlight) {
  // The second request of a pipeline arrives with the first, which is still reading its body
  // when the drain begins: the first answer closes the connection, the second is not served.
  Handlers h;
  DrainServer s(GetParam(), h.Handler());
  ASSERT_TRUE(s.ok());
  RawHttp c(s.port());
  ASSERT_TRUE(c.Send("POST /read HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nab"));
  ASSERT_TRUE(h.WaitReading(1));
  s.server().Drain();
  ASSERT_TRUE(c.Send("cdGET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::string all = c.ReadUntilClose();
  auto a = ParseAnswer(all);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "got:abcd");
  EXPECT_EQ(a->Header("Connection"), "close");
  EXPECT_EQ(all.find("hello"), std::string::npos);
  EXPECT_TRUE(s.AllClosedSoon());
}

INSTANTIATE_TEST_SUITE_P(Contexts, Drain, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Workers" : "Strands"; });

// What the observer was told, in any order.
struct Record final : http::ServerObserver {
  std::atomic<int> accepted{0};
  std::atomic<int> ended{0};
  std::mutex mu;
  std::vector<int> refused;
  void ConnectionAccepted() override { ++accepted; }
  void ConnectionEnded() override { ++ended; }
  void Refused(int status) override {
    std::lock_guard lock(mu);
    refused.push_back(status);
  }
};

TEST(ServerObserver, IsToldOfConnectionsAndOfEveryAnswerTheServerGivesItself) {
  Handlers h;
  auto record = std::make_shared<Record>();
  http::ServerOptions options;
  options.observer = record;
  DrainServer s(true, h.Handler(), options);
  ASSERT_TRUE(s.ok());
  struct Case {
    std::string request;
    int refused;  // 0: served by the handler
  };
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", 0},
      {"GET / HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"GET / HTTP/2.0\r\nHost: h\r\n\r\n", 505},
      {"GET / HTTP/1.1\r\nHost: h\r\nExpect: tea\r\n\r\n", 417},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(2 << 20, 'x') + "\r\n\r\n", 431},
  };
  std::vector<int> want;
  for (const auto& c : cases) {
    RawHttp client(s.port());
    client.Send(c.request);
    client.ShutdownSend();
    auto a = ParseAnswer(client.ReadUntilClose());
    ASSERT_TRUE(a) << c.request.substr(0, 60);
    EXPECT_EQ(a->status, c.refused == 0 ? 200 : c.refused) << c.request.substr(0, 60);
    if (c.refused != 0) want.push_back(c.refused);
  }
  ASSERT_TRUE(s.AllClosedSoon());
  EXPECT_EQ(record->accepted.load(), static_cast<int>(cases.size()));
  EXPECT_EQ(record->ended.load(), static_cast<int>(cases.size()));
  std::lock_guard lock(record->mu);
  std::sort(record->refused.begin(), record->refused.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(record->refused, want);
}

}  // namespace
