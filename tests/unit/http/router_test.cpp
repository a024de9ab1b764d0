// The router's route variables, behind a real server. The service's own route table (matching
// order, clean-path redirects, the not-found answer) is tested in tests/unit/service.
#include "http/router.h"

#include <gtest/gtest.h>

#include <string>

#include "support/raw_http.h"
#include "support/test_server.h"

namespace {

using testing_support::ParseAnswer;
using testing_support::RawHttp;
using testing_support::TestServer;

TEST(RouterTemplate, VariablesBetweenLiterals) {
  http::Router router;
  auto vars = [](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    std::string out;
    for (const auto& [k, v] : req.vars) out += k + "=" + v + ";";
    co_await w.Write(out);
  };
  router.Template("/v/{name}.json", vars);
  router.Template("/{a}/{b}", vars);
  TestServer server(router.AsHandler());
  ASSERT_TRUE(server.ok());
  struct Case {
    const char* target;
    const char* body;
  };
  const Case cases[] = {
      {"/v/x.y.json", "name=x.y;"},
      {"/v/.json", "a=v;b=.json;"},
      {"/one/two", "a=one;b=two;"},
  };
  for (const auto& c : cases) {
    RawHttp conn(server.port());
    conn.Send(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    auto a = ParseAnswer(conn.ReadUntilClose());
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->body, c.body) << c.target;
  }
}

}  // namespace
