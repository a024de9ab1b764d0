// Shared by the link-management API's tests of the real binary: the service started with
// SHORTENER_API=on (and whatever else a test adds), keys made with scripts/keys, and requests to
// the API with a key and a JSON body.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/raw_http.h"
#include "support/service_calls.h"
#include "support/service_process.h"
#include "support/test_db.h"

// Skips a test that has no test database or no binary to run; `db` as REQUIRE_TEST_DB_SOCKET.
#define REQUIRE_SERVICE_AND_DB(db)                                              \
  REQUIRE_TEST_DB_SOCKET(db);                                                   \
  if (testsvc::BinaryPath().empty()) GTEST_SKIP() << "needs $SHORTENER_BINARY"; \
  static_assert(true)

namespace link_api_test {

using namespace std::chrono_literals;
using Env = std::vector<std::pair<std::string, std::string>>;
using testing_support::Exchange;
using testing_support::Get;
using testing_support::UniqueLink;

// Text unique to this test run, for aliases and links that must not meet earlier runs'.
inline std::string Stamp() {
  return std::to_string(getpid()) + "-" + std::to_string(time(nullptr));
}

// The service with the API on and `extra` settings; null (after a failed assertion) when it did
// not start.
inline std::unique_ptr<testsvc::ServiceProcess> StartService(const Env& extra = {}) {
  testsvc::Options o;
  o.env = {{"SHORTENER_DB_PASSWORD_FILE", std::getenv("SHORTENER_DB_PASSWORD_FILE")},
           {"SHORTENER_PUBLIC_HOST", "sho.rt"},
           {"SHORTENER_API", "on"}};
  for (const auto& kv : extra) o.env.push_back(kv);
  auto p = std::make_unique<testsvc::ServiceProcess>(std::move(o));
  if (!p->Start() || !p->WaitListening(5252, 20s)) {
    ADD_FAILURE() << "the service did not start: " << p->Stderr();
    return nullptr;
  }
  return p;
}

// Runs scripts/keys with `args`; its standard output, or nullopt when it failed.
inline std::optional<std::string> Keys(const std::string& args) {
  std::string cmd = testsvc::RepoRoot() + "/scripts/keys " + args + " 2>/dev/null";
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return std::nullopt;
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  if (pclose(f) != 0) return std::nullopt;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A key name unique to this run.
inline std::string KeyName(std::string_view stem) {
  static std::atomic<int> n{0};
  return std::string(stem) + "-" + std::to_string(getpid()) + "-" + std::to_string(n++) + "-" +
         std::to_string(time(nullptr));
}

// A new key of `scope`, its name in `name` when given.
inline std::string NewKey(std::string_view scope, std::string* name = nullptr) {
  std::string n = KeyName(scope);
  auto key = Keys("add " + n + " --scope " + std::string(scope));
  EXPECT_TRUE(key.has_value()) << "scripts/keys add failed";
  if (name != nullptr) *name = n;
  return key.value_or("");
}

struct Reply {
  int status = 0;
  std::string body;
  nlohmann::json json;  // discarded when the body is not JSON
  testing_support::Answer answer;
};

// One request to the API; `key` empty: no Authorization field.
inline Reply Call(std::string_view method, std::string_view path, std::string_view key,
                  std::string_view body = "", std::string_view content_type = "application/json") {
  std::string req = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n";
  if (!key.empty()) req += "Authorization: Bearer " + std::string(key) + "\r\n";
  if (!body.empty() || method == "POST") {
    if (!content_type.empty()) req += "Content-Type: " + std::string(content_type) + "\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n";
  req += body;
  Reply r;
  auto a = testing_support::Exchange(req);
  if (!a) return r;
  r.status = a->status;
  r.body = a->body;
  r.json = nlohmann::json::parse(a->body, nullptr, false);
  r.answer = std::move(*a);
  return r;
}

// The problem type's last segment ("alias-taken"), or "" when the body is no problem.
inline std::string ProblemSlug(const Reply& r) {
  if (!r.json.is_object() || !r.json.contains("type") || !r.json["type"].is_string()) return "";
  std::string t = r.json["type"];
  constexpr std::string_view kBase = "/api/v1/problems/";
  return t.starts_with(kBase) ? t.substr(kBase.size()) : "";
}

inline std::string LinkBody(const std::string& url, const nlohmann::json& more = {}) {
  nlohmann::json j = more.is_object() ? more : nlohmann::json::object();
  j["url"] = url;
  return j.dump();
}

}  // namespace link_api_test
