// The OpenAPI document is part of the binary: the service, started the way an installed one
// is (a working directory with sites/ and assets/ only, as scripts/install lays it out), serves
// docs/openapi.json as it was built, with its entity tag, to GET, HEAD and a conditional GET.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "link_api_calls.h"
#include "support/raw_http.h"
#include "support/service_process.h"

namespace {

using namespace link_api_test;
using testing_support::RawHttp;

std::optional<testing_support::Answer> Request(const std::string& head, bool no_body = false) {
  RawHttp client(testing_support::kServicePort);
  if (!client.Connected() || !client.Send(head)) return std::nullopt;
  auto bytes = client.ReadAnswer(no_body, 10s);
  if (!bytes) return std::nullopt;
  return testing_support::ParseAnswer(*bytes, no_body);
}

TEST(OpenApiDocument, IsServedFromAWorkingDirectoryWithoutDocs) {
  REQUIRE_SERVICE_AND_DB(db);
  const std::string root = testsvc::RepoRoot();
  std::ifstream in(root + "/docs/openapi.json", std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(file.empty());

  // The installed layout: pages and assets, and nothing else.
  const std::string dir = ::testing::TempDir() + "installed-" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::filesystem::copy(root + "/sites", dir + "/sites", std::filesystem::copy_options::recursive);
  std::filesystem::copy(root + "/assets", dir + "/assets",
                        std::filesystem::copy_options::recursive);
  ASSERT_FALSE(std::filesystem::exists(dir + "/docs"));

  testsvc::Options o;
  o.workdir = dir;
  o.env = {{"SHORTENER_DB_PASSWORD_FILE", std::getenv("SHORTENER_DB_PASSWORD_FILE")},
           {"SHORTENER_PUBLIC_HOST", "sho.rt"},
           {"SHORTENER_API", "on"}};
  testsvc::ServiceProcess service(std::move(o));
  ASSERT_TRUE(service.Start() && service.WaitListening(testing_support::kServicePort, 20s))
      << service.Stderr();

  auto got = Request("GET /api/v1/openapi.json HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200) << got->body;
  EXPECT_EQ(got->Header("Content-Type"), "application/json");
  EXPECT_TRUE(got->body == file) << "the served document differs from docs/openapi.json";
  EXPECT_TRUE(nlohmann::json::accept(got->body));
  const std::string tag = got->Header("Etag");
  EXPECT_THAT(tag, ::testing::MatchesRegex("\"[0-9a-f]{16}\""));

  auto head = Request("HEAD /api/v1/openapi.json HTTP/1.1\r\nHost: t\r\n\r\n", true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(file.size()));
  EXPECT_EQ(head->Header("Etag"), tag);
  EXPECT_EQ(head->body, "");

  // A client that holds the document asks again: 304 for its tag (or "*"), the document for
  // any other.
  struct Case {
    std::string if_none_match;
    int status;
  } cases[] = {{tag, 304},
               {"\"other\", " + tag, 304},
               {"W/" + tag, 304},
               {"*", 304},
               {"\"0000000000000000\"", 200},
               {tag.substr(1, tag.size() - 2), 200}};  // not a quoted tag
  for (const Case& c : cases) {
    auto a = Request("GET /api/v1/openapi.json HTTP/1.1\r\nHost: t\r\nIf-None-Match: " +
                     c.if_none_match + "\r\n\r\n");
    ASSERT_TRUE(a) << c.if_none_match;
    EXPECT_EQ(a->status, c.status) << c.if_none_match;
    EXPECT_TRUE(a->body == (c.status == 200 ? file : "")) << c.if_none_match;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
