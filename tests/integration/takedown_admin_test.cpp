// Takedowns through the operator listener on the real binary, with the redirect cache on: a
// token that was just redirected from the cache answers 410 at once after its takedown here,
// stays in `redirects`, and redirects again once the takedown is lifted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/raw_http.h"
#include "support/service_calls.h"
#include "support/service_process.h"
#include "support/test_db.h"

namespace {

using testing_support::Exchange;
using testing_support::Get;
using testing_support::Post;
using testing_support::RawHttp;
using namespace std::chrono_literals;

// Speaks to the operator listener on 5253, while Exchange is used for the public routes.
// Content-Length is sent even for an empty body, so a DELETE announces 0. As with Exchange,
// nullopt stands for a failed connect, a failed send or ten seconds without an answer.
std::optional<testing_support::Answer> Admin(std::string_view method, std::string_view path,
                                             std::string_view body = "") {
  RawHttp client(5253);
  std::string req = std::string(method) + " " + std::string(path) +
                    " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + std::string(body);
  if (!client.Connected() || !client.Send(req)) return std::nullopt;
  auto bytes = client.ReadAnswer(false, 10s);
  if (!bytes) return std::nullopt;
  return testing_support::ParseAnswer(*bytes);
}

TEST(TakedownAdmin, ACachedTokenTakenDownAnswers410AtOnce) {
  auto db = testdb::Find();
  if (!db || db->socket.empty() || testsvc::BinaryPath().empty()) {
    GTEST_SKIP() << "needs the private database and $SHORTENER_BINARY";
  }
  testsvc::Options o;
  // Entries stay fresh for an hour, far longer than the test runs. The later 410 therefore cannot
  // be explained by an entry that expired and was read again; the takedown itself has to override
  // the cached redirect.
  o.env = {{"SHORTENER_DB_PASSWORD_FILE", std::getenv("SHORTENER_DB_PASSWORD_FILE")},
           {"SHORTENER_PUBLIC_HOST", "sho.rt"},
           {"SHORTENER_ADMIN_LISTEN", "127.0.0.1:5253"},
           {"SHORTENER_TAKEDOWNS", "on"},
           {"SHORTENER_CACHE_ENTRIES", "1000"},
           {"SHORTENER_CACHE_SECONDS", "3600"}};
  testsvc::ServiceProcess p(std::move(o));
  // Both listeners must be open before the first request, since a takedown sent too early would
  // simply fail to connect.
  ASSERT_TRUE(p.Start() && p.WaitListening(5252, 20s) && p.WaitListening(5253, 5s)) << p.Stderr();

  auto made = Exchange(Post("/api/shorten", testing_support::UniqueLink("taken-down")));
  ASSERT_TRUE(made && made->status == 200);
  std::string token = made->body.substr(std::string("sho.rt/").size());
  for (int i = 0; i < 2; ++i) {  // the second answer comes from the cache
    auto a = Exchange(Get("/" + token));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 303);
  }

  // The body is the reason for the takedown, and the log is searched for it below.
  auto down = Admin("POST", "/takedowns/" + token, "phishing");
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 200) << down->body;
  auto gone = Exchange(Get("/" + token));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 410);
  EXPECT_THAT(gone->body, ::testing::Not(::testing::HasSubstr("example.com")));
  // The API has to refuse as well, or the link could still be read there after the redirect is
  // gone.
  auto api = Exchange(Get("/api/unshorten/" + token));
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 410);
  auto rows =
      testdb::RootSql(*db, "SELECT COUNT(*) FROM redirects WHERE newLink = '" + token + "';");
  ASSERT_TRUE(rows);
  EXPECT_EQ(std::atoi(rows->c_str()), 1);  // never deleted, so never drawn again
  EXPECT_THAT(p.Stderr(), ::testing::HasSubstr("phishing"));

  // Lifting must take effect at once too: the very next request redirects, although the same token
  // answered 410 just before.
  auto up = Admin("DELETE", "/takedowns/" + token);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->status, 200) << up->body;
  auto back = Exchange(Get("/" + token));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, 303);
}

}  // namespace
