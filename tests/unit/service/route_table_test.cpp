// The service's route table behind a real server, each route answered by a handler that names
// itself: clean-path redirects, matching order, route variables and the not-found answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "routes.h"
#include "support/raw_http.h"
#include "support/test_server.h"

namespace {

using testing_support::ParseAnswer;
using testing_support::RawHttp;
using testing_support::TestServer;

// A handler that answers with its name, the token variable and the path it saw.
http::Handler Named(std::string name) {
  // The body reads name from the lambda object, not from the coroutine's frame, so the handler has
  // to stay alive until the request it answers is done.
  return [name](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    // Routes without a token variable leave the middle part empty, as in "index||/".
    co_await w.Write(name + "|" + std::string(req.Var("token")) + "|" + req.path);
  };
}

class RouteTable : public ::testing::Test {
 protected:
  // The members are initialised before this body runs, so server_ receives router_'s handler while
  // the table is still empty. The tests depend on that handler seeing routes added afterwards.
  RouteTable() {
    shortener::AddPublicRoutes(router_, shortener::PublicHandlers{
                                            .index = Named("index"),
                                            .stats = Named("stats"),
                                            .about = Named("about"),
                                            .shorten = Named("shorten"),
                                            .unshorten_api = Named("unshorten-api"),
                                            .unshorten = Named("unshorten"),
                                            .assets = Named("static"),
                                        });
  }

  // Sends one hand-written request on a connection of its own. The target goes out untouched,
  // where an HTTP client might tidy "//" or "..", and "Connection: close" makes the server end the
  // connection, which ReadUntilClose waits for.
  testing_support::Answer Get(const std::string& target, const std::string& method = "GET") {
    RawHttp c(server_.port());
    c.Send(method + " " + target + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    std::string got = c.ReadUntilClose();
    auto a = ParseAnswer(got);
    EXPECT_TRUE(a.has_value()) << target << ": " << got;
    // An answer that cannot be parsed is reported above; the empty one returned here lets the
    // caller's checks fail normally.
    return a.value_or(testing_support::Answer{});
  }

  // Declared before server_, whose initialiser uses it, and therefore also destroyed after it.
  http::Router router_;
  TestServer server_{router_.AsHandler()};
};

TEST_F(RouteTable, CleanPathRedirects) {
  struct Case {
    const char* target;
    const char* location;
  };
  // The path is decoded, cleaned and encoded again: "/x%2F%2Fy" becomes "/x//y" and then "/x/y".
  // The "/q/.." prefix forces a redirect, so that the encoding of the rest can be seen. The query
  // is copied as it stands, with %41 left alone and an empty one keeping its "?", and a trailing
  // slash survives.
  const Case cases[] = {
      {"//x?y=1", "/x?y=1"},
      {"/a/../b", "/b"},
      {"/static/../x", "/x"},
      {"/x%2F%2Fy", "/x/y"},
      {"/a/./b/", "/a/b/"},
      {"/a//", "/a/"},
      {"/..", "/"},
      {"/x/..?", "/?"},
      {"/q/../a%20b?k=%41;z", "/a%20b?k=%41;z"},
      {"/q/../b%22c%3F", "/b%22c%3F"},
      {"/q/../~$&+,:;=@", "/~$&+,:;=@"},
      {"http://example.com//x?q", "http://example.com/x?q"},
  };
  for (const auto& c : cases) {
    auto a = Get(c.target);
    EXPECT_EQ(a.status_line, "HTTP/1.1 301 Moved Permanently") << c.target;
    EXPECT_EQ(a.Header("Location"), c.location) << c.target;
    EXPECT_EQ(a.body, "") << c.target;
    EXPECT_FALSE(a.Has("Content-Type")) << c.target;
    EXPECT_EQ(a.Header("Content-Length"), "0") << c.target;
  }
}

TEST_F(RouteTable, MatchingOnTheDecodedPath) {
  struct Case {
    const char* target;
    const char* method;
    const char* body;  // nullptr: the not-found answer
  };
  // A token is exactly one non-empty segment of the decoded path: "/a%2Fb" becomes "/a/b" and
  // matches nothing, while "/api" and "/static" without a slash are taken as tokens. "/static/"
  // matches as a prefix, with anything below it. The method plays no part, as POST /stats and
  // DELETE /about show, and "+" is not read as a space.
  const Case cases[] = {
      {"/", "GET", "index||/"},
      {"/?x=1", "GET", "index||/"},
      {"/stats", "POST", "stats||/stats"},
      {"/stats/", "GET", nullptr},
      {"/about", "DELETE", "about||/about"},
      {"/api/shorten", "POST", "shorten||/api/shorten"},
      {"/api/unshorten/AbCd", "GET", "unshorten-api|AbCd|/api/unshorten/AbCd"},
      {"/api/unshorten/", "GET", nullptr},
      {"/api/unshorten/a/b", "GET", nullptr},
      {"/a%2Fb", "GET", nullptr},
      {"/api", "GET", "unshorten|api|/api"},
      {"/static", "GET", "unshorten|static|/static"},
      {"/favicon.ico", "GET", "unshorten|favicon.ico|/favicon.ico"},
      {"/a%20b", "GET", "unshorten|a b|/a b"},
      {"/a+b", "GET", "unshorten|a+b|/a+b"},
      {"/static/", "GET", "static||/static/"},
      {"/static/css/site.css", "GET", "static||/static/css/site.css"},
      {"/nope/deeper", "GET", nullptr},
  };
  for (const auto& c : cases) {
    auto a = Get(c.target, c.method);
    // The not-found answer comes from the router itself, since no handler here writes such a body.
    if (c.body == nullptr) {
      EXPECT_EQ(a.status_line, "HTTP/1.1 404 Not Found") << c.target;
      EXPECT_EQ(a.body, "404 page not found\n") << c.target;
      EXPECT_EQ(a.Header("Content-Type"), "text/plain; charset=utf-8") << c.target;
      EXPECT_EQ(a.Header("X-Content-Type-Options"), "nosniff") << c.target;
    } else {
      EXPECT_EQ(a.status_line, "HTTP/1.1 200 OK") << c.target;
      EXPECT_EQ(a.body, c.body) << c.target;
    }
  }
}

}  // namespace
