// The server over real loopback sockets: the exact bytes of refusals and answers.
#include "http/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/error_answer.h"
#include "support/raw_http.h"
#include "support/test_server.h"

namespace {

using testing_support::Answer;
using testing_support::ParseAnswer;
using testing_support::RawHttp;
using testing_support::TestServer;

// Begins with the CR LF that ends the status line and finishes with the blank line, so an expected
// refusal is written as status line, this, then body.
const std::string kRefusalHeaders =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

// A handler for many cases, steered by the path:
//   /size/N     writes N bytes of 'x' in one write     /small/N  N bytes one at a time
//   /headers    sets headers in no particular order    /read     echoes the body
//   /throw      throws                                 /twice    sets the status twice
//   /declared   sets Content-Length itself             anything else: "hello"
struct Fixture {
  // Atomic because handlers change the counters while the test's own thread is blocked on a socket
  // or sleeping in FinishedSoon.
  std::atomic<int> calls{0};
  std::atomic<int> finished{0};
  // The clean-up runs just after the answer went out, so a client may see the answer first.
  int FinishedSoon(int expected) {
    // Waits for at most 500 rounds of 10 ms, about five seconds. It hands back the count it has
    // rather than failing, so the caller's EXPECT_EQ shows the real number, also when clean-up ran
    // too often.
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
      } else if (p == "/repeated") {
        w.Header().Add("x-b", "1");
        w.Header().Add("Bad Name", "dropped");
        w.Header().Add("X-PAD", "\r\n v \r\n");
        w.Header().Add("X-A", "2");
        w.Header().Add("X-B", "3");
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

// GoogleTest builds a new object for each test, so every test has its own server and its counters
// start at zero.
class ServerTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test talks to a server that never
  // started.
  void SetUp() override { ASSERT_TRUE(server_.ok()); }
  std::uint16_t port() const { return server_.port(); }

  // Sends `request` on a new connection and returns every byte until the server closes.
  std::string Exchange(const std::string& request) {
    RawHttp c(port());
    // EXPECT, because the ASSERT macros return without a value and cannot stand in a function that
    // returns a string. Use Exchange only where the server will close: the request asks for it, is
    // refused or makes the handler fail. A connection that stays open would keep ReadUntilClose
    // waiting.
    EXPECT_TRUE(c.Connected());
    c.Send(request);
    return c.ReadUntilClose();
  }

  Fixture fx_;
  // Declared after fx_ and so destroyed before it; swapping the two would let the handler touch a
  // fixture that is gone.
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
    // The whole byte stream is compared, so an added Date or Content-Length would fail here, as
    // would a second answer.
    EXPECT_EQ(Exchange(c.request), c.want) << c.request;
  }
  // A refused head never gets as far as the handler.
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
  for (int i = 0; i < 3; ++i) {
    // A whole request with the FIN right behind it (often read by the server together): the
    // answer, then the close, long before the idle limit.
    RawHttp c(port());
    c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    c.ShutdownSend();
    std::string got = c.ReadUntilClose();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
    EXPECT_TRUE(c.WaitClosed());
  }
  EXPECT_EQ(fx_.calls, 4);
}

TEST_F(ServerTest, HugeHeadGets431AndTheConnectionCloses) {
  RawHttp c(port());
  std::string request = "GET / HTTP/1.1\r\nHost: h\r\n";
  // Each line has 1,014 to 1,017 bytes, so the 2,048 lines come to about 2.08 million bytes, which
  // the assertion below the loop confirms.
  for (int i = 0; i < 2048; ++i)
    request += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
  request += "\r\n";
  ASSERT_GT(request.size(), 2u * 1000 * 1000);
  c.Send(request);  // may stop early once the server has closed
  std::string got = c.ReadUntilClose();
  // The refusal has to arrive although the client may still be sending. Closing a TCP socket with
  // unread input can reset the connection and lose an answer already on its way.
  EXPECT_EQ(got, "HTTP/1.1 431 Request Header Fields Too Large" + kRefusalHeaders +
                     "431 Request Header Fields Too Large");
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_EQ(fx_.calls, 0);
}

TEST_F(ServerTest, ContinueIsSentOnlyWhenTheHandlerReads) {
  {
    RawHttp c(port());
    c.Send("POST /read HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    // The body is held back until this interim answer comes, so the exchange only moves on if
    // reading the body is what triggers it.
    auto interim = c.ReadAnswer();
    ASSERT_TRUE(interim.has_value());
    EXPECT_EQ(*interim, "HTTP/1.1 100 Continue\r\n\r\n");
    c.Send("abcde");
    auto answer = c.ReadAnswer();
    ASSERT_TRUE(answer.has_value());
    auto a = ParseAnswer(*answer);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "got:abcde");
    // The body was read to its end, so the connection may stay open and the answer need not
    // mention it.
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
  // Only the Date varies, so its shape is matched while every other byte is fixed, the order of
  // the headers included. regex_match has to cover the whole string, so trailing bytes fail too.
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
  // No Connection header here, which is the sign that the connection stays open.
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
  // With 5,000 bytes of body the same answer gains a Connection header, and it ends the connection
  // that Exchange waits on.
  EXPECT_EQ(big->Names(), (std::vector<std::string>{"Connection", "Content-Length", "Date"}));
  EXPECT_EQ(big->Header("Connection"), "close");
  // Still 1 from the plain GET: the server answered both OPTIONS requests by itself.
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

  // Names in canonical form, ordered by it with equal names in the order they were added; a name
  // that is not a token is left out; blanks and line ends at either end of a value are dropped.
  std::string repeated = Exchange("GET /repeated HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(
      repeated.starts_with("HTTP/1.1 200 OK\r\nX-A: 2\r\nX-B: 1\r\nX-B: 3\r\nX-Pad: v\r\n"
                           "Date: "))
      << repeated;
  EXPECT_EQ(repeated.find("dropped"), std::string::npos);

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
  // Up to 2,048 bytes are held back, so the full length is known and sent; one byte more forces
  // the head out early. HTTP/1.1 then turns to chunks, while HTTP/1.0 has none and marks the end
  // by closing. A length set by the handler avoids chunks at any of the sizes listed.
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
    // The 2,049-byte HTTP/1.0 answer has neither a length nor chunks, so only the close tells
    // where it ends.
    if (c.closes) {
      raw = conn.ReadUntilClose();
    } else {
      raw = conn.ReadAnswer();
    }
    ASSERT_TRUE(raw.has_value());
    auto a = ParseAnswer(*raw);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status_line, c.proto + " 200 OK");
    // The expected string takes its length from the body itself, so this line checks the letters
    // only and the next one the size. Chunk markers left in the body would show up here.
    EXPECT_EQ(a->body, std::string(a->body.size(), c.path == "/declared" ? 'd' : 'x'));
    EXPECT_EQ(a->body.size(), c.size);
    EXPECT_EQ(a->chunked, c.chunked);
    EXPECT_EQ(a->Has("Transfer-Encoding"), c.chunked);
    // Repeats the 2,048-byte edge by hand; if the server's limit moves, this line has to move with
    // the table.
    bool close_delimited = c.proto == "HTTP/1.0" && c.size > 2048;
    EXPECT_EQ(a->Has("Content-Length"), !c.chunked && !close_delimited);
    if (!c.chunked && !close_delimited) {
      EXPECT_EQ(a->Header("Content-Length"), std::to_string(c.size));
    }
    if (c.path == "/declared") {
      // Set by the handler, Content-Length stands ahead of Date; where the server adds it, it
      // comes after Date.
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
  // HTTP/1.0 closes by default, so the server has to say that it keeps the connection open.
  EXPECT_EQ(a->Header("Connection"), "keep-alive");
  // Same connection, now without the token: persistence is asked for with each request and not
  // remembered from the last.
  c.Send("GET / HTTP/1.0\r\n\r\n");
  std::string rest = c.ReadUntilClose();
  auto b = ParseAnswer(rest);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->body, "hello");
  EXPECT_EQ(b->Header("Connection"), "close");
}

TEST_F(ServerTest, AnyCloseTokenClosesTheConnection) {
  for (const char* head : {
           "GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n",
           "GET / HTTP/1.0\r\nConnection: close, Keep-Alive\r\n\r\n",
           "GET / HTTP/1.0\r\nConnection: keep-alive\r\nConnection: CLOSE\r\n\r\n",
           "GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, close\r\n\r\n",
       }) {
    // Names the failing head in the output, since the assertions in the loop are the same for
    // each.
    SCOPED_TRACE(head);
    RawHttp c(port());
    // A request behind it would be answered if the connection stayed open.
    c.Send(std::string(head) + "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    std::string got = c.ReadUntilClose();
    auto a = ParseAnswer(got);
    ASSERT_TRUE(a.has_value()) << got;
    EXPECT_EQ(a->body, "hello");
    EXPECT_EQ(a->Header("Connection"), "close");
    // The first answer accounts for every byte received, so the request sent behind it was not
    // answered.
    EXPECT_EQ(testing_support::AnswerLength(got, false, true), got.size()) << got;
  }
}

TEST_F(ServerTest, SuspectFramingEndsTheConnectionAfterItsAnswer) {
  // Content-Length beside chunked, or a coding on HTTP/1.0: the head is framed as before, but
  // whatever follows its body is never read as a request.
  struct Case {
    std::string request;
    std::string body;  // the answer's
  };
  // A complete, valid request: if the server went on reading it would be answered, and the call
  // count and the length check below would both show it.
  const std::string behind = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
  // The chunked body "abc" takes 13 bytes on the wire. A reader that went by the length of 40
  // would swallow 27 of the 35 bytes of the request behind it, and so lose its place. On HTTP/1.0
  // the length of 3 decides instead, and keep-alive is overruled.
  const std::vector<Case> cases = {
      {"POST /read HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       "got:abc"},
      {"POST /read HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 40\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       "got:abc"},
      // The handler leaves the body unread: nothing is drained to reach a next request.
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       "hello"},
      {"POST /read HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n"
       "Content-Length: 3\r\n\r\nabc",
       "got:abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // The counter runs on through the cases, so each one is measured from its own start.
    int before = fx_.calls;
    RawHttp conn(port());
    conn.Send(c.request + behind);
    std::string got = conn.ReadUntilClose();
    auto a = ParseAnswer(got);
    ASSERT_TRUE(a.has_value()) << got;
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, c.body);
    EXPECT_EQ(a->Header("Connection"), "close");
    EXPECT_EQ(testing_support::AnswerLength(got, false, true), got.size()) << got;
    EXPECT_EQ(fx_.calls, before + 1);
  }
}

TEST_F(ServerTest, HeadSendsTheHeadOfAGet) {
  RawHttp c(port());
  // One size on each side of the 2,048-byte edge, so HEAD is compared with an answer of known
  // length and with a chunked one.
  for (const char* path : {"/size/10", "/size/3000"}) {
    c.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    auto get = c.ReadAnswer();
    ASSERT_TRUE(get.has_value());
    c.Send(std::string("HEAD ") + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    // The reader must be told that no body follows: the head announces 10 bytes or chunks that
    // never come, and it would wait for them.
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
  // Two paths with a GET and a HEAD each, plus the last GET: HEAD runs the handler too.
  EXPECT_EQ(fx_.calls, 5);
}

TEST_F(ServerTest, UnreadBodyIsDrainedUpToTheLimit) {
  struct Case {
    std::size_t size;
    bool closes;
  };
  // 262,144 bytes is 256 KiB and the last size that is still drained; one byte more and the server
  // closes rather than read on. An unread body has to be cleared away first, because it lies in
  // front of the next request.
  for (const Case& c : {Case{10, false}, Case{262144, false}, Case{262145, true}}) {
    SCOPED_TRACE(c.size);
    RawHttp conn(port());
    // The whole body is sent before the answer is read, so the server has all of it to deal with
    // when the handler returns.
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
    // Both requests went out in one send, so the second answer only comes if the server stopped
    // exactly at the end of the last chunk.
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
  // Chunks of 4 and 5 bytes are joined, while the ";x=y" extension and the trailer line stay out
  // of the body.
  EXPECT_EQ(ParseAnswer(*one)->body, "got:wikipedia");
  conn.Send(
      "POST /read HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nxyz\r\n"
      "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  // The stray CR LF after "xyz" is skipped between requests. The parser itself refuses a head that
  // begins with an empty line, so the server has to drop it before parsing.
  auto two = conn.ReadAnswer();
  auto three = conn.ReadAnswer();
  ASSERT_TRUE(two.has_value());
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(ParseAnswer(*two)->body, "got:xyz");
  EXPECT_EQ(ParseAnswer(*three)->body, "hello");
  EXPECT_EQ(fx_.FinishedSoon(3), 3);

  // A body cut short fails to read, and the connection closes after the answer.
  RawHttp cut(port());
  // Announces 10 bytes but sends 3; shutting down the sending side then makes the shortage final,
  // so the read fails instead of waiting for the rest.
  cut.Send("POST /read HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc");
  cut.ShutdownSend();
  auto a = ParseAnswer(cut.ReadUntilClose());
  ASSERT_TRUE(a.has_value());
  // This 400 is the handler's own answer to the failed read, not a refusal by the server.
  EXPECT_EQ(a->status, 400);
  EXPECT_EQ(a->body, "read failed: unexpected EOF");
  EXPECT_EQ(a->Header("Connection"), "close");
}

TEST_F(ServerTest, HandlerFaultClosesTheConnectionAndServingGoesOn) {
  ::testing::internal::CaptureStderr();
  std::string got = Exchange("GET /throw HTTP/1.1\r\nHost: h\r\n\r\n");
  // The capture ends as soon as Exchange returns, so the server must write its log line before it
  // closes the connection.
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(got, "");  // the unsent "partial" is dropped
  // The line carries a timestamp and the client's port, so it is matched by pattern. The final dot
  // stands for at least one more character after the line break: further text has to follow the
  // message.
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
  // The warning must name the file that called WriteHeader, without its directory. The line number
  // is left open so that edits to this file do not break the test.
  EXPECT_NE(log.find("(server_test.cpp:"), std::string::npos) << log;
}

TEST_F(ServerTest, SemicolonInQueryIsLogged) {
  ::testing::internal::CaptureStderr();
  Exchange("GET /?a=1;b=2 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  Exchange("GET /?a=1&b=2 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  std::string log = ::testing::internal::GetCapturedStderr();
  // The first request alone has a semicolon in its query, so a second hit would mean that the
  // ampersand form was logged too, or one request twice.
  std::size_t first = log.find("semicolon");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("semicolon", first + 1), std::string::npos) << log;
}

TEST(ServerTimeouts, IdleAndSlowHeadsCloseSilently) {
  // Declared before the server for the same reason as in ServerTest: the handler points into it.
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
    // Waits far longer than the one-second timeouts, so a slow machine does not fail the test. The
    // empty Pending shows that the server closes without a parting answer.
    EXPECT_TRUE(c.WaitClosed(std::chrono::seconds(10)));
    EXPECT_EQ(c.Pending(), "");
  }
  {
    RawHttp c(server.port());
    // The blank line is missing, so the head never ends and it is the header timeout that applies.
    c.Send("GET / HTTP/1.1\r\nHost: h\r\n");
    EXPECT_TRUE(c.WaitClosed(std::chrono::seconds(10)));
    EXPECT_EQ(c.Pending(), "");
  }
  EXPECT_EQ(fx.calls, 1);
}

// The time limits of many connections at once, on both kinds of server: connections on
// strands of one context run by two threads (TestServer), and worker contexts each run by one
// thread. Each connection is closed at its own limit, in whatever order the limits come, while
// one that keeps sending requests stays open until it falls silent.
class WorkerServer {
 public:
  explicit WorkerServer(http::Handler handler, http::ServerOptions options) {
    options.host = "127.0.0.1";
    options.port = 0;
    server_ = std::make_unique<http::Server>(
        io_, std::vector<asio::io_context*>{&workers_[0], &workers_[1]}, std::move(handler),
        options);
    ok_ = server_->Listen().has_value();
    if (!ok_) return;
    asio::co_spawn(io_, server_->Serve(), asio::detached);
    threads_.emplace_back([this] { io_.run(); });
    for (auto& w : workers_) {
      threads_.emplace_back([&w] {
        auto work = asio::make_work_guard(w);
        w.run();
      });
    }
  }
  ~WorkerServer() {
    if (ok_) {
      server_->Stop();
      server_->Drain();
      for (int i = 0; i < 500 && server_->OpenConnections() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    for (auto& w : workers_) w.stop();
    io_.stop();
    for (auto& t : threads_) t.join();
    server_.reset();
  }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return server_->Port(); }

 private:
  // The workers outlive the accepting context: an accept still pending when it goes away holds
  // a socket made on a worker.
  asio::io_context workers_[2];
  asio::io_context io_;
  std::unique_ptr<http::Server> server_;
  std::vector<std::thread> threads_;
  bool ok_ = false;
};

template <typename AnyServer>
void EachConnectionClosesAtItsOwnLimit(AnyServer& server, Fixture& fx) {
  ASSERT_TRUE(server.ok());
  const std::string request = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  // Idle after an answer, some opened later than others.
  std::vector<std::unique_ptr<RawHttp>> idle;
  for (int i = 0; i < 12; ++i) {
    idle.push_back(std::make_unique<RawHttp>(server.port()));
    ASSERT_TRUE(idle.back()->Send(request));
    ASSERT_TRUE(idle.back()->ReadAnswer().has_value());
    if (i % 4 == 3) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // A head begun and never finished; a connection that never sends a byte; one whose client
  // leaves early (its limit leaves the queue with it, from among the others).
  RawHttp slow_head(server.port());
  ASSERT_TRUE(slow_head.Send("GET / HTTP/1.1\r\nHost: h\r\n"));
  RawHttp silent(server.port());
  auto leaving = std::make_unique<RawHttp>(server.port());
  ASSERT_TRUE(leaving->Send(request));
  ASSERT_TRUE(leaving->ReadAnswer().has_value());
  // Busy: a request every 50 ms for twice the idle limit, each answered on the same connection.
  RawHttp busy(server.port());
  const auto busy_until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int answered = 0;
  while (std::chrono::steady_clock::now() < busy_until) {
    ASSERT_TRUE(busy.Send(request));
    ASSERT_TRUE(busy.ReadAnswer().has_value()) << "after " << answered << " answers";
    ++answered;
    if (answered == 3) leaving.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (auto& c : idle) {
    EXPECT_TRUE(c->WaitClosed(std::chrono::seconds(10)));
    EXPECT_EQ(c->Pending(), "");
  }
  for (RawHttp* c : {&slow_head, &silent, &busy}) {
    EXPECT_TRUE(c->WaitClosed(std::chrono::seconds(10)));
    EXPECT_EQ(c->Pending(), "");
  }
  EXPECT_EQ(fx.calls, 13 + answered);
}

http::ServerOptions OneSecondLimits() {
  http::ServerOptions options;
  options.idle_timeout = std::chrono::seconds(1);
  options.header_timeout = std::chrono::seconds(1);
  return options;
}

TEST(ServerTimeouts, EachConnectionClosesAtItsOwnLimitOnStrands) {
  Fixture fx;
  TestServer server(fx.Handler(), OneSecondLimits());
  EachConnectionClosesAtItsOwnLimit(server, fx);
}

TEST(ServerTimeouts, EachConnectionClosesAtItsOwnLimitOnWorkers) {
  Fixture fx;
  WorkerServer server(fx.Handler(), OneSecondLimits());
  EachConnectionClosesAtItsOwnLimit(server, fx);
}

// A holder that only notes that it was told to leave, and leaves when the test says.
struct NotedHolder final : http::HeadBudget::Holder {
  // A plain int: where several threads share a budget, the test reads it only after joining them.
  int evictions = 0;
  void OnEviction() override { ++evictions; }
};

TEST(ServerHeadBudget, TheLargestHoldersLeaveFirst) {
  http::HeadBudget budget(100);
  NotedHolder a, b, c, d;
  budget.Hold(a, 40);
  budget.Hold(b, 10);
  // Hold sets a holder's amount rather than adding to it: 40, 10 and 50 make exactly 100.
  budget.Hold(c, 50);
  EXPECT_EQ(budget.Held(), 100u);  // at the limit is not past it
  EXPECT_EQ(a.evictions + b.evictions + c.evictions, 0);

  // Past it: the holder of a bucket above the others' goes, however recent.
  budget.Hold(d, 70);
  EXPECT_EQ(d.evictions, 1);
  EXPECT_TRUE(d.EvictionRequested());
  EXPECT_EQ(a.evictions + b.evictions + c.evictions, 0);
  // Its bytes count until it has left, but not against the others: growing meanwhile, it
  // makes nobody else leave, and it is not told twice.
  budget.Hold(d, 90);
  // 40 + 10 + 50 + 90 is 190. Without the 90 of the holder already told to go, the others are at
  // 100 and within the limit.
  EXPECT_EQ(budget.Held(), 190u);
  EXPECT_EQ(a.evictions + b.evictions + c.evictions, 0);
  EXPECT_EQ(d.evictions, 1);
  // Holding 0 ends the account and clears the request, so the holder can be used again.
  budget.Hold(d, 0);
  EXPECT_FALSE(d.EvictionRequested());
  EXPECT_EQ(budget.Held(), 100u);

  // a (40) and c (50) share a bucket: the one that has held it longest goes, and only as many
  // leave as bring the total back to the limit.
  budget.Hold(b, 12);
  // 40 + 12 + 50 is 102. Once a goes, 62 remain, so c may stay, and so may b, although its growth
  // tipped the balance.
  EXPECT_EQ(a.evictions, 1);
  EXPECT_EQ(b.evictions + c.evictions, 0);
  budget.Hold(a, 0);
  budget.Hold(b, 0);
  budget.Hold(c, 0);
  EXPECT_EQ(budget.Held(), 0u);
  EXPECT_FALSE(a.EvictionRequested());

  // One holder alone past the limit is told to leave itself; its next account starts afresh.
  budget.Hold(a, 200);
  // The second notice in all: one came from the shared bucket above and one from these 200 bytes.
  EXPECT_EQ(a.evictions, 2);
  budget.Hold(a, 0);
  budget.Hold(a, 60);
  EXPECT_EQ(a.evictions, 2);
  EXPECT_FALSE(a.EvictionRequested());
  budget.Hold(a, 0);
}

TEST(ServerHeadBudget, HoldersOnManyThreadsBalance) {
  http::HeadBudget budget(1 << 20);
  constexpr int kThreads = 4;
  // Sized once and never grown, so the holders keep their addresses while the budget and the
  // threads refer to them.
  std::vector<NotedHolder> holders(kThreads * 8);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 2000; ++round) {
        for (int i = 0; i < 8; ++i) {
          // Sizes run from 4 KiB to 1 MiB. In round 1 the shifts are 1 to 8, so one thread alone
          // reaches 2,088,960 bytes, about twice the limit, whatever the other threads do.
          budget.Hold(holders[t * 8 + i], std::size_t{4096} << ((round + i) % 9));
        }
        for (int i = 0; i < 8; ++i) {
          // Every third round lets go of everything; in between, only the holders that were told
          // to leave do so. The rest go into the next round with their accounts open, so growing
          // and shrinking in place are covered too.
          if (round % 3 == 0 || holders[t * 8 + i].EvictionRequested()) {
            budget.Hold(holders[t * 8 + i], 0);
          }
        }
      }
      for (int i = 0; i < 8; ++i) budget.Hold(holders[t * 8 + i], 0);
    });
  }
  for (auto& th : threads) th.join();
  // Every thread ended by holding 0, so anything left over would be an update lost between
  // threads.
  EXPECT_EQ(budget.Held(), 0u);
  int evictions = 0;
  for (auto& h : holders) {
    evictions += h.evictions;
    EXPECT_FALSE(h.EvictionRequested());
  }
  EXPECT_GT(evictions, 0);  // 32 holders of up to 1 MiB each went past the 1 MiB often
}

TEST(ServerHeadBudget, TheLargestUnfinishedHeadsAreRefusedFirst) {
  Fixture fx;
  http::ServerOptions options;
  options.head_budget_bytes = std::size_t{2} << 20;
  TestServer server(fx.Handler(), options);
  ASSERT_TRUE(server.ok());
  const std::string refusal = "HTTP/1.1 431 Request Header Fields Too Large" + kRefusalHeaders +
                              "431 Request Header Fields Too Large";
  auto unfinished = [](std::size_t size) {
    std::string head = "GET / HTTP/1.1\r\nHost: h\r\nX-Pad: ";
    // Pads the head to exactly size bytes: the fixed part has 32, so 6,000 leaves 5,968 of
    // padding. A size below 32 would wrap around. The line is left open, with no line break after
    // it.
    head.append(size - head.size(), 'p');
    return head;
  };

  // Heads that outgrew the first 4 KiB buffer, so they hold 8 KiB each.
  std::vector<std::unique_ptr<RawHttp>> small;
  for (int i = 0; i < 4; ++i) {
    small.push_back(std::make_unique<RawHttp>(server.port()));
    ASSERT_TRUE(small.back()->Send(unfinished(6000)));
  }
  // Heads of 600,000 bytes hold a 1 MiB buffer: two of them with the small ones are past the
  // 2 MiB, so as each new one grows, one of the huge ones is refused, never a small one.
  std::vector<std::unique_ptr<RawHttp>> huge;
  for (int i = 0; i < 6; ++i) {
    huge.push_back(std::make_unique<RawHttp>(server.port()));
    huge.back()->Send(unfinished(600000));  // fails when this one is refused meanwhile
    // The first huge head fits beside the small ones, so there is nobody to refuse yet.
    if (huge.size() < 2) continue;
    bool refused = false;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !refused && std::chrono::steady_clock::now() < deadline;) {
      // Either of the two huge heads may be the one refused, so both are polled in turn, for up to
      // 20 seconds in all.
      for (auto it = huge.begin(); it != huge.end(); ++it) {
        if ((*it)->WaitClosed(std::chrono::milliseconds(10))) {
          EXPECT_EQ((*it)->Pending(), refusal);
          // Erasing invalidates the iterator, so the loop has to be left at once.
          huge.erase(it);
          refused = true;
          break;
        }
      }
    }
    ASSERT_TRUE(refused) << "huge head " << i;
    // With one huge head left, each new round starts within the budget and goes past it by the
    // newcomer alone.
    ASSERT_EQ(huge.size(), 1u);
  }

  // Requests that are not over the budget are served as ever, and so are the heads that held
  // the least and the one huge head the budget still had room for.
  for (auto& c : small) {
    // The first CR LF ends the open X-Pad line, the second one the head, and the request becomes
    // complete.
    ASSERT_TRUE(c->Send("\r\n\r\n"));
    auto a = c->ReadAnswer();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(ParseAnswer(*a)->body, "hello");
  }
  ASSERT_TRUE(huge[0]->Send("\r\n\r\n"));
  auto last = huge[0]->ReadAnswer();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(ParseAnswer(*last)->body, "hello");
  RawHttp plain(server.port());
  plain.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  auto a = plain.ReadAnswer();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(ParseAnswer(*a)->body, "hello");
  // Four small heads, the surviving huge one and the plain request; the refused ones never reached
  // the handler.
  EXPECT_EQ(fx.calls, 6);
}

// This process's socket listening on `port`, or -1.
int ListenerOf(std::uint16_t port) {
  // On Linux each entry here is named after an open descriptor of this process. Those that are not
  // sockets fail in getsockopt and are passed over.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(e.path().filename().c_str());
    int listening = 0;
    socklen_t len = sizeof listening;
    sockaddr_in addr{};
    socklen_t alen = sizeof addr;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) == 0 &&
        addr.sin_family == AF_INET && ntohs(addr.sin_port) == port) {
      // The server still owns this descriptor: the caller may act on the socket but must not close
      // it.
      return fd;
    }
  }
  return -1;
}

TEST(ServerListen, ErrorsReadAsTheLogShowsThem) {
  asio::io_context io;
  http::ServerOptions options;
  options.host = "127.0.0.1";
  // Port 0 lets the system pick a free one; Port() gives the real number after Listen, and the
  // second server is then pointed at it.
  options.port = 0;
  auto nothing = [](http::Request&, http::ResponseWriter&) -> asio::awaitable<void> { co_return; };
  http::Server first(io, nothing, options);
  ASSERT_TRUE(first.Listen().has_value());
  const std::string shown = "127.0.0.1:" + std::to_string(first.Port());
  options.port = first.Port();
  http::Server second(io, nothing, options);
  auto r = second.Listen();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "listen tcp " + shown + ": bind: address already in use");

  // A listening socket that stops listening fails every accept the same way: serving ends
  // with that failure, not with a retry.
  std::string ended;
  bool done = false;
  // The callback writes to local variables, so io must not run it after this test has returned.
  asio::co_spawn(io, first.Serve(), [&](std::exception_ptr, std::string text) {
    ended = std::move(text);
    done = true;
  });
  // Gives Serve the time to start and wait in an accept before the socket is changed under it.
  io.run_for(std::chrono::milliseconds(50));
  int fd = ListenerOf(first.Port());
  ASSERT_GE(fd, 0);
  // On Linux this ends the listening state without closing the descriptor, so accept fails with
  // EINVAL, the "invalid argument" expected below.
  ASSERT_EQ(shutdown(fd, SHUT_RD), 0);
  ::testing::internal::CaptureStderr();
  // Returns as soon as no work is left; the five seconds are only the limit for a server that does
  // not stop.
  io.run_for(std::chrono::seconds(5));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(done);
  EXPECT_EQ(ended, "accept tcp " + shown + ": invalid argument");
  // The failure is handed back as Serve's result and nothing is written to the log.
  EXPECT_EQ(log, "");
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
  // io has not run yet, so Serve is only queued: a stop that comes before its first step must
  // still end it.
  first.Stop();
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(done);
  // Only asks for some text, since the wording after a stop is not fixed here.
  EXPECT_FALSE(ended.empty());
}

}  // namespace
