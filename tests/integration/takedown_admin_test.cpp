// Takedowns through the operator listener on the real binary, with the redirect cache on: a
// token that was just redirected from the cache answers 410 at once after its takedown here,
// stays in `redirects`, and redirects again once the takedown is lifted. With the link API on,
// scripts/links takes down and lifts every token "/{token}" finds (aliases of any length,
// imported tokens), and prints only the service's answer when it refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "link_api_calls.h"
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

using testing_support::Admin;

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

struct ScriptRun {
  int status = -1;
  std::string out, err;
};

// scripts/links with `args` (shell words without quotes of their own) against the listener on
// 127.0.0.1:5253, without a bearer token.
ScriptRun Links(const std::string& args) {
  const std::string err_path = "/tmp/links-err-" + std::to_string(getpid());
  const std::string cmd =
      "SHORTENER_ADMIN_LISTEN=127.0.0.1:5253 SHORTENER_ADMIN_TOKEN= "
      "SHORTENER_ADMIN_TOKEN_FILE= " +
      testsvc::RepoRoot() + "/scripts/links " + args + " 2>" + err_path;
  ScriptRun r;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return r;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, f)) r.out.append(buf, n);
  int status = pclose(f);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(err_path);
  std::stringstream err;
  err << in.rdbuf();
  r.err = err.str();
  std::remove(err_path.c_str());
  return r;
}

int Status(const std::string& path) {
  auto a = Exchange(Get(path));
  return a ? a->status : 0;
}

TEST(TakedownAdmin, EveryTokenTheRedirectFindsCanBeTakenDownAndLifted) {
  REQUIRE_SERVICE_AND_DB(db);
  auto service = link_api_test::StartService(
      {{"SHORTENER_ADMIN_LISTEN", "127.0.0.1:5253"}, {"SHORTENER_TAKEDOWNS", "on"}});
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->WaitListening(5253, 5s)) << service->Stderr();
  using link_api_test::Call;
  using link_api_test::LinkBody;
  const std::string stamp = link_api_test::Stamp();
  const std::string create = link_api_test::NewKey("create");
  const std::string admin = link_api_test::NewKey("admin");

  std::string longest = "L" + stamp;
  longest.resize(64, 'x');  // the longest alias there is
  std::vector<std::string> tokens;
  for (const std::string& alias : {"OwnedByC2-" + stamp, longest}) {
    auto made = Call("POST", "/api/v1/links", create,
                     LinkBody(testing_support::UniqueLink("alias"), {{"alias", alias}}));
    ASSERT_EQ(made.status, 201) << made.body;
    tokens.push_back(alias);
  }
  const std::string imported = "Imported-" + stamp;
  const nlohmann::json line = {{"token", imported},
                               {"url", testing_support::UniqueLink("imported")}};
  auto import = Call("POST", "/api/v1/import", admin, line.dump() + "\n", "application/x-ndjson");
  ASSERT_EQ(import.status, 200) << import.body;
  ASSERT_THAT(import.body, ::testing::HasSubstr("\"created\"")) << import.body;
  tokens.push_back(imported);
  auto plain = Exchange(Post("/api/shorten", testing_support::UniqueLink("plain")));
  ASSERT_TRUE(plain && plain->status == 200);
  tokens.push_back(plain->body.substr(std::string("sho.rt/").size()));  // a drawn token

  for (const std::string& token : tokens) {
    ASSERT_EQ(Status("/" + token), 303) << token;
    ScriptRun down = Links("disable " + token + " look-alike");
    EXPECT_EQ(down.status, 0) << token << ": " << down.out << down.err;
    EXPECT_EQ(down.out, token + " disabled\n");
    EXPECT_EQ(Status("/" + token), 410) << token;
    EXPECT_EQ(Status("/api/unshorten/" + token), 410) << token;
    ScriptRun up = Links("enable " + token);
    EXPECT_EQ(up.status, 0) << token << ": " << up.out << up.err;
    EXPECT_EQ(up.out, token + " enabled\n");
    EXPECT_EQ(Status("/" + token), 303) << token;
  }

  // What is not stored answers 404, and the script prints that answer alone and fails.
  for (const std::string& token : {"Never-" + stamp, std::string(65, 'x')}) {
    ScriptRun refused = Links("disable " + token + " look-alike");
    EXPECT_EQ(refused.status, 1) << token;
    EXPECT_EQ(refused.out, "404 not found\n") << token;
    EXPECT_EQ(refused.err, "") << token;
  }
  ScriptRun not_down = Links("enable " + imported);
  EXPECT_EQ(not_down.status, 1);
  EXPECT_EQ(not_down.out, imported + " is not disabled\n");
  EXPECT_EQ(not_down.err, "");
}

}  // namespace
