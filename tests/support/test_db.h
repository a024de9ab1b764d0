// How tests find the private MariaDB that scripts/test starts (scripts/db in its own directory):
// SHORTENER_TEST_DB_PORT (TCP port on 127.0.0.1), SHORTENER_DB_PASSWORD_FILE (the `pravink`
// user's password) and SHORTENER_TEST_DB_SOCKET (the server's unix socket, for root access
// with the mariadb client). Tests that need it skip with a clear message when these are absent.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "mysql/config.h"

namespace testdb {

struct TestDb {
  uint16_t port = 0;
  std::string password;
  std::string socket;  // empty when not given
  mysql::Config Config() const;
};

// The database from the environment, or why there is none.
std::expected<TestDb, std::string> Find();

// Runs `sql` (on standard input) with the mariadb client as the database's root over the
// socket, in database `pravink`; gives the client's output (tab-separated, no column names).
std::expected<std::string, std::string> RootSql(const TestDb& db, std::string_view sql);

// A TCP port on 127.0.0.1 on which nothing listens (bound once, then released).
uint16_t FreePort();

}  // namespace testdb

// Skips the current test when the private database is not available; otherwise declares `var`.
#define REQUIRE_TEST_DB(var)                             \
  auto var##_found = ::testdb::Find();                   \
  if (!var##_found) GTEST_SKIP() << var##_found.error(); \
  const ::testdb::TestDb& var = *var##_found

#define REQUIRE_TEST_DB_SOCKET(var) \
  REQUIRE_TEST_DB(var);             \
  if (var.socket.empty()) GTEST_SKIP() << "SHORTENER_TEST_DB_SOCKET is not set"
