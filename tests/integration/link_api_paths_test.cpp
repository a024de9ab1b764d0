// The paths of the link-management API on the real binary: every problem type's URI opens a
// page that explains it, the 415 answers say one thing in title and detail, and a path below
// /api/v1/ that is not in canonical form is the API's 404, never a redirect that a client
// would follow with its method to another link, while the public routes keep their clean-path
// redirect.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "link_api_calls.h"
#include "linkapi/problem.h"

namespace {

using namespace link_api_test;
using testing::HasSubstr;

TEST(LinkApiPaths, EveryProblemTypeOpensAPageThatExplainsIt) {
  REQUIRE_SERVICE_AND_DB(db);
  auto service = StartService();
  ASSERT_TRUE(service);
  const std::string key = NewKey("admin");
  // The types of real answers resolve, as a client that follows them sees them.
  const Reply answers[] = {
      Call("GET", "/api/v1/links", ""),
      Call("GET", "/api/v1/links/nobody-has-this-" + Stamp(), key),
      Call("POST", "/api/v1/links", key, "{", "application/json"),
      Call("GET", "/api/v1/nothing-here", key),
  };
  for (const Reply& r : answers) {
    ASSERT_TRUE(r.json.is_object()) << r.body;
    std::string type = r.json["type"];
    Reply page = Call("GET", type, "");
    EXPECT_EQ(page.status, 200) << type;
    EXPECT_EQ(page.answer.Header("Content-Type"), "text/html; charset=utf-8") << type;
    EXPECT_THAT(page.body, HasSubstr(r.json["title"].get<std::string>())) << type;
  }
  for (const shortener::linkapi::ProblemType& t : shortener::linkapi::problem::kAll) {
    SCOPED_TRACE(t.slug);
    const std::string path = "/api/v1/problems/" + std::string(t.slug);
    Reply page = Call("GET", path, "");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.answer.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_THAT(page.body, HasSubstr("<h1>"));
    EXPECT_THAT(page.body, HasSubstr("HTTP status " + std::to_string(t.status)));
    auto head = Exchange(Get(path, "HEAD"), true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->body, "");
  }
  Reply unknown = Call("GET", "/api/v1/problems/no-such-type", "");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(ProblemSlug(unknown), "no-such-path");
  Reply posted = Call("POST", "/api/v1/problems/not-found", "", "{}");
  EXPECT_EQ(posted.status, 405);
  EXPECT_EQ(posted.answer.Header("Allow"), "GET, HEAD");
}

TEST(LinkApiPaths, TheMediaTypeAnswersSayTheSameInTitleAndDetail) {
  REQUIRE_SERVICE_AND_DB(db);
  auto service = StartService();
  ASSERT_TRUE(service);
  const std::string key = NewKey("admin");
  struct Case {
    std::string path, sent, wanted;
  } cases[] = {
      {"/api/v1/links", "text/plain", "application/json"},
      {"/api/v1/import", "application/json", "application/x-ndjson"},
  };
  std::set<std::string> titles;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Reply r = Call("POST", c.path, key, R"({"url":"https://example.com/"})", c.sent);
    EXPECT_EQ(r.status, 415) << r.body;
    EXPECT_EQ(ProblemSlug(r), "unsupported-media-type");
    std::string title = r.json.value("title", ""), detail = r.json.value("detail", "");
    EXPECT_THAT(detail, HasSubstr(c.wanted));
    // The title is the type's, the same for every route, so it names no media type.
    EXPECT_THAT(title, testing::Not(HasSubstr("application/")));
    titles.insert(title);
  }
  EXPECT_EQ(titles.size(), 1u);
}

TEST(LinkApiPaths, PathsBelowTheApiThatNeedCleaningAreItsNotFoundAndNeverRedirected) {
  REQUIRE_SERVICE_AND_DB(db);
  auto service = StartService();
  ASSERT_TRUE(service);
  const std::string admin = NewKey("admin");
  Reply made = Call("POST", "/api/v1/links", admin, LinkBody(UniqueLink("paths")));
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string token = made.json["token"];
  struct Case {
    std::string method, target, problem;
  } cases[] = {
      // The report's request: a redirect would take down `token` for a client that follows it.
      {"DELETE", "/api/v1/links/%2F" + token, "not-found"},
      {"GET", "/api/v1/links/%2F" + token, "not-found"},
      {"DELETE", "/api/v1/links//" + token, "not-found"},
      {"DELETE", "/api/v1/links/x/../" + token, "not-found"},
      {"DELETE", "/api/v1/links/" + token + "/", "not-found"},
      {"DELETE", "/api/v1/links/" + token + "/.", "not-found"},
      {"GET", "/api/v1/links/", "not-found"},
      {"GET", "/api/v1/links/..", "not-found"},
      {"GET", "/api/v1/links/%2E%2E", "not-found"},
      {"POST", "/api/v1/links/", "not-found"},
      {"GET", "/api/v1//links", "no-such-path"},
      {"GET", "/api/v1/./links", "no-such-path"},
      {"GET", "/api/v1/nothing", "no-such-path"},
      {"GET", "/api/v1/problems/", "no-such-path"},
      // Paths whose canonical form is below the API.
      {"DELETE", "//api/v1/links/" + token, "no-such-path"},
      {"DELETE", "/api//v1/links/" + token, "no-such-path"},
      {"DELETE", "/x/../api/v1/links/" + token, "no-such-path"},
      {"DELETE", "/api/v1/links/%2F" + token + "?a=b", "not-found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Reply r = Call(c.method, c.target, admin);
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_FALSE(r.answer.Has("Location"));
    EXPECT_EQ(r.answer.Header("Content-Type"), "application/problem+json");
    EXPECT_EQ(ProblemSlug(r), c.problem) << r.body;
  }
  auto alive = Exchange(Get("/" + token));
  ASSERT_TRUE(alive);
  EXPECT_EQ(alive->status, 303) << "the link was taken down";
  EXPECT_EQ(Call("GET", "/api/v1/links/" + token, admin).json["disabled"], false);
  // The public routes are cleaned as always.
  const std::pair<std::string, std::string> redirected[] = {
      {"//x?y=1", "/x?y=1"}, {"/a/../b", "/b"},           {"/static/../x", "/x"},
      {"/x%2F%2Fy", "/x/y"}, {"/api/../stats", "/stats"}, {"/api//shorten", "/api/shorten"},
  };
  for (const auto& [target, location] : redirected) {
    auto a = Exchange(Get(target));
    ASSERT_TRUE(a) << target;
    EXPECT_EQ(a->status, 301) << target;
    EXPECT_EQ(a->Header("Location"), location) << target;
  }
}

}  // namespace
