// Shared by the tests of accounts on the real binary and database: the service started with
// SHORTENER_ACCOUNTS=on, people added with scripts/users, and a small browser that keeps
// cookies and fills in the forms' csrf fields.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/raw_http.h"
#include "support/service_calls.h"
#include "support/service_process.h"
#include "support/test_db.h"

#define REQUIRE_SERVICE_AND_DB(db)                                              \
  REQUIRE_TEST_DB_SOCKET(db);                                                   \
  if (testsvc::BinaryPath().empty()) GTEST_SKIP() << "needs $SHORTENER_BINARY"; \
  static_assert(true)

namespace accounts_test {

using namespace std::chrono_literals;
using Env = std::vector<std::pair<std::string, std::string>>;
using testing_support::Answer;

inline std::string Stamp() {
  static std::atomic<int> n{0};
  return std::to_string(getpid()) + "-" + std::to_string(time(nullptr)) + "-" + std::to_string(n++);
}

inline std::unique_ptr<testsvc::ServiceProcess> StartService(const Env& extra = {}) {
  testsvc::Options o;
  o.env = {{"SHORTENER_DB_PASSWORD_FILE", std::getenv("SHORTENER_DB_PASSWORD_FILE")},
           {"SHORTENER_PUBLIC_HOST", "sho.rt"},
           {"SHORTENER_ACCOUNTS", "on"}};
  for (const auto& kv : extra) o.env.push_back(kv);
  auto p = std::make_unique<testsvc::ServiceProcess>(std::move(o));
  if (!p->Start() || !p->WaitListening(5252, 20s)) {
    ADD_FAILURE() << "the service did not start: " << p->Stderr();
    return nullptr;
  }
  return p;
}

// Runs scripts/users with `args` (its own environment: the test database's directory, the
// public host sho.rt); its standard output, or nullopt when it failed.
inline std::optional<std::string> Users(const std::string& args) {
  std::string cmd = "SHORTENER_PUBLIC_HOST=sho.rt " + testsvc::RepoRoot() + "/scripts/users " +
                    args + " 2>/dev/null";
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return std::nullopt;
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  if (pclose(f) != 0) return std::nullopt;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

inline std::string FormEncode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The value of the first hidden csrf field of a page, or "".
inline std::string CsrfOf(const std::string& page) {
  std::smatch m;
  static const std::regex re(R"re(name="csrf" value="([^"]*)")re");
  return std::regex_search(page, m, re) ? m[1].str() : "";
}

// The name=value of every Set-Cookie of an answer (a cleared cookie maps to "").
inline std::map<std::string, std::string> SetCookies(const Answer& a) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : a.headers) {
    if (k != "Set-Cookie") continue;
    std::string pair = v.substr(0, v.find(';'));
    std::size_t eq = pair.find('=');
    out[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
  }
  return out;
}

// A browser of one person: its cookies, sent with each request, and updated from each answer.
struct Browser {
  std::map<std::string, std::string> cookies;
  std::string origin = "http://sho.rt";  // "" sends none

  std::string CookieHeader() const {
    std::string h;
    for (const auto& [k, v] : cookies) {
      if (!h.empty()) h += "; ";
      h += k + "=" + v;
    }
    return h;
  }
  Answer Send(std::string_view method, std::string_view path, std::string_view body = "",
              const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    std::string req =
        std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: sho.rt\r\n";
    if (!cookies.empty()) req += "Cookie: " + CookieHeader() + "\r\n";
    if (method == "POST") {
      if (!origin.empty()) req += "Origin: " + origin + "\r\n";
      bool typed = false;
      for (const auto& [k, v] : extra) typed = typed || k == "Content-Type";
      if (!typed) req += "Content-Type: application/x-www-form-urlencoded\r\n";
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    for (const auto& [k, v] : extra) req += k + ": " + v + "\r\n";
    req += "\r\n";
    req += body;
    auto a = testing_support::Exchange(req);
    EXPECT_TRUE(a.has_value()) << method << " " << path;
    if (!a) return Answer{};
    for (const auto& [k, v] : SetCookies(*a)) {
      if (v.empty()) {
        cookies.erase(k);
      } else {
        cookies[k] = v;
      }
    }
    return *a;
  }
  Answer Get(std::string_view path) { return Send("GET", path); }
  // A form: its fields url-encoded, "csrf" first when given.
  Answer Post(std::string_view path,
              const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string body;
    for (const auto& [k, v] : fields) {
      if (!body.empty()) body += '&';
      body += k + "=" + FormEncode(v);
    }
    return Send("POST", path, body);
  }
};

// The path of an invitation link printed by scripts/users ("/invite/CODE").
inline std::string InvitePath(const std::string& link) {
  std::size_t at = link.find("/invite/");
  return at == std::string::npos ? "" : link.substr(at);
}

// A new person with a password, invited with `args` (e.g. "--team T"); logged in when `browser`
// is given.
inline std::string NewPerson(const std::string& email, const std::string& password,
                             const std::string& args, Browser* browser = nullptr) {
  auto link = Users("add " + email + " " + args);
  EXPECT_TRUE(link.has_value()) << "scripts/users add " << email;
  Browser own;
  Browser& b = browser != nullptr ? *browser : own;
  std::string path = InvitePath(link.value_or(""));
  Answer form = b.Get(path);
  EXPECT_EQ(form.status, 200) << form.body;
  Answer set = b.Post(path, {{"csrf", CsrfOf(form.body)}, {"password", password}, {"name", "N"}});
  EXPECT_EQ(set.status, 303) << set.body;
  return path;
}

// Logs `b` in; the answer.
inline Answer LogIn(Browser& b, const std::string& email, const std::string& password) {
  Answer form = b.Get("/login");
  return b.Post("/login", {{"csrf", CsrfOf(form.body)}, {"email", email}, {"password", password}});
}

}  // namespace accounts_test
