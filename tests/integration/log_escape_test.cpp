// What the real binary writes to standard error for submitted links that hold C1 controls,
// bidirectional embeddings, overrides and isolates, or bytes that are not valid UTF-8: the
// links are stored as submitted, but no such character reaches the log raw, and ordinary links
// (non-ASCII letters included) are logged byte for byte. Needs the private database and
// $SHORTENER_BINARY; the service listens on port 5252, so this runs inside the test namespace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "support/raw_http.h"
#include "support/service_process.h"
#include "support/test_db.h"
#include "text/quote.h"
#include "url/url.h"

namespace {

using testing_support::Answer;
using testing_support::RawHttp;
using namespace std::chrono_literals;

constexpr std::uint16_t kPort = 5252;
constexpr std::string_view kBase = "sho.rt";

std::optional<Answer> Exchange(const std::string& request) {
  RawHttp client(kPort);
  if (!client.Connected() || !client.Send(request)) return std::nullopt;
  auto bytes = client.ReadAnswer(false, 10s);
  if (!bytes) return std::nullopt;
  return testing_support::ParseAnswer(*bytes);
}

std::string Post(std::string_view path, std::string_view body, std::string_view content_type = "") {
  std::string req = "POST " + std::string(path) +
                    " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n";
  if (!content_type.empty()) req += "Content-Type: " + std::string(content_type) + "\r\n";
  return req + "\r\n" + std::string(body);
}

// Different on every run, so each run stores new rows (an existing link logs the same lines).
std::string Unique() {
  static std::atomic<int> n{0};
  return std::to_string(getpid()) + "-" + std::to_string(time(nullptr)) + "-" + std::to_string(n++);
}

// Every byte as %XX, for a url-encoded form body.
std::string FormEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

// The first character of `log` that must not reach a log raw, described with its line, or
// nullopt: a control other than the line feed, a C1 control, a bidirectional embedding,
// override or isolate, or a byte that does not begin a valid UTF-8 sequence.
std::optional<std::string> FirstRawUnsafe(std::string_view log) {
  auto describe = [&](std::size_t at, const std::string& what) {
    std::size_t start = log.rfind('\n', at);
    start = start == std::string_view::npos ? 0 : start + 1;
    std::size_t end = log.find('\n', at);
    if (end == std::string_view::npos) end = log.size();
    return what + " at offset " + std::to_string(at) + " in the line " +
           text::Quote(log.substr(start, end - start));
  };
  std::size_t i = 0;
  while (i < log.size()) {
    auto b0 = static_cast<unsigned char>(log[i]);
    if (b0 < 0x80) {
      if ((b0 < 0x20 && b0 != '\n') || b0 == 0x7F) return describe(i, "control byte");
      ++i;
      continue;
    }
    std::size_t len = b0 >= 0xC2 && b0 <= 0xDF   ? 2
                      : b0 >= 0xE0 && b0 <= 0xEF ? 3
                      : b0 >= 0xF0 && b0 <= 0xF4 ? 4
                                                 : 0;
    if (len == 0 || i + len > log.size()) return describe(i, "invalid UTF-8");
    char32_t r = b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      auto b = static_cast<unsigned char>(log[i + k]);
      if ((b & 0xC0) != 0x80) return describe(i, "invalid UTF-8");
      r = r << 6 | (b & 0x3F);
    }
    bool shortest = len == 2 || (len == 3 && r >= 0x800) || (len == 4 && r >= 0x10000);
    if (!shortest || (r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) {
      return describe(i, "invalid UTF-8");
    }
    if (r <= 0x9F) return describe(i, "C1 control");
    if ((r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069)) {
      return describe(i, "bidirectional control");
    }
    i += len;
  }
  return std::nullopt;
}

// Whether `log` holds `want` (a line's content with what frames it); a failure names it without
// dumping the whole log.
::testing::AssertionResult Holds(const std::string& log, const std::string& want) {
  if (log.find(want) != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no " << text::Quote(want) << " in the log";
}

// A submitted link and how a log line must show it.
struct Nasty {
  std::string link;
  std::string logged;
};

// Accepted links, each holding characters that must not reach the log raw. In the query and
// the opaque part the normalised form keeps them too; in the path and the host it %-escapes them.
std::vector<Nasty> NastyLinks(const std::string& u) {
  return {
      {"http://example.com/" + u +
           "?\xc2\x9b"
           "31m",
       "http://example.com/" + u + R"(?\u009b31m)"},
      {"http://example.com/" + u +
           "/a\xc2\x85"
           "b",
       "http://example.com/" + u + R"(/a\u0085b)"},
      {"https://example.com/" + u + "?file=\u202etxt.exe",
       "https://example.com/" + u + R"(?file=\u202etxt.exe)"},
      {"mailto:" + u + "\u2066x\u2069@example.com", "mailto:" + u + R"(\u2066x\u2069@example.com)"},
      {"http://example.com/" + u + "?q=\xff\x9b\xc3(",
       "http://example.com/" + u + R"(?q=\xff\x9b\xc3()"},
      {"http://ex\u202dample.com/" + u, R"(http://ex\u202dample.com/)" + u},
  };
}

// Links with nothing to escape, non-ASCII letters, quotes and backslashes included.
std::vector<std::string> OrdinaryLinks(const std::string& u) {
  return {
      "https://example.com/" + u + "/m\u00fcnchen?stra\u00dfe=\u00fc",
      "https://example.com/" + u + "/\u65e5\u672c\u8a9e?q=\u4e2d\u6587&k=\ud55c\uad6d\uc5b4",
      "https://example.com/" + u + R"(?a="b"&c=\d)",
      "https://example.com/" + u + "/\u00a0\u200b\u200e",
  };
}

class LogEscape : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto db = testdb::Find();
    if (!db || testsvc::BinaryPath().empty()) return;
    testsvc::Options o;
    o.env = {{"SHORTENER_DB_PASSWORD_FILE", std::getenv("SHORTENER_DB_PASSWORD_FILE")},
             {"SHORTENER_PUBLIC_HOST", std::string(kBase)}};
    process_ = new testsvc::ServiceProcess(o);
    if (!process_->Start() || !process_->WaitListening(kPort, 20s)) {
      ADD_FAILURE() << "the service did not start: " << process_->Stderr();
    }
  }
  static void TearDownTestSuite() {
    delete process_;
    process_ = nullptr;
  }
  void SetUp() override {
    if (process_ == nullptr) GTEST_SKIP() << "needs the private database and $SHORTENER_BINARY";
  }

  // The token of a short link that the service answered with.
  static std::string TokenOf(std::string_view short_link) {
    return std::string(short_link.substr(kBase.size() + 1));
  }
  // The long link stored for `token`.
  static std::string Resolve(const std::string& token) {
    auto a = Exchange("GET /api/unshorten/" + token + " HTTP/1.1\r\nHost: t\r\n\r\n");
    return a ? a->body : "<no answer>";
  }
  // Shortens through the API; the store must give the link back byte for byte.
  static void ShortenThroughApi(const std::string& link) {
    auto a = Exchange(Post("/api/shorten", link));
    ASSERT_TRUE(a);
    ASSERT_EQ(a->status, 200) << text::Quote(link) << ": " << a->body;
    ASSERT_TRUE(a->body.starts_with(std::string(kBase) + "/")) << a->body;
    EXPECT_EQ(Resolve(TokenOf(a->body)), link) << "stored as submitted: " << text::Quote(link);
  }
  static void ShortenThroughForm(const std::string& link) {
    auto a =
        Exchange(Post("/", "userLink=" + FormEncode(link), "application/x-www-form-urlencoded"));
    ASSERT_TRUE(a);
    ASSERT_EQ(a->status, 200) << text::Quote(link);
    auto at = a->body.find(std::string(kBase) + "/");
    ASSERT_NE(at, std::string::npos) << "no short link on the page for " << text::Quote(link);
    EXPECT_EQ(Resolve(a->body.substr(at + kBase.size() + 1, 4)), link)
        << "stored as submitted: " << text::Quote(link);
  }

  // What the service wrote to standard error from offset `from` on, after a line feed so that
  // every line in it, the first included, follows one.
  static std::string LogSince(std::size_t from) { return "\n" + process_->Stderr().substr(from); }

  static testsvc::ServiceProcess* process_;
};

testsvc::ServiceProcess* LogEscape::process_ = nullptr;

TEST_F(LogEscape, ApiLogLinesHoldNoRawControlOrBidiCharacter) {
  std::size_t from = process_->Stderr().size();
  std::string u = "api-" + Unique();
  for (const Nasty& n : NastyLinks(u)) ShortenThroughApi(n.link);
  // A refused link is logged inside the parser's error text.
  std::string refused = "example.com/" + u + "\xc2\x9b\u202e\xff";
  auto a = Exchange(Post("/api/shorten", refused));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 400);

  std::string log = LogSince(from);
  auto unsafe = FirstRawUnsafe(log);
  EXPECT_FALSE(unsafe.has_value()) << *unsafe;
  for (const Nasty& n : NastyLinks(u)) {
    // The link as received, then its normalised form, each on its own line, escaped.
    EXPECT_TRUE(Holds(log, " " + n.logged + "\n")) << text::Quote(n.link);
    auto parsed = url::ParseRequestUri(n.link);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_TRUE(Holds(log, " " + text::EscapeForLog(parsed->String()) + "\n"));
  }
  EXPECT_TRUE(Holds(log, " parse \"example.com/" + u +
                             R"(\u009b\u202e\xff": invalid URI for request)"
                             "\n"));
}

TEST_F(LogEscape, FormEchoHoldsNoRawControlOrBidiCharacter) {
  std::size_t from = process_->Stderr().size();
  std::string u = "form-" + Unique();
  for (const Nasty& n : NastyLinks(u)) ShortenThroughForm(n.link);
  std::string refused = "example.com/" + u + "\xc2\x9b\u202e\xff";
  auto a =
      Exchange(Post("/", "userLink=" + FormEncode(refused), "application/x-www-form-urlencoded"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);

  std::string log = LogSince(from);
  auto unsafe = FirstRawUnsafe(log);
  EXPECT_FALSE(unsafe.has_value()) << *unsafe;
  // The echo is a bare line: no time stamp in front.
  for (const Nasty& n : NastyLinks(u)) {
    EXPECT_TRUE(Holds(log, "\n" + n.logged + "\n")) << text::Quote(n.link);
  }
  EXPECT_TRUE(Holds(log, "\nexample.com/" + u +
                             R"(\u009b\u202e\xff)"
                             "\n"));
}

TEST_F(LogEscape, OrdinaryLinksAreLoggedByteForByte) {
  std::size_t from = process_->Stderr().size();
  std::string u = "plain-" + Unique();
  for (const std::string& link : OrdinaryLinks(u)) ShortenThroughApi(link);
  std::string log = LogSince(from);
  for (const std::string& link : OrdinaryLinks(u)) {
    EXPECT_TRUE(Holds(log, " " + link + "\n")) << "the link as received";
    auto parsed = url::ParseRequestUri(link);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_TRUE(Holds(log, " " + parsed->String() + "\n")) << "its normalised form";
  }
  // The form's echo shows letters of any script as they are.
  std::string form_link = OrdinaryLinks("form-" + u)[1];
  ShortenThroughForm(form_link);
  EXPECT_TRUE(Holds(LogSince(from), "\n" + form_link + "\n"));
}

}  // namespace
