// Helpers of the tests of the optional link features (visits, the link page and QR codes, the
// redirect cache) on the real binary and the private database: a service started with chosen
// optional settings, requests with chosen headers, and the database's general query log.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/service_calls.h"
#include "support/service_process.h"
#include "support/test_db.h"

namespace link_features {

using testsvc::DbScript;

using namespace std::chrono_literals;
using Env = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* kBase = "sho.rt";

inline const char* PasswordFile() {
  const char* f = std::getenv("SHORTENER_DB_PASSWORD_FILE");
  return f == nullptr ? "" : f;
}

// The deployment settings plus `extra`.
inline testsvc::Options Options(const Env& extra, std::string workdir = "") {
  testsvc::Options o;
  o.env = {{"SHORTENER_DB_PASSWORD_FILE", PasswordFile()}, {"SHORTENER_PUBLIC_HOST", kBase}};
  o.env.insert(o.env.end(), extra.begin(), extra.end());
  o.workdir = std::move(workdir);
  return o;
}

// A service that runs while the value lives.
class Running {
 public:
  explicit Running(const Env& extra) : process_(Options(extra)) {
    started_ = process_.Start() && process_.WaitListening(testing_support::kServicePort, 20s);
  }
  bool started() const { return started_; }
  testsvc::ServiceProcess& process() { return process_; }
  std::string Stderr() const { return process_.Stderr(); }

 private:
  testsvc::ServiceProcess process_;
  bool started_ = false;
};

// A GET (or `method`) with extra header lines ("Name: value").
inline std::string Request(std::string_view path, const std::vector<std::string>& headers = {},
                           std::string_view method = "GET") {
  std::string r = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n";
  for (const auto& h : headers) r += h + "\r\n";
  return r + "\r\n";
}

inline std::string UserAgent(std::string_view ua) { return "User-Agent: " + std::string(ua); }

// Shortens through the API; the token, or "" (with a failure recorded).
inline std::string Shorten(const std::string& link) {
  auto a = testing_support::Exchange(testing_support::Post("/api/shorten", link));
  EXPECT_TRUE(a && a->status == 200) << (a ? a->body : "no answer");
  if (!a || a->status != 200) return "";
  return a->body.substr(std::string(kBase).size() + 1);
}

// Runs `sql` as root; its output, or "" with a failure recorded.
inline std::string Sql(const testdb::TestDb& db, const std::string& sql) {
  auto out = testdb::RootSql(db, sql);
  EXPECT_TRUE(out) << sql << ": " << (out ? "" : out.error());
  return out ? *out : "";
}

inline long Number(const testdb::TestDb& db, const std::string& sql) {
  return std::atol(Sql(db, sql).c_str());
}

// Waits until `done()` holds, for at most `limit`; whether it held.
template <typename F>
bool WaitFor(F done, std::chrono::milliseconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The server's general query log while the value lives, in a file of the database's directory.
class QueryLog {
 public:
  explicit QueryLog(const testdb::TestDb& db) : db_(db) {
    std::string dir = db.socket.substr(0, db.socket.rfind('/'));
    path_ = dir + "/general-linkfeatures-" + std::to_string(getpid()) + ".log";
    ::unlink(path_.c_str());
    on_ = testdb::RootSql(db_, "SET GLOBAL log_output = 'FILE'; SET GLOBAL general_log_file = '" +
                                   path_ + "'; SET GLOBAL general_log = ON")
              .has_value();
  }
  ~QueryLog() {
    if (on_) testdb::RootSql(db_, "SET GLOBAL general_log = OFF");
    ::unlink(path_.c_str());
  }
  bool on() const { return on_; }
  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Lines of the log that contain `needle`.
  int Count(const std::string& needle) const {
    std::istringstream in(Text());
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
      if (line.find(needle) != std::string::npos) ++n;
    }
    return n;
  }

 private:
  const testdb::TestDb& db_;
  std::string path_;
  bool on_ = false;
};

// The executed lookup of one token as the general log shows it.
inline std::string LookupOf(const std::string& token) {
  return "Execute\tSELECT oldLink FROM redirects where newLink = BINARY '" + token + "'";
}

}  // namespace link_features
