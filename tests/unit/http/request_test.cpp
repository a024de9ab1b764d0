// Request::Reset between two requests of one connection.
#include "http/request.h"

#include <gtest/gtest.h>

namespace {

// Sets fields to values that differ from a new request's, since a field left at its default would
// pass even if Reset forgot it.
TEST(RequestReset, ForgetsTheLastRequestButKeepsWhatBelongsToTheConnection) {
  http::StringBody body("");
  http::Request r;
  r.body = &body;
  r.remote_addr = "127.0.0.1:5555";
  r.method = "POST";
  r.target = "/x?y";
  r.proto = "HTTP/1.0";
  r.proto_major = 1;
  r.proto_minor = 0;
  r.scheme = "http";
  r.authority = "h";
  r.path = "/x";
  r.raw_path = "/x";
  r.raw_query = "y";
  r.has_query = true;
  r.headers.Add("Host", "h");
  r.host = "h";
  // A new request has 0 here, so -1 shows that the length of a chunked body does not leak into the
  // next request.
  r.content_length = -1;
  r.vars = {{"token", "AbCd"}};
  r.form = http::Values{{"a", "1"}};
  r.close_after_answer = true;
  int finished = 0;
  // The counter tells dropping from running: an empty list alone would look the same either way.
  r.on_finish.push_back([&] { ++finished; });

  r.Reset();

  const http::Request fresh;
  EXPECT_EQ(r.method, fresh.method);
  EXPECT_EQ(r.target, fresh.target);
  EXPECT_EQ(r.proto, fresh.proto);
  EXPECT_EQ(r.proto_major, 1);
  // Was 0 above, so Reset must bring back HTTP/1.1 rather than clear the number.
  EXPECT_EQ(r.proto_minor, 1);
  EXPECT_EQ(r.scheme, "");
  EXPECT_EQ(r.authority, "");
  EXPECT_EQ(r.path, "");
  EXPECT_EQ(r.raw_path, "");
  EXPECT_EQ(r.raw_query, "");
  EXPECT_FALSE(r.has_query);
  EXPECT_TRUE(r.headers.Empty());
  EXPECT_EQ(r.host, "");
  EXPECT_EQ(r.content_length, 0);
  EXPECT_TRUE(r.vars.empty());
  EXPECT_FALSE(r.form.has_value());
  EXPECT_FALSE(r.close_after_answer);
  EXPECT_TRUE(r.on_finish.empty());
  EXPECT_EQ(finished, 0);  // dropped, not run: running them is the connection's business
  // The connection's body stream and the client's address survive.
  EXPECT_EQ(r.body, &body);
  EXPECT_EQ(r.remote_addr, "127.0.0.1:5555");
}

}  // namespace
