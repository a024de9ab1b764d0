// The link page and the QR codes on the real binary: the SVG and the PNG read back with a QR
// reader (zbarimg; the SVG through rsvg-convert) as the short link with its scheme, browsers may
// keep them a day and revalidate them with their entity tag, and unknown tokens and a database
// that is away get exactly the answers of "/{token}". Without the setting none of these routes
// exists: "/AbCd.svg" and "/AbCd+" are looked up as tokens, as always. A code is drawn once and
// kept, which the operator listener's metrics show.
// Needs the private database, $SHORTENER_BINARY, and zbarimg and rsvg-convert (Debian's
// zbar-tools and librsvg2-bin) for the read-back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include "link_features.h"

namespace {

using ::testing::HasSubstr;
using namespace link_features;
using testing_support::Answer;
using testing_support::Exchange;

bool HaveTool(const char* name) {
  return std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0;
}

// What zbarimg reads in the image `bytes` ("QR-Code:<text>" lines), converting an SVG to PNG
// first.
std::string ReadQr(const std::string& bytes, bool svg) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("qr-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path image = dir / (svg ? "code.svg" : "code.png");
  std::ofstream(image, std::ios::binary) << bytes;
  if (svg) {
    fs::path png = dir / "from-svg.png";
    std::string cmd =
        "rsvg-convert -w 300 -b white -o '" + png.string() + "' '" + image.string() + "' 2>&1";
    if (std::system(cmd.c_str()) != 0) return "rsvg-convert failed";
    image = png;
  }
  std::string cmd = "zbarimg --quiet '" + image.string() + "' 2>/dev/null";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  fs::remove_all(dir);
  return out;
}

class LinkPage : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = testdb::Find();
    if (!db || db->socket.empty() || testsvc::BinaryPath().empty()) {
      GTEST_SKIP() << "needs the private database, its socket and $SHORTENER_BINARY";
    }
    db_ = *db;
  }
  void TearDown() override {
    if (std::getenv("SHORTENER_DB_DIR") != nullptr && !DbScript("status")) DbScript("start");
  }
  testdb::TestDb db_;
};

TEST_F(LinkPage, QrCodesReadBackAsTheShortLinkWithItsScheme) {
  if (!HaveTool("zbarimg") || !HaveTool("rsvg-convert")) {
    GTEST_SKIP() << "needs zbarimg (zbar-tools) and rsvg-convert (librsvg2-bin)";
  }
  for (const char* scheme : {"", "https"}) {
    Env env = {{"SHORTENER_LINK_PAGE", "on"}};
    if (*scheme != '\0') env.push_back({"SHORTENER_PUBLIC_SCHEME", scheme});
    Running service(env);
    ASSERT_TRUE(service.started()) << service.Stderr();
    std::string token = Shorten(testing_support::UniqueLink("qr"));
    const std::string want =
        "QR-Code:" + std::string(*scheme ? scheme : "http") + "://" + kBase + "/" + token + "\n";
    auto svg = Exchange(Request("/" + token + ".svg"));
    auto png = Exchange(Request("/" + token + ".png"));
    ASSERT_TRUE(svg && png);
    EXPECT_EQ(svg->status, 200);
    EXPECT_EQ(png->status, 200);
    EXPECT_EQ(svg->Header("Content-Type"), "image/svg+xml");
    EXPECT_EQ(png->Header("Content-Type"), "image/png");
    EXPECT_EQ(ReadQr(svg->body, true), want);
    EXPECT_EQ(ReadQr(png->body, false), want);
  }
}

TEST_F(LinkPage, BrowsersKeepTheCodeADayAndRevalidateItByItsTag) {
  Running service(Env{{"SHORTENER_LINK_PAGE", "on"}});
  ASSERT_TRUE(service.started()) << service.Stderr();
  std::string token = Shorten(testing_support::UniqueLink("qr-etag"));
  for (const char* ext : {".svg", ".png"}) {
    std::string path = "/" + token + ext;
    auto first = Exchange(Request(path));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Header("Cache-Control"), "public, max-age=86400");
    std::string tag = first->Header("Etag");
    ASSERT_TRUE(std::regex_match(tag, std::regex(R"("q[0-9a-f]{16}")"))) << tag;
    auto again = Exchange(Request(path));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Header("Etag"), tag);
    EXPECT_EQ(again->body, first->body);

    const std::pair<std::string, int> cases[] = {
        {tag, 304}, {"W/" + tag, 304},  {"\"other\", " + tag, 304},
        {"*", 304}, {"\"other\"", 200}, {tag.substr(0, tag.size() - 2) + "\"", 200},
    };
    for (const auto& [value, status] : cases) {
      auto a = Exchange(Request(path, {"If-None-Match: " + value}));
      ASSERT_TRUE(a) << value;
      EXPECT_EQ(a->status, status) << ext << " If-None-Match: " << value;
      if (status == 304) {
        EXPECT_EQ(a->body, "");
        EXPECT_EQ(a->Header("Etag"), tag);
        EXPECT_EQ(a->Header("Cache-Control"), "public, max-age=86400");
      }
    }
    auto head = Exchange(Request(path, {"If-None-Match: " + tag}, "HEAD"), true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 304);
  }
}

// The metrics of the operator listener, read on its port.
std::string Metrics(std::uint16_t port) {
  testing_support::RawHttp client(port);
  if (!client.Connected() || !client.Send("GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n")) return "";
  auto bytes = client.ReadAnswer(false, 10s);
  if (!bytes) return "";
  auto a = testing_support::ParseAnswer(*bytes);
  return a ? a->body : "";
}

// A series' value in an exposition; -1 when it is not there.
double Sample(const std::string& exposition, const std::string& series) {
  auto at = exposition.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::atof(exposition.c_str() + at + series.size() + 2);
}

// Each code is drawn once: every later request, plain, conditional or HEAD, is answered from
// what was drawn, exactly as the first, and the drawing count says so.
TEST_F(LinkPage, EachCodeIsDrawnOnceAndAnsweredAlikeAfterwards) {
  constexpr std::uint16_t kAdminPort = 5253;
  Running service(Env{{"SHORTENER_LINK_PAGE", "on"}, {"SHORTENER_ADMIN_LISTEN", "127.0.0.1:5253"}});
  ASSERT_TRUE(service.started()) << service.Stderr();
  ASSERT_TRUE(service.process().WaitListening(kAdminPort, 5s)) << service.Stderr();
  const std::string tokens[] = {Shorten(testing_support::UniqueLink("qr-once")),
                                Shorten(testing_support::UniqueLink("qr-once"))};
  for (const std::string& token : tokens) {
    for (const char* ext : {".svg", ".png"}) {
      const std::string path = "/" + token + ext;
      auto first = Exchange(Request(path));
      ASSERT_TRUE(first);
      ASSERT_EQ(first->status, 200);
      const std::string tag = first->Header("Etag");
      for (int i = 0; i < 3; ++i) {
        auto again = Exchange(Request(path));
        ASSERT_TRUE(again);
        EXPECT_EQ(again->status, 200);
        EXPECT_EQ(again->body, first->body) << path;
        for (const char* name : {"Etag", "Content-Type", "Cache-Control", "Content-Length"}) {
          EXPECT_EQ(again->Header(name), first->Header(name)) << path << " " << name;
        }
      }
      auto revalidated = Exchange(Request(path, {"If-None-Match: " + tag}));
      ASSERT_TRUE(revalidated);
      EXPECT_EQ(revalidated->status, 304);
      EXPECT_EQ(revalidated->Header("Etag"), tag);
      auto head = Exchange(Request(path, {}, "HEAD"), true);
      ASSERT_TRUE(head);
      EXPECT_EQ(head->status, 200);
      EXPECT_EQ(head->Header("Etag"), tag);
      EXPECT_EQ(head->Header("Content-Length"), first->Header("Content-Length"));
    }
  }
  const std::string metrics = Metrics(kAdminPort);
  // One drawing per token and format; the other 5 requests of each came from the cache.
  EXPECT_EQ(Sample(metrics, R"(shortener_qr_drawn_total{format="svg"})"), 2) << metrics;
  EXPECT_EQ(Sample(metrics, R"(shortener_qr_drawn_total{format="png"})"), 2);
  EXPECT_EQ(Sample(metrics, "shortener_qr_cache_hits_total"), 4 * 5);
  EXPECT_EQ(Sample(metrics, "shortener_qr_cache_entries"), 4);
  EXPECT_EQ(Sample(metrics, "shortener_qr_busy_total"), 0);
}

TEST_F(LinkPage, UnknownTokensAndAnAbsentDatabaseAnswerAsTheShortLinkDoes) {
  if (std::getenv("SHORTENER_DB_DIR") == nullptr) GTEST_SKIP() << "needs SHORTENER_DB_DIR";
  Running service(Env{{"SHORTENER_LINK_PAGE", "on"}});
  ASSERT_TRUE(service.started()) << service.Stderr();
  std::string token = Shorten(testing_support::UniqueLink("page-trouble"));
  auto same = [](const std::optional<Answer>& a, const std::optional<Answer>& b,
                 const std::string& what) {
    ASSERT_TRUE(a && b) << what;
    EXPECT_EQ(a->status, b->status) << what;
    EXPECT_EQ(a->body, b->body) << what;
    EXPECT_EQ(a->Header("Retry-After"), b->Header("Retry-After")) << what;
    EXPECT_EQ(a->Header("Content-Type"), b->Header("Content-Type")) << what;
  };
  const std::string unknown = "/-_-_";
  auto plain = Exchange(Request(unknown));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 404);
  for (const char* suffix : {".svg", ".png", "+"}) {
    same(Exchange(Request(unknown + suffix)), plain, std::string("unknown ") + suffix);
  }
  ASSERT_TRUE(DbScript("stop"));
  auto down = Exchange(Request("/" + token));
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 503);
  for (const char* suffix : {".svg", ".png", "+"}) {
    same(Exchange(Request("/" + token + suffix)), down, std::string("database away ") + suffix);
  }
  ASSERT_TRUE(DbScript("start"));
}

TEST_F(LinkPage, ThePageShowsTheLinksAndTheCodeAndNoCountsUnlessCounted) {
  Running service(Env{{"SHORTENER_LINK_PAGE", "on"}, {"SHORTENER_PUBLIC_SCHEME", "https"}});
  ASSERT_TRUE(service.started()) << service.Stderr();
  std::string link = testing_support::UniqueLink("page") + "?q=<b>&x=\"y\"";
  std::string token = Shorten(link);
  auto page = Exchange(Request("/" + token + "+"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->Header("Content-Type"), "text/html; charset=utf-8");
  const std::string& body = page->body;
  EXPECT_THAT(body, HasSubstr("href=\"https://sho.rt/" + token + "\">sho.rt/" + token + "</a>"));
  EXPECT_THAT(body, HasSubstr("src=\"/" + token + ".svg\""));
  EXPECT_THAT(body, HasSubstr("href=\"/" + token + ".png\" download"));
  // The long link as text: its markup characters escaped.
  EXPECT_THAT(body, HasSubstr("?q=&lt;b&gt;&amp;x=&#34;y&#34;"));
  EXPECT_THAT(body, ::testing::Not(HasSubstr("<b>")));
  EXPECT_THAT(body, ::testing::Not(HasSubstr("id=\"visits-heading\"")));
  // The style sheet it names is served.
  auto css = Exchange(Request("/static/link.css"));
  ASSERT_TRUE(css);
  EXPECT_EQ(css->status, 200);
  EXPECT_THAT(css->body, HasSubstr("currentColor"));
}

TEST_F(LinkPage, WithoutTheSettingTheNewPathsAreTokensAsBefore) {
  // A stored token that ends in "+", and one whose page and code the new paths would name.
  // Stored by hand: no drawn token holds a "+" (and rows are never deleted).
  const std::string link = "https://example.com/a-token-with-a-plus";
  Sql(db_, "INSERT IGNORE INTO redirects (oldLink, newLink) VALUES ('" + link + "', 'Zq9+'), ('" +
               link + "-page', 'Zq9a');");
  {
    Running service(Env{});
    ASSERT_TRUE(service.started()) << service.Stderr();
    auto plus = Exchange(Request("/Zq9+"));
    ASSERT_TRUE(plus);
    EXPECT_EQ(plus->status, 303);
    EXPECT_EQ(plus->Header("Location"), link);
    for (const char* path : {"/Zq9a+", "/Zq9a.svg", "/Zq9a.png", "/AbCd.svg"}) {
      auto a = Exchange(Request(path));
      ASSERT_TRUE(a) << path;
      EXPECT_EQ(a->status, 404) << path;
      EXPECT_EQ(a->body, "404 not found") << path;  // the token lookup's 404, not the router's
    }
  }
  {
    Running service(Env{{"SHORTENER_LINK_PAGE", "on"}});
    ASSERT_TRUE(service.started()) << service.Stderr();
    auto page = Exchange(Request("/Zq9a+"));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_THAT(page->body, HasSubstr(link + "-page"));
    auto svg = Exchange(Request("/Zq9a.svg"));
    ASSERT_TRUE(svg);
    EXPECT_EQ(svg->status, 200);
    // "/Zq9+" is now the page of "Zq9", which is not stored; the token "Zq9+" stays reachable
    // through the API.
    auto plus = Exchange(Request("/Zq9+"));
    ASSERT_TRUE(plus);
    EXPECT_EQ(plus->status, 404);
    auto api = Exchange(Request("/api/unshorten/Zq9+"));
    ASSERT_TRUE(api);
    EXPECT_EQ(api->body, link);
  }
}

}  // namespace
