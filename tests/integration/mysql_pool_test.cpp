// The client and pool against the private MariaDB that scripts/test starts: the service's
// statements, the text of every value type, what the server sees (general query log), a
// connection killed while idle, and concurrent use.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mysql/pool.h"
#include "support/run_sync.h"
#include "support/test_db.h"

namespace {

using testing_support::RunSync;

// Flattens a result into one string so that a single comparison covers both outcomes: the value
// itself, or "!" and the error's text, as in "!sql: no rows in result set". Only the text
// survives, so tests that care about an error's kind or code look at the result directly.
std::string Text(const std::expected<std::string, mysql::Error>& r) {
  return r ? *r : "!" + r.error().text;
}

// Four characters out of 63 (26 + 26 + 10 + 1), which gives 63^4 = 15,752,961 tokens. Nothing here
// checks that the token is unused, so a test that inserts it has to probe for it first.
std::string RandomToken() {
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
  std::random_device rd;
  std::string t;
  for (int i = 0; i < 4; ++i) t.push_back(kAlphabet[rd() % kAlphabet.size()]);
  return t;
}

// The two statements that compare newLink say BINARY, while this one compares oldLink without it.
// The test below expects an exact match here as well, so that exactness has to come from outside
// the statement's text.
constexpr std::string_view kByLongLink = "SELECT newLink FROM redirects where oldLink = ?";
constexpr std::string_view kProbe = "SELECT newLink FROM redirects where newLink = BINARY ?";
constexpr std::string_view kByToken = "SELECT oldLink FROM redirects where newLink = BINARY ?";
constexpr std::string_view kInsert = "INSERT INTO redirects(oldLink, newLink) VALUES (?, ?)";
// Has no placeholder, so the tests run it through QueryRowText, which the server sees as one plain
// Query, not as a prepared statement.
constexpr std::string_view kTotal = "SELECT * FROM TotalSaved";

// The order matters: the token is shown to be free, then inserted, then read back in both
// directions, then inserted again to provoke the key error. The totals taken before and after
// frame the one successful insert.
TEST(MysqlPool, RunsTheServiceStatements) {
  REQUIRE_TEST_DB(db);
  asio::io_context io;
  mysql::Pool pool(db.Config());
  ASSERT_TRUE(RunSync(io, pool.Ping()));

  std::string token = RandomToken();
  // Bytes kept exactly: letter case, a trailing blank, a byte that is not UTF-8.
  std::string link = "http://Example.com/" + token + "/\xff ";
  std::string before = Text(RunSync(io, pool.QueryRowText(kTotal)));
  // An error would come back as text starting with "!", so this stops the test here with that text
  // instead of letting std::stoll throw on it further down.
  ASSERT_EQ(before.find_first_not_of("0123456789"), std::string::npos) << before;

  // Proves that the token is free. If a row already held it, the insert below would hit the unique
  // key and the reads after it would concern somebody else's link.
  EXPECT_EQ(Text(RunSync(io, pool.QueryRow(kProbe, {token}))), "!sql: no rows in result set");
  ASSERT_TRUE(RunSync(io, pool.Exec(kInsert, {link, token})));
  EXPECT_EQ(Text(RunSync(io, pool.QueryRow(kProbe, {token}))), token);
  EXPECT_EQ(Text(RunSync(io, pool.QueryRow(kByToken, {token}))), link);
  EXPECT_EQ(Text(RunSync(io, pool.QueryRow(kByLongLink, {link}))), token);
  // Binary comparisons: another case or without the trailing blank is another link.
  std::string other_case = token;
  other_case[0] = other_case[0] == 'a' ? 'A' : 'a';
  EXPECT_EQ(Text(RunSync(io, pool.QueryRow(kByToken, {other_case}))),
            "!sql: no rows in result set");
  // The last byte of the link is the blank, so this looks up the same link without it. A collation
  // that pads with blanks when it compares would call the two equal and return the token.
  EXPECT_EQ(Text(RunSync(io, pool.QueryRow(kByLongLink, {link.substr(0, link.size() - 1)}))),
            "!sql: no rows in result set");

  // Another link with the same token, so that the key on newLink is the one that clashes. The
  // server's error number and message must come through, with the kind kServer.
  auto dup = RunSync(io, pool.Exec(kInsert, {"http://other", token}));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind, mysql::Error::Kind::kServer);
  EXPECT_EQ(dup.error().code, mysql::er::kDuplicateEntry);
  EXPECT_EQ(dup.error().text, "Error 1062: Duplicate entry '" + token + "' for key 'newLink'");

  std::string after = Text(RunSync(io, pool.QueryRowText(kTotal)));
  // Only growth is required, not exactly one more, so rows that other sessions add in between do
  // not fail the test.
  EXPECT_GT(std::stoll(after), std::stoll(before));
  EXPECT_LE(pool.IdleCount(), 2u);
  pool.Close();
  // A statement on a closed pool gives an error of the pool's own and does not open a new
  // connection.
  EXPECT_EQ(Text(RunSync(io, pool.QueryRowText(kTotal))), "!sql: database is closed");
}

TEST(MysqlPool, ValuesReadAsText) {
  REQUIRE_TEST_DB_SOCKET(db);
  // The empty sql_mode lets the zero date '0000-00-00 00:00:00' be stored, which a strict mode
  // with NO_ZERO_DATE would refuse. The table gets exactly one row, which the unfiltered selects
  // below rely on, and CREATE OR REPLACE lets the test run again on the same database.
  auto setup = testdb::RootSql(db, R"(
SET SESSION sql_mode = '';
CREATE OR REPLACE TABLE mysqltest_values (
  name VARCHAR(16) PRIMARY KEY, i INT, neg BIGINT, u BIGINT UNSIGNED, d DECIMAL(10,2),
  dt DATETIME, dtf DATETIME(6), z DATETIME, day DATE, t TIME, tf TIME(1), n INT NULL,
  b VARBINARY(8));
INSERT INTO mysqltest_values VALUES ('row', 42, -7, 18446744073709551615, -12.50,
  '2024-01-02 03:04:05', '2024-01-02 03:04:05.250000', '0000-00-00 00:00:00', '2024-02-29',
  '-838:59:59', '12:34:56.5', NULL, 'Ab c');
CREATE OR REPLACE VIEW mysqltest_two AS SELECT 1 AS a, 2 AS b;
CREATE OR REPLACE VIEW mysqltest_none AS SELECT i FROM mysqltest_values WHERE name = 'none';
CREATE OR REPLACE VIEW mysqltest_total_datetime AS SELECT dtf FROM mysqltest_values)");
  ASSERT_TRUE(setup) << setup.error();

  asio::io_context io;
  mysql::Pool pool(db.Config());
  struct Case {
    std::string column;
    std::string want;
  };
  // Dates and times with a date part read as UTC with "T" and "Z", and the fraction loses its
  // trailing zeros: .250000 becomes .25. The zero date becomes year 1. The unsigned case is 2^64 -
  // 1, which a signed 64-bit read would turn into -1. NULL and a second column are errors, not
  // empty or shortened values.
  const Case cases[] = {
      {"i", "42"},
      {"neg", "-7"},
      {"u", "18446744073709551615"},
      {"d", "-12.50"},
      {"dt", "2024-01-02T03:04:05Z"},
      {"dtf", "2024-01-02T03:04:05.25Z"},
      {"z", "0001-01-01T00:00:00Z"},
      {"day", "2024-02-29T00:00:00Z"},
      {"t", "-838:59:59"},
      {"tf", "12:34:56.5"},
      {"b", "Ab c"},
      {"n", "!sql: converting NULL to string is unsupported"},
      {"i, neg", "!sql: expected 2 destination arguments in Scan, not 1"},
  };
  // Each column is read twice, since a prepared statement returns values in MySQL's binary
  // protocol and a plain query returns them as text. The two decoders must agree on the same
  // expected string, errors included.
  for (const Case& c : cases) {
    std::string prepared = "SELECT " + c.column + " FROM mysqltest_values WHERE name = ?";
    EXPECT_EQ(Text(RunSync(io, pool.QueryRow(prepared, {"row"}))), c.want)
        << "prepared " << c.column;
    // Needs no WHERE because the table holds a single row.
    std::string text = "SELECT " + c.column + " FROM mysqltest_values";
    EXPECT_EQ(Text(RunSync(io, pool.QueryRowText(text))), c.want) << "text " << c.column;
  }
  // A missing row is an error of its own, distinct from NULL in a row that exists. The views below
  // repeat this and the two-column case for the "SELECT * FROM" form that the service uses for its
  // total.
  EXPECT_EQ(
      Text(RunSync(io, pool.QueryRow("SELECT i FROM mysqltest_values WHERE name = ?", {"none"}))),
      "!sql: no rows in result set");
  EXPECT_EQ(Text(RunSync(io, pool.QueryRowText("SELECT * FROM mysqltest_two"))),
            "!sql: expected 2 destination arguments in Scan, not 1");
  EXPECT_EQ(Text(RunSync(io, pool.QueryRowText("SELECT * FROM mysqltest_none"))),
            "!sql: no rows in result set");
  EXPECT_EQ(Text(RunSync(io, pool.QueryRowText("SELECT * FROM mysqltest_total_datetime"))),
            "2024-01-02T03:04:05.25Z");
  EXPECT_EQ(Text(RunSync(io, pool.QueryRowText("SELECT * FROM no_such_table"))),
            "!Error 1146: Table 'pravink.no_such_table' doesn't exist");
}

TEST(MysqlPool, WrongPasswordGivesTheServersError) {
  REQUIRE_TEST_DB(db);
  asio::io_context io;
  mysql::Config cfg = db.Config();
  // Config() returned a configuration that is changed here before the pool is built from it, so
  // only this pool logs in with the wrong password.
  cfg.password += "x";
  mysql::Pool pool(cfg);
  auto r = RunSync(io, pool.Ping());
  ASSERT_FALSE(r);
  // A refused login has the kind kConnect, unlike a failing statement, which has kServer, yet it
  // still carries the server's own number and message.
  EXPECT_EQ(r.error().kind, mysql::Error::Kind::kConnect);
  EXPECT_EQ(r.error().code, 1045);
  EXPECT_EQ(r.error().text,
            "Error 1045: Access denied for user 'pravink'@'127.0.0.1' (using password: YES)");
}

// The commands of one connection in the general query log, in order ("Query\tSELECT 1").
std::vector<std::string> CommandsOf(const std::string& log, const std::string& id) {
  // For id "12", the line "<time>\t    12 Query\tSELECT 1" is cut at the first tab, stripped of
  // its padding and of "12 ", and stored as "Query\tSELECT 1". Lines of other connections and
  // lines without a tab are passed over.
  std::vector<std::string> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    // "<time>\t<spaces><id> <Command>\t<argument>", the time being blank after the first line
    // of the same second.
    size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::string rest = line.substr(tab + 1);
    // Skips tabs as well as spaces, because a line with a blank time can have a second tab before
    // the id.
    size_t start = rest.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    rest = rest.substr(start);
    // The blank after the id is part of the match; without it, id "1" would also take the lines of
    // connection 12.
    if (rest.rfind(id + " ", 0) != 0) continue;
    rest = rest.substr(id.size() + 1);
    size_t arg = rest.find('\t');
    std::string command = rest.substr(0, arg);
    std::string argument = arg == std::string::npos ? "" : rest.substr(arg + 1);
    // A command without an argument is stored without the tab, so "Quit\t" in the log becomes
    // "Quit", the form the expected list uses.
    out.push_back(argument.empty() ? command : command + "\t" + argument);
  }
  return out;
}

TEST(MysqlPool, ServerSeesPrepareExecuteCloseAndOneQuery) {
  REQUIRE_TEST_DB_SOCKET(db);
  // The log goes beside the server's socket, in a directory the server already writes to. The old
  // file is removed first so that lines from an earlier run, whose connection ids may be the same,
  // are not read.
  std::string dir = db.socket.substr(0, db.socket.rfind('/'));
  std::string log_path = dir + "/general-mysqltest.log";
  ::unlink(log_path.c_str());
  auto on = testdb::RootSql(db, "SET GLOBAL log_output = 'FILE'; SET GLOBAL general_log_file = '" +
                                    log_path + "'; SET GLOBAL general_log = ON");
  ASSERT_TRUE(on) << on.error();

  std::string token = RandomToken();
  std::string id;
  {
    // The pool lives in a scope of its own and is closed inside it, before the log is turned off,
    // so that the connection's Quit is still recorded.
    asio::io_context io;
    mysql::Pool pool(db.Config());
    // Opens the connection. The expected list has no entry for a ping, so on a fresh pool this
    // must amount to the login alone.
    ASSERT_TRUE(RunSync(io, pool.Ping()));
    // Root's sessions write to the same log, so the id is needed to pick out this connection's
    // lines.
    id = Text(RunSync(io, pool.QueryRowText("SELECT CONNECTION_ID()")));
    // The token was not inserted, so the result is ignored: only the commands that reach the
    // server count. This first run and the next, sent differently, must look the same to the
    // server: prepare, execute, close.
    RunSync(io, pool.QueryRow(kByToken, {token}));
    RunSync(io,
            pool.QueryRow(kByToken, {token}));  // now known: prepare, execute, close in one write
    RunSync(io, pool.QueryRowText(kTotal));
    pool.Close();
  }
  auto off = testdb::RootSql(db, "SET GLOBAL general_log = OFF");
  ASSERT_TRUE(off) << off.error();

  std::ifstream in(log_path);
  std::stringstream log;
  log << in.rdbuf();
  std::vector<std::string> got = CommandsOf(log.str(), id);
  ASSERT_FALSE(got.empty()) << log.str();
  EXPECT_EQ(got.front().rfind("Connect\tpravink@127.0.0.1 on pravink", 0), 0u) << got.front();
  // The login line is checked by its beginning only and then left out, so that the rest can be
  // compared exactly.
  std::vector<std::string> after_login(got.begin() + 1, got.end());
  std::vector<std::string> want = {
      "Query\tSELECT CONNECTION_ID()",
      "Prepare\t" + std::string(kByToken),
      "Execute\tSELECT oldLink FROM redirects where newLink = BINARY '" + token + "'",
      "Close stmt",
      "Prepare\t" + std::string(kByToken),
      "Execute\tSELECT oldLink FROM redirects where newLink = BINARY '" + token + "'",
      "Close stmt",
      "Query\t" + std::string(kTotal),
      "Quit",
  };
  // Whole lists are compared, so one extra command, such as a ping before a reuse or a SET after
  // the login, fails the test as surely as a missing one.
  EXPECT_EQ(after_login, want) << log.str();
}

// A statement sent as one write (prepare, execute and close of "the statement prepared last")
// is closed on the server, its errors read as the prepare's, and the connection stays usable.
TEST(MysqlPool, StatementsInOneWriteAreClosedAndTheirErrorsReported) {
  REQUIRE_TEST_DB_SOCKET(db);
  // The pool's account gets INSERT on the new table under both host names it may connect from.
  // SELECT is not granted here, so the reads below depend on a right the account already has.
  auto setup = testdb::RootSql(db, R"(
CREATE OR REPLACE TABLE mysqltest_gone (a VARCHAR(8) PRIMARY KEY);
INSERT INTO mysqltest_gone VALUES ('x');
GRANT INSERT ON pravink.mysqltest_gone TO 'pravink'@'127.0.0.1';
GRANT INSERT ON pravink.mysqltest_gone TO 'pravink'@'localhost')");
  ASSERT_TRUE(setup) << setup.error();
  constexpr std::string_view kRead = "SELECT a FROM mysqltest_gone WHERE a = ?";
  constexpr std::string_view kWrite = "INSERT INTO mysqltest_gone VALUES (?)";
  // Counts the prepared statements open on the whole server, so a statement left open by this
  // connection shows up as a higher number. Statements of other sessions count too, so the
  // comparisons hold only while nobody else is preparing any.
  auto open_statements = [&] {
    auto n = testdb::RootSql(db, "SHOW GLOBAL STATUS LIKE 'Prepared_stmt_count'");
    return n ? *n : "?";
  };
  std::string before = open_statements();

  asio::io_context io;
  mysql::Pool pool(db.Config());
  std::string id = Text(RunSync(io, pool.QueryRowText("SELECT CONNECTION_ID()")));
  // Repeats the read so that the later runs use the single write, and so that a missing close
  // would add up to a clearly different count.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Text(RunSync(io, pool.QueryRow(kRead, {"x"}))), "x");
  EXPECT_EQ(Text(RunSync(io, pool.QueryRow(kRead, {"y"}))), "!sql: no rows in result set");
  ASSERT_TRUE(RunSync(io, pool.Exec(kWrite, {"y"})));
  // The error belongs to the execute in the middle of the write. It must be reported, and the
  // answers around it consumed, or the next read would take a stale answer for its own.
  auto dup = RunSync(io, pool.Exec(kWrite, {"y"}));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text, "Error 1062: Duplicate entry 'y' for key 'PRIMARY'");
  EXPECT_EQ(Text(RunSync(io, pool.QueryRow(kRead, {"y"}))), "y");
  EXPECT_EQ(open_statements(), before) << "every statement was closed";

  // A prepare that fails now: the execute after it finds no statement, and the prepare's error
  // is the one reported.
  auto dropped = testdb::RootSql(db, "DROP TABLE mysqltest_gone");
  ASSERT_TRUE(dropped) << dropped.error();
  auto gone = RunSync(io, pool.QueryRow(kRead, {"x"}));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, mysql::Error::Kind::kServer);
  EXPECT_EQ(gone.error().text, "Error 1146: Table 'pravink.mysqltest_gone' doesn't exist");
  auto gone_write = RunSync(io, pool.Exec(kWrite, {"z"}));
  ASSERT_FALSE(gone_write);
  EXPECT_EQ(gone_write.error().text, "Error 1146: Table 'pravink.mysqltest_gone' doesn't exist");
  // An unchanged id shows that the failures did not make the pool open a new connection, and a
  // correct answer shows that no reply of the failed writes was left unread.
  EXPECT_EQ(Text(RunSync(io, pool.QueryRowText("SELECT CONNECTION_ID()"))), id)
      << "the same connection, still usable";
  // A prepare that failed created nothing on the server, so the count must still be the one from
  // the start.
  EXPECT_EQ(open_statements(), before);
}

// Kills connection `id` from the root account and waits until the server has let go of it.
void KillAndWait(const testdb::TestDb& db, const std::string& id) {
  auto killed = testdb::RootSql(db, "KILL " + id);
  // ASSERT_TRUE leaves only this function, so a caller that must not go on after a failure wraps
  // the call in ASSERT_NO_FATAL_FAILURE.
  ASSERT_TRUE(killed) << killed.error();
  // Polls up to 200 times, 20 ms apart, so about 4 s. If the connection is still listed after
  // that, the loop simply ends and the caller goes on.
  for (int i = 0; i < 200; ++i) {
    auto left =
        testdb::RootSql(db, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + id);
    ASSERT_TRUE(left) << left.error();
    // The answer is text with a line feed, such as "0\n" or "1\n", so its beginning is compared
    // and not the whole string.
    if (left->rfind("0", 0) == 0) break;
    usleep(20000);
  }
  usleep(50000);  // the close reaches the client's socket
}

TEST(MysqlPool, IdleConnectionKilledByTheServerIsReplaced) {
  REQUIRE_TEST_DB_SOCKET(db);
  asio::io_context io;
  mysql::Pool pool(db.Config());
  std::string id = Text(RunSync(io, pool.QueryRowText("SELECT CONNECTION_ID()")));
  // The connection about to be killed has to be the one lying idle in the pool; otherwise the next
  // statement would not come across it.
  ASSERT_EQ(pool.IdleCount(), 1u);
  ASSERT_NO_FATAL_FAILURE(KillAndWait(db, id));

  testing::internal::CaptureStderr();
  std::string again = Text(RunSync(io, pool.QueryRowText("SELECT CONNECTION_ID()")));
  std::string diag = testing::internal::GetCapturedStderr();
  EXPECT_NE(again, id);
  // An error text would also differ from the old id, so this makes sure that the statement really
  // succeeded on a new connection.
  EXPECT_EQ(again.find_first_not_of("0123456789"), std::string::npos) << again;
  EXPECT_NE(diag.find("[mysql] "), std::string::npos) << diag;
  EXPECT_NE(diag.find("closing bad idle connection: "), std::string::npos) << diag;
}

// 64 coroutines on four threads share one pool, each with an argument of its own: task 41 must get
// "42". An answer delivered to the wrong task, or a connection used by two at once, would show as
// a wrong number.
TEST(MysqlPool, ConcurrentUseFromManyThreads) {
  REQUIRE_TEST_DB(db);
  asio::thread_pool threads(4);
  mysql::Pool pool(db.Config());
  constexpr int kTasks = 64;
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < kTasks; ++i) {
    std::promise<std::string> p;
    results.push_back(p.get_future());
    asio::co_spawn(
        threads,
        [&pool, i, p = std::move(p)]() mutable -> asio::awaitable<void> {
          // n is a local of the coroutine, so the argument stays valid while QueryRow is
          // suspended.
          std::string n = std::to_string(i);
          auto r = co_await pool.QueryRow("SELECT CAST(? AS SIGNED) + 1", {n});
          // The promise is set only after QueryRow has finished, so once all futures are ready no
          // statement is running, and the idle count below can be checked.
          p.set_value(Text(r));
        },
        asio::detached);
  }
  for (int i = 0; i < kTasks; ++i) EXPECT_EQ(results[i].get(), std::to_string(i + 1));
  // Up to 64 statements may overlap, but the default limits keep no more than two connections
  // afterwards; the surplus must have been closed.
  EXPECT_LE(pool.IdleCount(), 2u);
  EXPECT_GE(pool.IdleCount(), 1u);
  pool.Close();
  // The pool is declared after the threads and so is destroyed before them. Joining here makes
  // sure that no coroutine still refers to it by then.
  threads.join();
}

// Two event loops, each with an idle connection of its own: B's handed back first, then A's.
// By default an operation on B's loop takes the one handed back last (A's, moved across); with
// own_loop_first it takes its own loop's.
TEST(MysqlPool, OwnLoopFirstTakesTheIdleConnectionOfTheCallersLoop) {
  REQUIRE_TEST_DB(db);
  for (bool own_loop_first : {false, true}) {
    mysql::PoolLimits limits;
    // Leaves room for both connections. If one were dropped on its return, there would be no
    // choice left to test.
    limits.max_idle = 4;
    limits.own_loop_first = own_loop_first;
    mysql::Pool pool(db.Config(), limits);
    asio::io_context loop_a, loop_b;
    // A holds its connection (in a transaction) until B's statement has handed its own back.
    std::promise<std::string> id_a;
    // The timer serves as a signal: the hour is not meant to pass, and cancelling the timer ends
    // the wait.
    asio::steady_timer release(loop_a, std::chrono::hours(1));
    auto hold = [&](mysql::Transaction& tx) -> asio::awaitable<std::expected<void, mysql::Error>> {
      id_a.set_value(Text(co_await tx.QueryRow("SELECT CONNECTION_ID()", {})));
      (void)co_await release.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      co_return std::expected<void, mysql::Error>();
    };
    std::thread a([&] { ASSERT_TRUE(RunSync(loop_a, pool.RunInTransaction(hold))); });
    // Blocks until A's transaction has its connection, so B's statement cannot borrow it and has
    // to open a second one.
    std::string a_id = id_a.get_future().get();
    std::string b_id = Text(RunSync(loop_b, pool.QueryRowText("SELECT CONNECTION_ID()")));
    ASSERT_NE(a_id, b_id);
    // Posted to A's loop because a timer must not be touched from another thread while that loop
    // uses it. The id is published and the wait started in one handler there, so the cancel cannot
    // run before the wait has begun.
    asio::post(loop_a, [&] { release.cancel(); });
    // After the join A's transaction has ended and its connection is back, later than B's. That
    // fixes the order the expectation depends on.
    a.join();
    ASSERT_EQ(pool.IdleCount(), 2u);
    std::string taken = Text(RunSync(loop_b, pool.QueryRowText("SELECT CONNECTION_ID()")));
    // With false the most recent return wins, A's, even though the caller runs on B's loop. With
    // true B's loop gets its own connection back although it was returned earlier.
    EXPECT_EQ(taken, own_loop_first ? b_id : a_id) << own_loop_first;
    // With its own loop's list empty, an operation takes another loop's, the last handed back.
    asio::io_context loop_c;
    // The connection just used was the last one handed back, so a loop without any of its own gets
    // that one in both modes: A's in the first round, B's in the second.
    std::string stolen = Text(RunSync(loop_c, pool.QueryRowText("SELECT CONNECTION_ID()")));
    EXPECT_EQ(stolen, taken) << own_loop_first;
    // The loops are declared after the pool and are destroyed before it, so the idle connections
    // are let go while their loops still exist.
    pool.Close();
  }
}

TEST(MysqlPool, QueryReadsEveryRowAndExecCountCounts) {
  REQUIRE_TEST_DB_SOCKET(db);
  auto setup = testdb::RootSql(db, R"(
CREATE OR REPLACE TABLE mysqltest_rows (
  id INT PRIMARY KEY, name VARBINARY(16) NULL, at DATETIME(6) NULL);
GRANT INSERT ON pravink.mysqltest_rows TO 'pravink'@'127.0.0.1';
GRANT INSERT ON pravink.mysqltest_rows TO 'pravink'@'localhost')");
  ASSERT_TRUE(setup) << setup.error();

  asio::io_context io;
  mysql::Pool pool(db.Config());
  // Three rows from three arguments: "1" and "a b" fill the first, "2" the second, and the third
  // is constant. Together they cover a value, NULL, an empty string and the zero date. IGNORE
  // makes the second run skip the duplicate keys instead of failing, hence 3 and then 0.
  constexpr std::string_view kInsert3 =
      "INSERT IGNORE INTO mysqltest_rows VALUES (?, ?, '2024-01-02 03:04:05.5'), (?, NULL, NULL), "
      "(3, '', '0000-00-00 00:00:00')";
  auto added = RunSync(io, pool.ExecCount(kInsert3, {"1", "a b", "2"}));
  ASSERT_TRUE(added) << added.error().text;
  EXPECT_EQ(*added, 3u);
  auto again = RunSync(io, pool.ExecCount(kInsert3, {"1", "a b", "2"}));
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(*again, 0u) << "every row was there already";

  auto rows = RunSync(
      io, pool.Query("SELECT id, name, at FROM mysqltest_rows WHERE id >= ? ORDER BY id", {"1"}));
  ASSERT_TRUE(rows) << rows.error().text;
  ASSERT_EQ(rows->columns(), 3u);
  ASSERT_EQ(rows->size(), 3u);
  using V = std::optional<std::string>;
  // NULL must arrive as nullopt and an empty string as "", so the two stay distinct. Unlike
  // QueryRow, Query accepts NULL.
  const std::vector<std::vector<V>> want = {{"1", "a b", "2024-01-02T03:04:05.5Z"},
                                            {"2", std::nullopt, std::nullopt},
                                            {"3", "", "0001-01-01T00:00:00Z"}};
  for (size_t r = 0; r < want.size(); ++r) {
    for (size_t c = 0; c < want[r].size(); ++c) {
      EXPECT_EQ(rows->at(r, c), want[r][c]) << r << "," << c;
    }
  }

  // Unlike QueryRow, finding nothing is a success here, and the column count is known even without
  // rows.
  auto none = RunSync(io, pool.Query("SELECT id FROM mysqltest_rows WHERE id > ?", {"9"}));
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_EQ(none->columns(), 1u);
  EXPECT_EQ(none->size(), 0u);

  // Over the bound: a failure, and the same connection serves the next read.
  auto over = RunSync(io, pool.Query("SELECT id FROM mysqltest_rows", {}, 2));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, mysql::Error::Kind::kOther);
  // The bound was 2 and the message gives the full count, 3, so the result was read to its end.
  // That leaves the connection in step and fit to be kept.
  EXPECT_EQ(over.error().text, "sql: result set has more than 2 rows (3)");
  EXPECT_EQ(pool.IdleCount(), 1u);
  EXPECT_EQ(Text(RunSync(io, pool.QueryRow("SELECT name FROM mysqltest_rows WHERE id = ?", {"1"}))),
            "a b");
  EXPECT_EQ(pool.IdleCount(), 1u);
}

// Gives each test an empty table of its own and a second session, root's, to look at it from
// outside the transaction. Root is reached through the socket, so without one the tests are
// skipped.
class MysqlTransaction : public testing::Test {
 protected:
  void SetUp() override {
    auto found = testdb::Find();
    if (!found) GTEST_SKIP() << found.error();
    if (found->socket.empty()) GTEST_SKIP() << "SHORTENER_TEST_DB_SOCKET is not set";
    db_ = *found;
    // The table must be InnoDB: an engine without transactions would keep rows after a rollback
    // and show them before COMMIT.
    auto setup = testdb::RootSql(db_, R"(
CREATE OR REPLACE TABLE mysqltest_tx (a VARCHAR(16) PRIMARY KEY) ENGINE=InnoDB;
GRANT INSERT ON pravink.mysqltest_tx TO 'pravink'@'127.0.0.1';
GRANT INSERT ON pravink.mysqltest_tx TO 'pravink'@'localhost')");
    ASSERT_TRUE(setup) << setup.error();
  }

  // The rows of the table as another session sees them: only what was committed.
  std::string Committed() {
    // GROUP_CONCAT over no rows is NULL, so an empty table reads "NULL\n" and one with two rows
    // "a,b\n". The ORDER BY keeps the text independent of the order in which rows are found.
    auto rows = testdb::RootSql(db_, "SELECT GROUP_CONCAT(a ORDER BY a) FROM mysqltest_tx");
    EXPECT_TRUE(rows) << rows.error();
    return rows.value_or("?");
  }

  testdb::TestDb db_;
};

constexpr std::string_view kTxInsert = "INSERT INTO mysqltest_tx VALUES (?)";
constexpr std::string_view kConnectionId = "SELECT CONNECTION_ID()";
using Outcome = asio::awaitable<std::expected<void, mysql::Error>>;

TEST_F(MysqlTransaction, RunsEveryStatementOnOneConnectionAndCommitsThemTogether) {
  asio::io_context io;
  mysql::Pool pool(db_.Config());
  std::vector<std::string> ids, seen_meanwhile;
  auto body = [&](mysql::Transaction& tx) -> Outcome {
    const std::array<std::string_view, 2> rows = {"a", "b"};
    for (std::string_view row : rows) {
      ids.push_back(Text(co_await tx.QueryRow(kConnectionId, {})));
      auto inserted = co_await tx.Exec(kTxInsert, {row});
      if (!inserted) co_return inserted;
      // A synchronous query from inside the coroutine. It does not deadlock with the open
      // transaction, since a plain InnoDB read does not wait for row locks but returns the last
      // committed state.
      seen_meanwhile.push_back(Committed());
    }
    co_return std::expected<void, mysql::Error>();
  };
  auto done = RunSync(io, pool.RunInTransaction(body));
  ASSERT_TRUE(done) << done.error().text;
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_EQ(seen_meanwhile, (std::vector<std::string>{"NULL\n", "NULL\n"}))
      << "nothing is seen before COMMIT";
  EXPECT_EQ(Committed(), "a,b\n");
  // The connection is kept, out of the transaction: a plain insert counts at once.
  EXPECT_EQ(pool.IdleCount(), 1u);
  EXPECT_EQ(Text(RunSync(io, pool.QueryRowText(kConnectionId))), ids[0]);
  // Had the connection gone back with its transaction still open, this row would stay invisible to
  // root's session and the check below would fail.
  ASSERT_TRUE(RunSync(io, pool.Exec(kTxInsert, {"c"})));
  EXPECT_EQ(Committed(), "a,b,c\n");
}

// Each way a transaction can fail after its first insert: none leaves the insert behind, and a
// connection that broke is never kept.
TEST_F(MysqlTransaction, AFailureAnywhereLeavesNothingBehind) {
  // The first two leave a working connection that has to be rolled back by command. The last two
  // break the connection, and the server itself then discards the transaction.
  enum class Fail { kSecondStatement, kCaller, kKilledMidway, kKilledBeforeCommit };
  struct Case {
    const char* name;
    Fail fail;
    bool kept;  // the connection goes back to the pool
  } cases[] = {
      {"the second statement fails", Fail::kSecondStatement, true},
      {"the caller gives up", Fail::kCaller, true},
      {"the connection is killed between statements", Fail::kKilledMidway, false},
      {"the connection is killed before COMMIT", Fail::kKilledBeforeCommit, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the "after" row that the previous case committed.
    ASSERT_TRUE(testdb::RootSql(db_, "DELETE FROM mysqltest_tx"));
    asio::io_context io;
    // A new pool for each case, so the idle count below speaks of this case's connection alone.
    mysql::Pool pool(db_.Config());
    std::string id;
    auto body = [&](mysql::Transaction& tx) -> Outcome {
      id = Text(co_await tx.QueryRow(kConnectionId, {}));
      auto first = co_await tx.Exec(kTxInsert, {"kept-not"});
      if (!first) co_return first;
      switch (c.fail) {
        case Fail::kSecondStatement:
          // In InnoDB a duplicate key undoes only the failing statement, and the transaction stays
          // open with the first insert in it. The row disappears only if the returned error leads
          // to a rollback.
          co_return co_await tx.Exec(kTxInsert, {"kept-not"});  // the same key again
        case Fail::kCaller:
          // No statement has failed here: an error from the body alone must be enough to undo the
          // work, and it must reach the caller unchanged.
          co_return std::unexpected(mysql::Make(mysql::Error::Kind::kOther, "caller: no"));
        case Fail::kKilledMidway:
          KillAndWait(db_, id);
          co_return co_await tx.Exec(kTxInsert, {"second"});
        case Fail::kKilledBeforeCommit:
          KillAndWait(db_, id);
          // The body goes on to report success, so the broken connection is first noticed by the
          // COMMIT, and that failure has to come back as the result.
          break;
      }
      co_return std::expected<void, mysql::Error>();
    };
    auto done = RunSync(io, pool.RunInTransaction(body));
    ASSERT_FALSE(done);
    if (c.fail == Fail::kSecondStatement) {
      EXPECT_EQ(done.error().code, mysql::er::kDuplicateEntry) << done.error().text;
    }
    if (c.fail == Fail::kCaller) {
      EXPECT_EQ(done.error().text, "caller: no");
    }
    EXPECT_EQ(Committed(), "NULL\n");
    EXPECT_EQ(pool.IdleCount(), c.kept ? 1u : 0u);
    // Whatever happened, the pool serves the next statement, outside any transaction.
    std::string next = Text(RunSync(io, pool.QueryRowText(kConnectionId)));
    // The same id must come back exactly when the connection was to be kept; a different one shows
    // that the pool opened a replacement.
    EXPECT_EQ(next == id, c.kept) << next << " after " << id;
    ASSERT_TRUE(RunSync(io, pool.Exec(kTxInsert, {"after"})));
    EXPECT_EQ(Committed(), "after\n");
  }
}

// START TRANSACTION on an idle connection the server has closed meets the retry rule: another
// connection, and the body runs once.
TEST_F(MysqlTransaction, BeginsOnAnotherConnectionWhenTheIdleOneIsDead) {
  asio::io_context io;
  mysql::Pool pool(db_.Config());
  std::string dead = Text(RunSync(io, pool.QueryRowText(kConnectionId)));
  ASSERT_EQ(pool.IdleCount(), 1u);
  KillAndWait(db_, dead);
  // Counts the runs of the body. A body may have effects outside the database, so the retry must
  // cover only the start of the transaction and not repeat the body.
  int runs = 0;
  std::string id;
  auto body = [&](mysql::Transaction& tx) -> Outcome {
    ++runs;
    id = Text(co_await tx.QueryRow(kConnectionId, {}));
    co_return co_await tx.Exec(kTxInsert, {"once"});
  };
  testing::internal::CaptureStderr();
  auto done = RunSync(io, pool.RunInTransaction(body));
  std::string diag = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(runs, 1);
  // The dead connection was the only idle one, so a different id means that the transaction began
  // on a newly opened connection.
  EXPECT_NE(id, dead);
  EXPECT_NE(diag.find("closing bad idle connection: "), std::string::npos) << diag;
  EXPECT_EQ(Committed(), "once\n");
}

}  // namespace
