// The server over real loopback sockets: the exact bytes of refusals and answers.
#include "http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/error_answer.h"
#include "support/raw_http.h"
#include "test_server.h"

namespace {

using testing_support::Answer;
using testing_support::ParseAnswer;
using testing_support::RawHttp;
using testing_support::TestServer;

const std::string kRefusalHeaders =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

// A handler for many cases, steered by the path:
//   /size/N     writes N bytes of 'x' in one write     /small/N  N bytes one at a time
//   /headers    sets headers in no particular order    /read     echoes the body
//   /throw      throws                                 /twice    sets the status twice
//   /declared   sets Content-Length itself             anything else: "hello"
struct Fixture {
  std::atomic<int> calls{0};
  std::atomic<int> finished{0};
  // The clean-up runs just after the answer went out, so a client may see the answer first.
  int FinishedSoon(int expected) {
    for (int i = 0; i < 500 && finished.load() < expected; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return finished.load();
  }

  http::Handler Handler() {
    return [this](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
      ++calls;
      req.on_finish.push_back([this] { ++finished; });
      const std::string& p = req.path;
      if (p.starts_with("/size/")) {
        co_await w.Write(std::string(std::stoul(p.substr(6)), 'x'));
      } else if (p.starts_with("/small/")) {
        std::size_t n = std::stoul(p.substr(7));
        for (std::size_t i = 0; i < n; ++i) co_await w.Write("x");
      } else if (p == "/headers") {
        w.Header().Set("Zeta", "z");
        w.Header().Set("alpha", "a");
        w.Header().Set("X-Mid", "m");
        w.Header().Set("X-Split", "a\r\nInjected: 1");
        co_await w.Write("hello");
      } else if (p == "/html") {
        co_await w.Write("  <html><body>hi</body></html>");
      } else if (p == "/read") {
        auto body = co_await http::ReadAll(*req.body, 1 << 20);
        if (!body) {
          w.WriteHeader(400);
          co_await w.Write("read failed: " + body.error().text);
          co_return;
        }
        co_await w.Write("got:" + *body);
      } else if (p == "/throw") {
        co_await w.Write("partial");
        throw std::runtime_error("boom in handler");
      } else if (p == "/twice") {
        w.WriteHeader(201);
        w.WriteHeader(500);  // the line the warning must name
        co_await w.Write("created");
      } else if (p == "/declared") {
        w.Header().Set("Content-Length", "5000");
        co_await w.Write(std::string(5000, 'd'));
      } else if (p == "/nobody") {
        w.WriteHeader(204);
      } else {
        co_await w.Write("hello");
      }
    };
  }
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.ok()); }
  std::uint16_t port() const { return server_.port(); }

  // Sends `request` on a new connection and returns every byte until the server closes.
  std::string Exchange(const std::string& request) {
    RawHttp c(port());
    EXPECT_TRUE(c.Connected());
    c.Send(request);
    return c.ReadUntilClose();
  }

  Fixture fx_;
  TestServer server_{fx_.Handler()};
};

TEST_F(ServerTest, RefusalsAreExactAndClose) {
  struct Case {
    std::string request;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 501 Not Implemented" + kRefusalHeaders + "Unsupported transfer encoding"},
      {"GET / HTTP/2.0\r\nHost: h\r\n\r\n",
       "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version" + kRefusalHeaders +
           "505 HTTP Version Not Supported: unsupported protocol version"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request: missing required Host header" +
                                     kRefusalHeaders +
                                     "400 Bad Request: missing required Host header"},
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "HTTP/1.1 400 Bad Request: malformed Host header" +
                                                  kRefusalHeaders +
                                                  "400 Bad Request: malformed Host header"},
      {"GET / HTTP/1.1\r\nHost: h\r\nBad Name: v\r\n\r\n",
       "HTTP/1.1 400 Bad Request: invalid header name" + kRefusalHeaders +
           "400 Bad Request: invalid header name"},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: a\x01z\r\n\r\n",
       "HTTP/1.1 400 Bad Request: invalid header value" + kRefusalHeaders +
           "400 Bad Request: invalid header value"},
      {"GET /nope\r\nHost: h\r\n\r\n",
       "HTTP/1.1 400 Bad Request" + kRefusalHeaders + "400 Bad Request"},
      // HTTP/1.0 clients get an HTTP/1.1 status line too.
      {"GET / HTTP/1.0\r\nBad Name: v\r\n\r\n", "HTTP/1.1 400 Bad Request: invalid header name" +
                                                    kRefusalHeaders +
                                                    "400 Bad Request: invalid header name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Exchange(c.request), c.want) << c.request;
  }
  EXPECT_EQ(fx_.calls, 0);
}

TEST_F(ServerTest, CutOffHeadIsABadRequestAndSilentCloseIsNothing) {
  {
    RawHttp c(port());
    c.Send("GET / HTTP/1.1\r\nHost: h\r\nX-Half: ");
    c.ShutdownSend();
    EXPECT_EQ(c.ReadUntilClose(), "HTTP/1.1 400 Bad Request" + kRefusalHeaders + "400 Bad Request");
  }
  {
    RawHttp c(port());
    c.ShutdownSend();
    EXPECT_EQ(c.ReadUntilClose(), "");
  }
  {
    // After a full exchange, a close before the next request's first byte gets nothing more.
    RawHttp c(port());
    c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(c.ReadAnswer().has_value());
    c.ShutdownSend();
    EXPECT_EQ(c.ReadUntilClose(), "");
  }
  EXPECT_EQ(fx_.calls, 1);
}

TEST_F(ServerTest, HugeHeadGets431AndTheConnectionCloses) {
  RawHttp c(port());
  std::string request = "GET / HTTP/1.1\r\nHost: h\r\n";
  for (int i = 0; i < 2048; ++i)
    request += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
  request += "\r\n";
  ASSERT_GT(request.size(), 2u * 1000 * 1000);
  c.Send(request);  // may stop early once the server has closed
  std::string got = c.ReadUntilClose();
  EXPECT_EQ(got, "HTTP/1.1 431 Request Header Fields Too Large" + kRefusalHeaders +
                     "431 Request Header Fields Too Large");
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_EQ(fx_.calls, 0);
}

TEST_F(ServerTest, ContinueIsSentOnlyWhenTheHandlerReads) {
  {
    RawHttp c(port());
    c.Send("POST /read HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    auto interim = c.ReadAnswer();
    ASSERT_TRUE(interim.has_value());
    EXPECT_EQ(*interim, "HTTP/1.1 100 Continue\r\n\r\n");
    c.Send("abcde");
    auto answer = c.ReadAnswer();
    ASSERT_TRUE(answer.has_value());
    auto a = ParseAnswer(*answer);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "got:abcde");
    EXPECT_FALSE(a->Has("Connection"));
  }
  {
    // A handler that never reads: no interim answer, and the connection closes since the
    // body never came.
    RawHttp c(port());
    c.Send("POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    std::string got = c.ReadUntilClose();
    auto a = ParseAnswer(got);
    ASSERT_TRUE(a.has_value()) << got;
    EXPECT_EQ(a->status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(a->body, "hello");
    EXPECT_EQ(a->Header("Connection"), "close");
    EXPECT_EQ(got.find("100 Continue"), std::string::npos);
  }
}

TEST_F(ServerTest, OtherExpectationsGet417WithoutARoute) {
  std::string got = Exchange("GET / HTTP/1.1\r\nHost: h\r\nExpect: fancy\r\n\r\n");
  EXPECT_TRUE(std::regex_match(got, std::regex("HTTP/1\\.1 417 Expectation Failed\r\n"
                                               "Connection: close\r\n"
                                               "Date: [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} "
                                               "\\d\\d:\\d\\d:\\d\\d GMT\r\n"
                                               "Content-Length: 0\r\n\r\n")))
      << got;
  EXPECT_EQ(fx_.calls, 0);
}

TEST_F(ServerTest, ServerWideOptions) {
  RawHttp c(port());
  c.Send("OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n");
  auto first = c.ReadAnswer();
  ASSERT_TRUE(first.has_value());
  auto a = ParseAnswer(*first);
  EXPECT_EQ(a->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(a->Names(), (std::vector<std::string>{"Content-Length", "Date"}));
  EXPECT_EQ(a->Header("Content-Length"), "0");
  EXPECT_EQ(a->body, "");
  // The connection stays usable, and a normal request reaches the handler.
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  auto second = c.ReadAnswer();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(ParseAnswer(*second)->body, "hello");
  EXPECT_EQ(fx_.calls, 1);

  // A body above 4,096 bytes closes the connection.
  std::string got = Exchange("OPTIONS * HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\n\r\n" +
                             std::string(5000, 'o'));
  auto big = ParseAnswer(got);
  ASSERT_TRUE(big.has_value()) << got;
  EXPECT_EQ(big->Names(), (std::vector<std::string>{"Connection", "Content-Length", "Date"}));
  EXPECT_EQ(big->Header("Connection"), "close");
  EXPECT_EQ(fx_.calls, 1);
}

TEST_F(ServerTest, HeaderOrderAndSafeValues) {
  std::string got = Exchange("GET /headers HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  auto a = ParseAnswer(got);
  ASSERT_TRUE(a.has_value()) << got;
  EXPECT_EQ(a->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(a->Names(), (std::vector<std::string>{"Alpha", "X-Mid", "X-Split", "Zeta", "Date",
                                                  "Content-Length", "Content-Type", "Connection"}));
  EXPECT_EQ(a->Header("X-Split"), "a  Injected: 1");
  EXPECT_EQ(a->Header("Content-Length"), "5");
  EXPECT_EQ(a->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a->Header("Connection"), "close");
  EXPECT_EQ(a->body, "hello");

  auto html = ParseAnswer(Exchange("GET /html HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(html.has_value());
  EXPECT_EQ(html->Header("Content-Type"), "text/html; charset=utf-8");

  auto empty =
      ParseAnswer(Exchange("GET /size/0 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->Names(), (std::vector<std::string>{"Date", "Content-Length", "Connection"}));
  EXPECT_EQ(empty->Header("Content-Length"), "0");

  auto no_content =
      ParseAnswer(Exchange("GET /nobody HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(no_content.has_value());
  EXPECT_EQ(no_content->status_line, "HTTP/1.1 204 No Content");
  EXPECT_EQ(no_content->Names(), (std::vector<std::string>{"Date", "Connection"}));
}

TEST_F(ServerTest, HoldBackEdgeDecidesTheFraming) {
  struct Case {
    std::string path;
    std::string proto;
    std::size_t size;
    bool chunked;
    bool closes;
  };
  const std::vector<Case> cases = {
      {"/size/2048", "HTTP/1.1", 2048, false, false},
      {"/size/2049", "HTTP/1.1", 2049, true, false},
      {"/small/2048", "HTTP/1.1", 2048, false, false},
      {"/small/2049", "HTTP/1.1", 2049, true, false},
      {"/size/100000", "HTTP/1.1", 100000, true, false},
      {"/declared", "HTTP/1.1", 5000, false, false},
      {"/size/2048", "HTTP/1.0", 2048, false, true},
      {"/size/2049", "HTTP/1.0", 2049, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.proto);
    RawHttp conn(port());
    conn.Send("GET " + c.path + " " + c.proto + "\r\nHost: h\r\n\r\n");
    std::optional<std::string> raw;
    if (c.closes) {
      raw = conn.ReadUntilClose();
    } else {
      raw = conn.ReadAnswer();
    }
    ASSERT_TRUE(raw.has_value());
    auto a = ParseAnswer(*raw);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status_line, c.proto + " 200 OK");
    EXPECT_EQ(a->body, std::string(a->body.size(), c.path == "/declared" ? 'd' : 'x'));
    EXPECT_EQ(a->body.size(), c.size);
    EXPECT_EQ(a->chunked, c.chunked);
    EXPECT_EQ(a->Has("Transfer-Encoding"), c.chunked);
    bool close_delimited = c.proto == "HTTP/1.0" && c.size > 2048;
    EXPECT_EQ(a->Has("Content-Length"), !c.chunked && !close_delimited);
    if (!c.chunked && !close_delimited) {
      EXPECT_EQ(a->Header("Content-Length"), std::to_string(c.size));
    }
    if (c.path == "/declared") {
      EXPECT_EQ(a->Names(), (std::vector<std::string>{"Content-Length", "Date", "Content-Type"}));
    }
    EXPECT_EQ(a->Header("Connection"), c.closes ? "close" : "");
    if (!c.closes) {
      // Still persistent: a second request on the same connection is answered.
      conn.Send("GET / " + c.proto + "\r\nHost: h\r\n\r\n");
      auto again = conn.ReadAnswer();
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(ParseAnswer(*again)->body, "hello");
    } else {
      EXPECT_TRUE(conn.WaitClosed());
    }
  }
}

TEST_F(ServerTest, Http10KeepAlive) {
  RawHttp c(port());
  c.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  auto first = c.ReadAnswer();
  ASSERT_TRUE(first.has_value());
  auto a = ParseAnswer(*first);
  EXPECT_EQ(a->status_line, "HTTP/1.0 200 OK");
  EXPECT_EQ(a->Header("Connection"), "keep-alive");
  c.Send("GET / HTTP/1.0\r\n\r\n");
  std::string rest = c.ReadUntilClose();
  auto b = ParseAnswer(rest);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->body, "hello");
  EXPECT_EQ(b->Header("Connection"), "close");
}

TEST_F(ServerTest, HeadSendsTheHeadOfAGet) {
  RawHttp c(port());
  for (const char* path : {"/size/10", "/size/3000"}) {
    c.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    auto get = c.ReadAnswer();
    ASSERT_TRUE(get.has_value());
    c.Send(std::string("HEAD ") + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    auto head = c.ReadAnswer(/*no_body=*/true);
    ASSERT_TRUE(head.has_value());
    auto g = ParseAnswer(*get);
    auto h = ParseAnswer(*head, true);
    EXPECT_EQ(h->status_line, g->status_line);
    EXPECT_EQ(h->Names(), g->Names());
    EXPECT_EQ(h->Header("Content-Length"), g->Header("Content-Length"));
    EXPECT_EQ(h->Header("Content-Type"), g->Header("Content-Type"));
  }
  // No body bytes followed any HEAD answer: the next answer starts right away.
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  auto last = c.ReadAnswer();
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(last->starts_with("HTTP/1.1 200 OK\r\n")) << *last;
  EXPECT_EQ(ParseAnswer(*last)->body, "hello");
  EXPECT_EQ(fx_.calls, 5);
}

TEST_F(ServerTest, UnreadBodyIsDrainedUpToTheLimit) {
  struct Case {
    std::size_t size;
    bool closes;
  };
  for (const Case& c : {Case{10, false}, Case{262144, false}, Case{262145, true}}) {
    SCOPED_TRACE(c.size);
    RawHttp conn(port());
    conn.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(c.size) +
              "\r\n\r\n" + std::string(c.size, 'b'));
    auto raw = conn.ReadAnswer();
    ASSERT_TRUE(raw.has_value());
    auto a = ParseAnswer(*raw);
    EXPECT_EQ(a->body, "hello");
    EXPECT_EQ(a->Header("Connection"), c.closes ? "close" : "");
    if (c.closes) {
      EXPECT_TRUE(conn.WaitClosed());
    } else {
      conn.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
      auto again = conn.ReadAnswer();
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(ParseAnswer(*again)->body, "hello");
    }
  }
  {
    // A chunked body the handler leaves unread is drained the same way.
    RawHttp conn(port());
    conn.Send(
        "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3\r\nabc\r\n0\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n");
    auto one = conn.ReadAnswer();
    auto two = conn.ReadAnswer();
    ASSERT_TRUE(one.has_value());
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(ParseAnswer(*two)->body, "hello");
  }
}

TEST_F(ServerTest, BodiesReachTheHandler) {
  RawHttp conn(port());
  // A chunked body, then a POST with a stray CR LF after it, then a last request.
  conn.Send(
      "POST /read HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "4\r\nwiki\r\n5;x=y\r\npedia\r\n0\r\nTrailer: t\r\n\r\n");
  auto one = conn.ReadAnswer();
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(ParseAnswer(*one)->body, "got:wikipedia");
  conn.Send(
      "POST /read HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nxyz\r\n"
      "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  auto two = conn.ReadAnswer();
  auto three = conn.ReadAnswer();
  ASSERT_TRUE(two.has_value());
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(ParseAnswer(*two)->body, "got:xyz");
  EXPECT_EQ(ParseAnswer(*three)->body, "hello");
  EXPECT_EQ(fx_.FinishedSoon(3), 3);

  // A body cut short fails to read, and the connection closes after the answer.
  RawHttp cut(port());
  cut.Send("POST /read HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc");
  cut.ShutdownSend();
  auto a = ParseAnswer(cut.ReadUntilClose());
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->status, 400);
  EXPECT_EQ(a->body, "read failed: unexpected EOF");
  EXPECT_EQ(a->Header("Connection"), "close");
}

TEST_F(ServerTest, HandlerFaultClosesTheConnectionAndServingGoesOn) {
  ::testing::internal::CaptureStderr();
  std::string got = Exchange("GET /throw HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(got, "");  // the unsent "partial" is dropped
  EXPECT_TRUE(std::regex_search(
      log, std::regex("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d http: panic serving "
                      "127\\.0\\.0\\.1:\\d+: boom in handler\n.")))
      << log;
  EXPECT_EQ(fx_.FinishedSoon(1), 1);  // clean-up still runs
  auto a = ParseAnswer(Exchange("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->body, "hello");
}

TEST_F(ServerTest, SecondStatusKeepsTheFirstAndNamesTheCaller) {
  ::testing::internal::CaptureStderr();
  auto a = ParseAnswer(Exchange("GET /twice HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->status_line, "HTTP/1.1 201 Created");
  EXPECT_EQ(a->body, "created");
  EXPECT_NE(log.find("superfluous"), std::string::npos) << log;
  EXPECT_NE(log.find("(server_test.cpp:"), std::string::npos) << log;
}

TEST_F(ServerTest, SemicolonInQueryIsLogged) {
  ::testing::internal::CaptureStderr();
  Exchange("GET /?a=1;b=2 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  Exchange("GET /?a=1&b=2 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  std::string log = ::testing::internal::GetCapturedStderr();
  std::size_t first = log.find("semicolon");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("semicolon", first + 1), std::string::npos) << log;
}

TEST(ServerTimeouts, IdleAndSlowHeadsCloseSilently) {
  Fixture fx;
  http::ServerOptions options;
  options.idle_timeout = std::chrono::seconds(1);
  options.header_timeout = std::chrono::seconds(1);
  TestServer server(fx.Handler(), options);
  ASSERT_TRUE(server.ok());
  {
    RawHttp c(server.port());
    c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(c.ReadAnswer().has_value());
    EXPECT_TRUE(c.WaitClosed(std::chrono::seconds(10)));
    EXPECT_EQ(c.Pending(), "");
  }
  {
    RawHttp c(server.port());
    c.Send("GET / HTTP/1.1\r\nHost: h\r\n");
    EXPECT_TRUE(c.WaitClosed(std::chrono::seconds(10)));
    EXPECT_EQ(c.Pending(), "");
  }
  EXPECT_EQ(fx.calls, 1);
}

TEST(ServerListen, PortInUseIsAnErrorAndStopEndsServing) {
  asio::io_context io;
  http::ServerOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  http::Server first(
      io, [](http::Request&, http::ResponseWriter&) -> asio::awaitable<void> { co_return; },
      options);
  ASSERT_TRUE(first.Listen().has_value());
  options.port = first.Port();
  http::Server second(
      io, [](http::Request&, http::ResponseWriter&) -> asio::awaitable<void> { co_return; },
      options);
  auto r = second.Listen();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("bind"), std::string::npos) << r.error();

  std::string ended;
  bool done = false;
  asio::co_spawn(io, first.Serve(), [&](std::exception_ptr, std::string text) {
    ended = std::move(text);
    done = true;
  });
  first.Stop();
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(done);
  EXPECT_FALSE(ended.empty());
}

}  // namespace
