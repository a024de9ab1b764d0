// The real binary while its database is in trouble: stopped, with statements killed while they
// wait, and refusing an insert. A client must learn "try again" (503), never "no such link"
// (404) or "your fault" (400), and a failed lookup must never lead to a second row.
// Needs scripts/test's private database (it is stopped and started again here) and
// $SHORTENER_BINARY, inside scripts/test's network namespace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <thread>
#include <vector>

#include "support/service_calls.h"
#include "support/service_process.h"
#include "support/test_db.h"

namespace {

using ::testing::HasSubstr;
using testing_support::Answer;
using testing_support::Exchange;
using testing_support::Get;
using testing_support::Post;
using testing_support::PostForm;
using testing_support::UniqueLink;
using namespace std::chrono_literals;

constexpr const char* kBase = "sho.rt";

// A root session of its own that stays open (the mariadb client reading from a pipe), for
// table locks that must outlive one statement.
class RootSession {
 public:
  explicit RootSession(const testdb::TestDb& db) {
    std::string cmd = "mariadb --no-defaults --batch --socket=" + db.socket + " pravink";
    pipe_ = popen(cmd.c_str(), "we");
  }
  ~RootSession() {
    if (pipe_ != nullptr) pclose(pipe_);
  }
  void Run(const std::string& sql) {
    std::fputs((sql + "\n").c_str(), pipe_);
    std::fflush(pipe_);
  }

 private:
  FILE* pipe_ = nullptr;
};

class DatabaseTrouble : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = testdb::Find();
    if (!db || db->socket.empty() || testsvc::BinaryPath().empty() ||
        std::getenv("SHORTENER_DB_DIR") == nullptr) {
      GTEST_SKIP() << "needs the private database, its directory and $SHORTENER_BINARY";
    }
    db_ = *db;
    testsvc::Options o;
    o.env = {{"SHORTENER_DB_PASSWORD_FILE", std::getenv("SHORTENER_DB_PASSWORD_FILE")},
             {"SHORTENER_PUBLIC_HOST", kBase}};
    for (auto& e : ExtraEnv()) o.env.push_back(e);
    process_.emplace(std::move(o));
    ASSERT_TRUE(process_->Start() && process_->WaitListening(testing_support::kServicePort, 20s))
        << process_->Stderr();
  }
  virtual std::vector<std::pair<std::string, std::string>> ExtraEnv() { return {}; }
  void TearDown() override {
    if (!db_.socket.empty() && !testsvc::DbScript("status")) testsvc::DbScript("start");
  }

  std::string Shorten(const std::string& link) {
    auto a = Exchange(Post("/api/shorten", link));
    EXPECT_TRUE(a && a->status == 200) << (a ? a->body : "no answer");
    return a ? a->body.substr(std::string(kBase).size() + 1) : "";
  }
  int Sql(const std::string& sql) {
    auto out = testdb::RootSql(db_, sql);
    EXPECT_TRUE(out) << sql << ": " << (out ? "" : out.error());
    return out ? std::atoi(out->c_str()) : -1;
  }
  int RowsFor(const std::string& link) {
    return Sql("SELECT COUNT(*) FROM redirects WHERE oldLink = '" + link + "';");
  }

  // Takes the write lock on `redirects` in `session`; every statement on it then waits.
  void LockRedirects(RootSession& session) {
    session.Run("LOCK TABLES redirects WRITE;");
    // The client takes a moment to connect: wait until the lock is held.
    for (int i = 0; i < 200; ++i) {
      auto open = testdb::RootSql(db_, "SHOW OPEN TABLES FROM pravink LIKE 'redirects';");
      if (open && open->find("\t1\t") != std::string::npos) break;
      std::this_thread::sleep_for(20ms);
    }
  }
  int WaitingStatements() {
    return Sql(
        "SELECT COUNT(*) FROM information_schema.processlist WHERE user = 'pravink' AND state "
        "LIKE 'Waiting for table%';");
  }

  testdb::TestDb db_;
  std::optional<testsvc::ServiceProcess> process_;
};

void ExpectUnavailable(const std::optional<Answer>& a, const std::string& body,
                       const std::string& what) {
  ASSERT_TRUE(a) << what;
  EXPECT_EQ(a->status, 503) << what << ": " << a->body;
  EXPECT_EQ(a->Header("Retry-After"), "1") << what;
  if (!body.empty()) {
    EXPECT_EQ(a->body, body) << what;
  }
}

TEST_F(DatabaseTrouble, AStoppedDatabaseAnswers503EverywhereAndStoresNothing) {
  std::string stored = UniqueLink("stored");
  std::string token = Shorten(stored);
  // What the form shows for a refused link: the home page with the error record.
  auto refused = Exchange(PostForm("not a link"));
  ASSERT_TRUE(refused);
  auto stats_before = Exchange(Get("/stats"));
  ASSERT_TRUE(stats_before);

  ASSERT_TRUE(testsvc::DbScript("stop"));
  std::string fresh = UniqueLink("while-down");
  ExpectUnavailable(Exchange(Get("/" + token)), "503 service unavailable", "GET /token");
  ExpectUnavailable(Exchange(Get("/" + token, "HEAD"), true), "", "HEAD /token");
  ExpectUnavailable(Exchange(Get("/api/unshorten/" + token)), "503 service unavailable",
                    "unshorten");
  ExpectUnavailable(Exchange(Post("/api/shorten", fresh)), "Service Unavailable", "API shorten");
  // Even for a link that is stored: the lookup failed, so nothing can be said.
  ExpectUnavailable(Exchange(Post("/api/shorten", stored)), "Service Unavailable",
                    "API shorten of a stored link");
  auto form = Exchange(PostForm(fresh));
  ExpectUnavailable(form, refused->body, "form");
  // The statistics page still renders, with an empty total.
  auto stats = Exchange(Get("/stats"));
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->status, 200);
  // Refused links stay refused without asking the database.
  auto invalid = Exchange(Post("/api/shorten", "not a link"));
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid->status, 400);

  ASSERT_TRUE(testsvc::DbScript("start"));
  EXPECT_EQ(RowsFor(fresh), 0);
  EXPECT_EQ(RowsFor(stored), 1);
  auto back = Exchange(Get("/api/unshorten/" + token));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, 200);
  EXPECT_EQ(back->body, stored);
  EXPECT_THAT(process_->Stderr(), HasSubstr("connect: connection refused"));
}

TEST_F(DatabaseTrouble, LookupsKilledWhileTheyWaitNeitherInsertNorAnswer404) {
  std::string stored = UniqueLink("killed");
  std::string token = Shorten(stored);
  constexpr int kEach = 10;
  std::vector<std::optional<Answer>> shortens(kEach), redirects(kEach);
  {
    // Every statement on `redirects` now waits for the lock.
    RootSession lock(db_);
    LockRedirects(lock);
    std::vector<std::thread> clients;
    for (int i = 0; i < kEach; ++i) {
      clients.emplace_back([&, i] { shortens[i] = Exchange(Post("/api/shorten", stored)); });
      clients.emplace_back([&, i] { redirects[i] = Exchange(Get("/" + token)); });
    }
    const std::string waiting =
        "FROM information_schema.processlist WHERE user = 'pravink' AND state LIKE "
        "'Waiting for table%'";
    for (int i = 0; i < 200 && Sql("SELECT COUNT(*) " + waiting + ";") < 2 * kEach; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(Sql("SELECT COUNT(*) " + waiting + ";"), 2 * kEach)
        << testdb::RootSql(db_, "SHOW PROCESSLIST;").value_or("");
    auto kills = testdb::RootSql(db_, "SELECT CONCAT('KILL ', id, ';') " + waiting + ";");
    EXPECT_TRUE(kills);
    if (kills) Sql(*kills);
    lock.Run("UNLOCK TABLES;");
    for (auto& c : clients) c.join();
  }
  for (int i = 0; i < kEach; ++i) {
    ExpectUnavailable(shortens[i], "Service Unavailable", "killed shorten");
    ExpectUnavailable(redirects[i], "503 service unavailable", "killed redirect");
  }
  EXPECT_EQ(RowsFor(stored), 1);
  auto again = Exchange(Post("/api/shorten", stored));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, std::string(kBase) + "/" + token);
}

// A trigger refuses chosen inserts, counting its calls in a table that no rollback undoes.
class RefusingTrigger {
 public:
  RefusingTrigger(DatabaseTrouble* t, const testdb::TestDb& db, const std::string& link,
                  const std::string& signal)
      : db_(db) {
    auto r = testdb::RootSql(db_, R"(
DROP TRIGGER IF EXISTS refuse_test_link;
DROP TABLE IF EXISTS refuse_attempts;
CREATE TABLE refuse_attempts (n INT NOT NULL) ENGINE=MyISAM;
INSERT INTO refuse_attempts VALUES (0);
DELIMITER //
CREATE TRIGGER refuse_test_link BEFORE INSERT ON redirects FOR EACH ROW
BEGIN
  IF NEW.oldLink = ')" + link + R"(' THEN
    UPDATE refuse_attempts SET n = n + 1;
    IF (SELECT n FROM refuse_attempts) = 1 THEN
      )" + signal + R"(;
    END IF;
  END IF;
END//
DELIMITER ;
)");
    (void)t;
    EXPECT_TRUE(r) << (r ? "" : r.error());
  }
  ~RefusingTrigger() {
    (void)testdb::RootSql(db_,
                          "DROP TRIGGER IF EXISTS refuse_test_link; DROP TABLE refuse_attempts;");
  }
  int Attempts() {
    auto out = testdb::RootSql(db_, "SELECT n FROM refuse_attempts;");
    return out ? std::atoi(out->c_str()) : -1;
  }

 private:
  const testdb::TestDb& db_;
};

TEST_F(DatabaseTrouble, ATakenTokenAtInsertIsDrawnAgain) {
  std::string link = UniqueLink("duplicate");
  RefusingTrigger trigger(this, db_, link,
                          "SIGNAL SQLSTATE '23000' SET MYSQL_ERRNO = 1062, MESSAGE_TEXT = "
                          "'Duplicate entry ''zzzz'' for key ''newLink'''");
  auto a = Exchange(Post("/api/shorten", link));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200) << a->body;
  ASSERT_TRUE(std::regex_match(a->body, std::regex(R"(sho\.rt/[0-9A-Za-z-]{4})"))) << a->body;
  EXPECT_EQ(trigger.Attempts(), 2);
  EXPECT_EQ(RowsFor(link), 1);
  auto back = Exchange(Get("/api/unshorten/" + a->body.substr(std::string(kBase).size() + 1)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->body, link);
}

TEST_F(DatabaseTrouble, OtherRefusalsOfTheInsertStayBadRequests) {
  struct Case {
    std::string signal;
    bool form;
  } cases[] = {
      {"SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'links to this host are refused'", false},
      {"SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'links to this host are refused'", true},
      // A duplicate on some other key is a refusal of the data, not a taken token.
      {"SIGNAL SQLSTATE '23000' SET MYSQL_ERRNO = 1062, MESSAGE_TEXT = "
       "'Duplicate entry ''x'' for key ''other'''",
       false},
  };
  for (const auto& c : cases) {
    std::string link = UniqueLink("refused");
    RefusingTrigger trigger(this, db_, link, c.signal);
    auto a = Exchange(c.form ? PostForm(link) : Post("/api/shorten", link));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 400) << c.signal;
    if (!c.form) {
      EXPECT_EQ(a->body, "Bad request");
    }
    EXPECT_EQ(trigger.Attempts(), 1) << c.signal;
    EXPECT_EQ(RowsFor(link), 0);
  }
  EXPECT_THAT(process_->Stderr(), HasSubstr("Error 1644: links to this host are refused"));
}

// With a cap on open connections, a crowd of requests against a locked table holds no more
// connections than the cap: the rest wait their bounded time and are told to try again.
class CappedPool : public DatabaseTrouble {
 protected:
  std::vector<std::pair<std::string, std::string>> ExtraEnv() override {
    return {{"SHORTENER_DB_MAX_OPEN", "4"}, {"SHORTENER_DB_MAX_WAIT_MS", "200"}};
  }
};

TEST_F(CappedPool, ACrowdAgainstALockedTableNeverOpensMoreThanTheCap) {
  std::string token = Shorten(UniqueLink("capped"));
  constexpr int kClients = 60;
  std::vector<std::optional<Answer>> answers(kClients);
  int connections = -1;
  {
    RootSession lock(db_);
    LockRedirects(lock);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] { answers[i] = Exchange(Get("/" + token)); });
    }
    for (int i = 0; i < 200 && WaitingStatements() < 4; ++i) std::this_thread::sleep_for(20ms);
    // Long past the wait bound: everyone but the four holders has been answered.
    std::this_thread::sleep_for(1s);
    connections =
        Sql("SELECT COUNT(*) FROM information_schema.processlist WHERE user = 'pravink';");
    EXPECT_EQ(WaitingStatements(), 4);
    lock.Run("UNLOCK TABLES;");
    for (auto& c : clients) c.join();
  }
  EXPECT_EQ(connections, 4);
  int redirected = 0, unavailable = 0;
  for (const auto& a : answers) {
    ASSERT_TRUE(a);
    if (a->status == 303) ++redirected;
    if (a->status == 503 && a->Header("Retry-After") == "1") ++unavailable;
  }
  EXPECT_EQ(redirected, 4);
  EXPECT_EQ(unavailable, kClients - 4);
}

}  // namespace
