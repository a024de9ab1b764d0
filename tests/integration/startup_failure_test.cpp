// A start-up failure found after features have started (the visit counts' writing, the
// blocklist's watcher): the process still ends with status 1 and the one line, last, after the
// database's line, with nothing written in between.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "link_api_calls.h"

namespace {

using namespace std::chrono_literals;

TEST(StartUpFailure, AMissingMigrationAfterOtherFeaturesStartedEndsWithItsOneLine) {
  REQUIRE_SERVICE_AND_DB(db);
  char list_path[] = "/tmp/startup-blocklist-XXXXXX";
  int fd = ::mkstemp(list_path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::ofstream(list_path) << "blocked.example\n";
  // The record of migration 3 moved aside for a moment, and put back whatever happens.
  ASSERT_TRUE(
      testdb::RootSql(db, "UPDATE schema_migrations SET version = 9003 WHERE version = 3;"));
  struct PutBack {
    const testdb::TestDb& db;
    const char* list;
    ~PutBack() {
      (void)testdb::RootSql(db, "UPDATE schema_migrations SET version = 3 WHERE version = 9003;");
      ::unlink(list);
    }
  } put_back{db, list_path};
  testsvc::Options o;
  o.env = {{"SHORTENER_DB_PASSWORD_FILE", std::getenv("SHORTENER_DB_PASSWORD_FILE")},
           {"SHORTENER_PUBLIC_HOST", "sho.rt"},
           {"SHORTENER_VISITS", "on"},
           {"SHORTENER_BLOCKLIST_FILE", list_path},
           {"SHORTENER_API", "on"}};
  testsvc::ServiceProcess p(std::move(o));
  ASSERT_TRUE(p.Start());
  EXPECT_EQ(p.WaitExit(20s), 1);
  EXPECT_TRUE(std::regex_search(
      p.Stderr(),
      std::regex("[0-9/]+ [0-9:]+ Database connection established\n[0-9/]+ [0-9:]+ "
                 "SHORTENER_API needs schema migration 0003_link_api: run scripts/db migrate\n$")))
      << p.Stderr();
}

}  // namespace
