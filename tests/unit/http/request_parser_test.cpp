/*
 * Feeds literal byte strings to the request-head parser and checks what comes out: the refusal,
 * the split-up request, the framing of the body and whether the connection may persist. The parser
 * tests go through Feed, which drives one parser over growing prefixes of the same bytes and
 * copies its answers into a Parsed. The refusal table repeats this at every split point, which
 * pins the rule that a result never depends on how the bytes arrived. The last test needs no
 * parser: it turns error codes into answer bytes and compares them whole.
 */
#include "http/request_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using http::HeadError;
using http::RequestParser;

// Feed's parser is local, so its answers are copied here; only req is filled by Parse itself. The
// flags and head_size are copied even after a refusal, so a test should look at status or error
// before relying on them.
struct Parsed {
  RequestParser::Status status = RequestParser::Status::kNeedMore;
  HeadError error = HeadError::kNone;
  std::size_t head_size = 0;
  bool chunked = false;
  bool wants_close = false;
  bool keep_alive_10 = false;
  http::Request req;
};

// Parses `data` fed as growing prefixes: the first `split` bytes, then everything.
Parsed Feed(std::string_view data, std::size_t split) {
  Parsed p;
  RequestParser parser;
  p.status = parser.Parse(data.substr(0, split), p.req);
  // The second call gets the whole input again, not just the bytes after the split, and the same
  // req: the parser has to remember how far it got. A refusal or a finished head in the first part
  // ends the feeding, so a later call cannot cover up an early wrong verdict.
  if (p.status == RequestParser::Status::kNeedMore) p.status = parser.Parse(data, p.req);
  p.error = parser.Error();
  p.head_size = parser.HeadSize();
  p.chunked = parser.Chunked();
  p.wants_close = parser.WantsClose();
  p.keep_alive_10 = parser.WantsKeepAlive10();
  return p;
}

// Joins the fields in stored order and with their stored spelling, so one string comparison covers
// names, values, order and duplicates. Two fields Host: h and X: a become "Host=h;X=a;".
std::string HeaderDump(const http::Headers& h) {
  std::string out;
  for (const auto& f : h.Fields()) out += f.name + "=" + f.value + ";";
  return out;
}

TEST(RequestParser, RefusalsAtEverySplit) {
  struct Case {
    std::string head;
    HeadError want;
  };
  // The kNone rows mark how far acceptance goes: HTTP/1.0 and CONNECT need no Host, an empty Host
  // value will do, and HTTP/1.0 ignores even an unknown transfer coding. "Host : h" counts as a
  // missing Host, not as a bad name. The length of twenty nines is past the largest 64-bit number,
  // so it must be refused rather than wrap. The literal with \x01 is cut in two because a
  // following b would be read as another hex digit.
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", HeadError::kNone},
      {"GET / HTTP/1.0\r\n\r\n", HeadError::kNone},
      {"CONNECT h.example:443 HTTP/1.1\r\n\r\n", HeadError::kNone},
      {"GET / HTTP/1.1\r\nHost:\r\n\r\n", HeadError::kNone},
      {"GET / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
       HeadError::kUnsupportedTransferEncoding},
      {"GET / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, chunked\r\n\r\n",
       HeadError::kUnsupportedTransferEncoding},
      {"GET / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       HeadError::kUnsupportedTransferEncoding},
      {"GET / HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n", HeadError::kNone},
      {"GET / HTTP/2.0\r\nHost: h\r\n\r\n", HeadError::kUnsupportedVersion},
      {"GET / HTTP/0.9\r\nHost: h\r\n\r\n", HeadError::kUnsupportedVersion},
      {"GET / HTTP/1.1\r\n\r\n", HeadError::kMissingHost},
      {"GET / HTTP/1.1\r\nHost : h\r\n\r\n", HeadError::kMissingHost},
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", HeadError::kMalformedHost},
      {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", HeadError::kMalformedHost},
      {"GET / HTTP/1.1\r\nHost: h\r\nBad Name: x\r\n\r\n", HeadError::kInvalidHeaderName},
      {"GET / HTTP/1.1\r\nHost: h\r\nX(y): x\r\n\r\n", HeadError::kInvalidHeaderName},
      {"GET / HTTP/1.1\r\nHost: h\r\n: x\r\n\r\n", HeadError::kInvalidHeaderName},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: a\x01"
       "b\r\n\r\n",
       HeadError::kInvalidHeaderValue},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: a\rb\r\n\r\n", HeadError::kInvalidHeaderValue},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: a\x7f\r\n\r\n", HeadError::kInvalidHeaderValue},
      {"GET /\r\nHost: h\r\n\r\n", HeadError::kBadRequest},
      {"GET / HTTP/1.1 \r\nHost: h\r\n\r\n", HeadError::kBadRequest},
      {"GET  / HTTP/1.1\r\nHost: h\r\n\r\n", HeadError::kBadRequest},
      {"GET / HTTX/1.1\r\nHost: h\r\n\r\n", HeadError::kBadRequest},
      {"GET / HTTP/1.10\r\nHost: h\r\n\r\n", HeadError::kBadRequest},
      {"G@T / HTTP/1.1\r\nHost: h\r\n\r\n", HeadError::kBadRequest},
      {" GET / HTTP/1.1\r\nHost: h\r\n\r\n", HeadError::kBadRequest},
      {"GET foo HTTP/1.1\r\nHost: h\r\n\r\n", HeadError::kBadRequest},
      {"\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", HeadError::kBadRequest},
      {"GET / HTTP/1.1\r\nHost: h\r\nNoColon\r\n\r\n", HeadError::kBadRequest},
      {"GET / HTTP/1.1\r\n folded: x\r\nHost: h\r\n\r\n", HeadError::kBadRequest},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", HeadError::kBadRequest},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
       HeadError::kBadRequest},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", HeadError::kBadRequest},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1x\r\n\r\n", HeadError::kBadRequest},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999999999999\r\n\r\n",
       HeadError::kBadRequest},
  };
  for (const auto& c : cases) {
    // With the split at the full size the first Parse call already sees everything, which makes
    // this the reference for the split runs below.
    Parsed whole = Feed(c.head, c.head.size());
    EXPECT_EQ(whole.error, c.want) << c.head;
    // Both ends are included: split 0 starts with an empty input, and the last split repeats the
    // one-call case. Cuts inside a CR LF pair, a name or a number all occur on the way.
    for (std::size_t split = 0; split <= c.head.size(); ++split) {
      Parsed p = Feed(c.head, split);
      ASSERT_EQ(p.error, whole.error) << c.head << " split " << split;
      ASSERT_EQ(p.status, whole.status) << c.head << " split " << split;
      // After a refusal only error and status are compared; the size and fields are checked for
      // accepted heads alone.
      if (c.want == HeadError::kNone) {
        ASSERT_EQ(p.head_size, c.head.size());
        ASSERT_EQ(HeaderDump(p.req.headers), HeaderDump(whole.req.headers));
        ASSERT_EQ(p.req.path, whole.req.path);
      }
    }
    // Every strict prefix of an acceptable head asks for more.
    if (c.want == HeadError::kNone) {
      // Stops one byte short of the full head, so even a head lacking just its last line feed must
      // not be reported as done. Each prefix gets a new parser, so nothing carries over from a
      // shorter one.
      for (std::size_t n = 0; n < c.head.size(); ++n) {
        RequestParser parser;
        http::Request req;
        ASSERT_EQ(parser.Parse(std::string_view(c.head).substr(0, n), req),
                  RequestParser::Status::kNeedMore)
            << c.head << " prefix " << n;
      }
    }
  }
}

TEST(RequestParser, FieldsOfTheHead) {
  const std::string head =
      "GET /a%20b/c?x=1;y=2 HTTP/1.1\r\nHost: example.com:8080\r\nX-Pad:   v  w \t\r\n"
      "X-Fold: one\r\n  two\r\n\r\nBODY";
  Parsed p = Feed(head, 0);
  ASSERT_EQ(p.status, RequestParser::Status::kDone);
  // The four bytes of BODY lie past the blank line and must not be counted, or the caller would
  // lose the start of the body.
  EXPECT_EQ(p.head_size, head.size() - 4);
  EXPECT_EQ(p.req.method, "GET");
  EXPECT_EQ(p.req.target, "/a%20b/c?x=1;y=2");
  EXPECT_EQ(p.req.proto, "HTTP/1.1");
  // Only path is percent-decoded: %20 becomes a space here, while target and raw_path keep the
  // bytes as sent.
  EXPECT_EQ(p.req.path, "/a b/c");
  EXPECT_EQ(p.req.raw_path, "/a%20b/c");
  EXPECT_EQ(p.req.raw_query, "x=1;y=2");
  EXPECT_TRUE(p.req.has_query);
  EXPECT_EQ(p.req.scheme, "");
  EXPECT_EQ(p.req.host, "example.com:8080");
  EXPECT_EQ(p.req.content_length, 0);
  // Blanks around a value go, those inside stay: "   v  w \t" gives "v  w". A folded line is
  // joined with a single space, whatever its indent, so "one" and "  two" give "one two".
  EXPECT_EQ(HeaderDump(p.req.headers), "Host=example.com:8080;X-Pad=v  w;X-Fold=one two;");
  EXPECT_FALSE(p.wants_close);
}

TEST(RequestParser, AbsoluteFormTakesItsHostFromTheTarget) {
  Parsed p = Feed("GET http://h.example/p/q? HTTP/1.1\r\nHost: other\r\n\r\n", 10);
  ASSERT_EQ(p.status, RequestParser::Status::kDone);
  EXPECT_EQ(p.req.scheme, "http");
  EXPECT_EQ(p.req.authority, "h.example");
  EXPECT_EQ(p.req.host, "h.example");
  EXPECT_EQ(p.req.path, "/p/q");
  EXPECT_TRUE(p.req.has_query);
  EXPECT_EQ(p.req.raw_query, "");
}

TEST(RequestParser, Framing) {
  struct Case {
    std::string head;
    bool chunked;
    // -1 stands for a length not known in advance, as with a chunked body; 0 means that there is
    // no body.
    std::int64_t length;
    bool has_length_header;
  };
  // Repeated lengths pass when they agree, as with 7 and 7. On HTTP/1.1 a chunked coding beats
  // Content-Length, which then vanishes from the headers; on HTTP/1.0 the coding is ignored and
  // the length of 3 holds.
  const std::vector<Case> cases = {
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 12\r\n\r\n", false, 12, true},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 7\r\nContent-Length: 7\r\n\r\n", false, 7,
       true},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\nContent-Length: 5\r\n\r\n",
       true, -1, false},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", false, 3,
       true},
      {"POST / HTTP/1.1\r\nHost: h\r\n\r\n", false, 0, false},
  };
  for (const auto& c : cases) {
    Parsed p = Feed(c.head, 0);
    ASSERT_EQ(p.status, RequestParser::Status::kDone) << c.head;
    EXPECT_EQ(p.chunked, c.chunked) << c.head;
    EXPECT_EQ(p.req.content_length, c.length) << c.head;
    EXPECT_EQ(p.req.headers.Has("Content-Length"), c.has_length_header) << c.head;
    // The coding is reported through Chunked alone. The header is taken out even on HTTP/1.0,
    // where it had no effect on the framing.
    EXPECT_FALSE(p.req.headers.Has("Transfer-Encoding")) << c.head;
  }
}

TEST(RequestParser, ConnectionPersistence) {
  struct Case {
    std::string head;
    bool close;
    bool keep_alive_10;
  };
  // HTTP/1.1 persists unless told to close, HTTP/1.0 closes unless told to keep alive. Tokens are
  // compared whole and without regard to case, across repeated and folded headers, so "closed" and
  // "xclose" do not count. The second flag is set only for an HTTP/1.0 request that really stays
  // open.
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", false, false},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", true, false},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: Keep-Alive, CLOSE\r\n\r\n", true, false},
      {"GET / HTTP/1.0\r\n\r\n", true, false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, true},
      {"GET / HTTP/1.0\r\nConnection: keep-alive, upgrade\r\n\r\n", false, true},
      // Any "close" token wins, wherever it stands: an HTTP/1.0 request that names both
      // does not stay open.
      {"GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", true, false},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive ,\tClose\r\n\r\n", true, false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n", true, false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive,\r\n close\r\n\r\n", true, false},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: , close,\r\n\r\n", true, false},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: closed, xclose\r\n\r\n", false, false},
      // Framing a proxy might read otherwise ends the connection after the answer.
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", false, false},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       true, false},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n"
       "Connection: keep-alive\r\n\r\n",
       true, false},
      {"POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n"
       "Content-Length: 3\r\n\r\n",
       true, false},
      {"POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n", true,
       false},
  };
  for (const auto& c : cases) {
    Parsed p = Feed(c.head, 0);
    ASSERT_EQ(p.status, RequestParser::Status::kDone) << c.head;
    EXPECT_EQ(p.wants_close, c.close) << c.head;
    EXPECT_EQ(p.keep_alive_10, c.keep_alive_10) << c.head;
  }
}

TEST(RequestParser, HeadBudget) {
  const std::string start = "GET / HTTP/1.1\r\nHost: h\r\nX-Big: ";
  const std::string end = "\r\n\r\n";
  // The padding is the limit less the fixed parts, so the request line and the closing blank line
  // count towards the limit as well. One more byte of padding below turns kDone into kTooLarge.
  std::string at_limit =
      start + std::string(http::kMaxHeadBytes - start.size() - end.size(), 'a') + end;
  ASSERT_EQ(at_limit.size(), http::kMaxHeadBytes);
  EXPECT_EQ(Feed(at_limit, 0).status, RequestParser::Status::kDone);

  std::string over =
      start + std::string(http::kMaxHeadBytes - start.size() - end.size() + 1, 'a') + end;
  Parsed p = Feed(over, 0);
  EXPECT_EQ(p.status, RequestParser::Status::kError);
  EXPECT_EQ(p.error, HeadError::kTooLarge);

  // Bare line feeds end a head as well as CR LF pairs.
  Parsed lf = Feed("GET / HTTP/1.1\nHost: h\n\nrest", 5);
  EXPECT_EQ(lf.status, RequestParser::Status::kDone);
  EXPECT_EQ(lf.head_size, 24u);
}

TEST(RequestParser, RefusalBytes) {
  const std::string headers =
      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  struct Case {
    HeadError error;
    std::string want;
  };
  // The body repeats the status text, except for the 501, which has its own wording. There is no
  // Content-Length, so the client finds the end of the body by the close of the connection.
  const std::vector<Case> cases = {
      {HeadError::kTooLarge, "HTTP/1.1 431 Request Header Fields Too Large" + headers +
                                 "431 Request Header Fields Too Large"},
      {HeadError::kUnsupportedTransferEncoding,
       "HTTP/1.1 501 Not Implemented" + headers + "Unsupported transfer encoding"},
      {HeadError::kUnsupportedVersion,
       "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version" + headers +
           "505 HTTP Version Not Supported: unsupported protocol version"},
      {HeadError::kMissingHost, "HTTP/1.1 400 Bad Request: missing required Host header" + headers +
                                    "400 Bad Request: missing required Host header"},
      {HeadError::kMalformedHost, "HTTP/1.1 400 Bad Request: malformed Host header" + headers +
                                      "400 Bad Request: malformed Host header"},
      {HeadError::kInvalidHeaderName, "HTTP/1.1 400 Bad Request: invalid header name" + headers +
                                          "400 Bad Request: invalid header name"},
      {HeadError::kInvalidHeaderValue, "HTTP/1.1 400 Bad Request: invalid header value" + headers +
                                           "400 Bad Request: invalid header value"},
      {HeadError::kBadRequest, "HTTP/1.1 400 Bad Request" + headers + "400 Bad Request"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::RefusalAnswer(c.error), c.want);
}

}  // namespace
