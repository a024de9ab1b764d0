// Export and import of the link-management API on the real binary (SHORTENER_API=on): 200,000
// links exported while the service's memory stays flat, imported into the emptied tables as
// the same links, imported again without any change; the refused lines; who may call them; and
// the OpenAPI document served from the repository.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_http.h"
#include "support/service_process.h"
#include "support/test_db.h"

namespace {

using testing::HasSubstr;
using testing_support::Answer;
using testing_support::RawHttp;
using namespace std::chrono_literals;

// Drives bulk export and import over raw HTTP against a service process started anew for each
// test, while the same database is prepared and inspected directly through root SQL. Requests go
// through one helper that opens a connection per call; the fixture wraps it with an admin key for
// the two bulk routes. The tables are not emptied between tests, so tokens and keys carry the
// process id, and the round-trip test empties them itself. That test fills the tables by SQL,
// exports, empties, imports the export and compares the bytes, sampling the service's memory from
// a second thread meanwhile.
constexpr int kLinks = 200000;

// A key stored as scripts/keys stores one: only its SHA-256.
std::string AddKey(const testdb::TestDb& db, const std::string& scope) {
  // The process id keeps the names and keys of separate test processes apart in a shared database.
  std::string name = "bulk-" + scope + "-" + std::to_string(getpid());
  std::string key = "shk_bulktest" + scope + std::to_string(getpid()) + "xxxxxxxxxxxxxxxxxxxxxxxx";
  // The database hashes the key text itself, so the plain key exists just in this process and in
  // the statement. A failed insert is recorded as a test failure but does not stop the caller, who
  // still gets the key back.
  auto done = testdb::RootSql(
      db, "INSERT INTO api_keys (name, scope, key_hash, created_at) VALUES ('" + name + "', '" +
              scope + "', UNHEX(SHA2('" + key + "', 256)), UTC_TIMESTAMP(6));");
  EXPECT_TRUE(done) << done.error();
  return key;
}

// Sends one request on a fresh connection and parses the answer; a failed connect, send, read or
// parse comes back without a value, so callers check that before the status. An empty key leaves
// the Authorization header out altogether, which is how the tests call without credentials. The
// limit is handed to the send and to the read separately, so a call may last longer than one
// limit.
std::optional<Answer> Call(std::string_view method, std::string_view path, std::string_view key,
                           std::string_view body = "",
                           std::string_view type = "application/x-ndjson",
                           std::chrono::milliseconds limit = 10s) {
  RawHttp client(5252);
  std::string req = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n";
  if (!key.empty()) req += "Authorization: Bearer " + std::string(key) + "\r\n";
  // Without a body no Content-Type is sent, whatever the caller passed as type.
  if (!type.empty() && !body.empty()) req += "Content-Type: " + std::string(type) + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  req += body;
  if (!client.Connected() || !client.Send(req, limit)) return std::nullopt;
  auto bytes = client.ReadAnswer(false, limit);
  if (!bytes) return std::nullopt;
  return testing_support::ParseAnswer(*bytes);
}

// Under AddressSanitizer the service keeps freed memory in quarantine (up to 256 MiB), so its
// resident memory says nothing about what it holds: the bounds are checked in the plain build.
#ifdef __SANITIZE_ADDRESS__
constexpr bool kMemoryMeasured = false;
#else
constexpr bool kMemoryMeasured = true;
#endif

// Reads the resident size from the kernel's status text: for "VmRSS:   20480 kB" the offset 6
// skips the label, and atol skips the blanks and stops before the unit, giving 20480. When the
// process is gone the file cannot be read and the result is -1, which never raises a peak.
long VmRssKib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Runs `f` while sampling the process's resident memory; the largest growth over the value
// before, in KiB.
template <typename F>
long PeakGrowthKib(pid_t pid, F f) {
  long before = VmRssKib(pid);
  // Starting from the value before means the result cannot be negative, even if the process
  // shrinks while `f` runs.
  std::atomic<long> peak = before;
  std::atomic<bool> stop = false;
  // The sampler is the sole writer of the peak while it runs, so comparing and then storing loses
  // no update. It looks about every 2 ms; a spike that comes and goes between two looks is not
  // seen.
  std::thread sampler([&] {
    while (!stop) {
      long now = VmRssKib(pid);
      if (now > peak) peak = now;
      std::this_thread::sleep_for(2ms);
    }
  });
  f();
  // The flag must be set before the join, or the sampler would loop forever; the peak is read
  // after the join, when no more samples can arrive.
  stop = true;
  sampler.join();
  return peak - before;
}

// A final line feed adds no empty entry, and a last line without one still counts: "a\nb\n" and
// "a\nb" both give two lines. Blank lines in between are kept as empty strings.
std::vector<std::string> Lines(const std::string& body) {
  std::vector<std::string> out;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Counts matches that do not overlap, as each search resumes behind the previous match: "aa" is
// found twice in "aaaa". The needle must not be empty, since the search would then never advance.
int CountOf(const std::string& body, std::string_view needle) {
  int n = 0;
  for (std::size_t at = body.find(needle); at != std::string::npos;
       at = body.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

class LinkApiBulk : public testing::Test {
 protected:
  // A skip returns before the service is created, leaving the pointer null. The admin key is
  // inserted while the service is already running, so the tests rely on keys added after start-up
  // being accepted.
  void SetUp() override {
    auto found = testdb::Find();
    if (!found || found->socket.empty() || testsvc::BinaryPath().empty()) {
      GTEST_SKIP() << "needs the private database and $SHORTENER_BINARY";
    }
    db_ = *found;
    testsvc::Options o;
    o.env = {{"SHORTENER_DB_PASSWORD_FILE", std::getenv("SHORTENER_DB_PASSWORD_FILE")},
             {"SHORTENER_PUBLIC_HOST", "sho.rt"},
             {"SHORTENER_API", "on"}};
    service_ = std::make_unique<testsvc::ServiceProcess>(std::move(o));
    ASSERT_TRUE(service_->Start() && service_->WaitListening(5252, 20s)) << service_->Stderr();
    admin_ = AddKey(db_, "admin");
  }

  // Returns the statement's output as text, each row ended by a line feed, which is why callers
  // compare with "1\n". A failed statement is recorded as a test failure and yields an empty
  // string.
  std::string Sql(const std::string& sql) {
    auto out = testdb::RootSql(db_, sql);
    EXPECT_TRUE(out) << out.error();
    return out.value_or("");
  }

  // Every link and its facts gone, as in a database that never had any.
  // Every table keyed by token, visits too: a later test that gets one of these tokens again
  // (an alias, say) must not find the counts of the links removed here.
  void EmptyTables() {
    // TRUNCATE also restarts the automatic ids, and the round-trip test needs that: its expected
    // counts come from ids running from 1. The counter table is updated instead, so its row stays.
    Sql("TRUNCATE link_facts; TRUNCATE takedowns; TRUNCATE visits; TRUNCATE redirects; "
        "UPDATE TotalSavedSlots SET n = 0;");
  }

  std::string Export() {
    auto a = Call("GET", "/api/v1/export", admin_, "", "", 120s);
    EXPECT_TRUE(a);
    if (!a) return "";
    EXPECT_EQ(a->status, 200) << a->body.substr(0, 500);
    EXPECT_EQ(a->Header("Content-Type"), "application/x-ndjson");
    return a->body;
  }

  // Status 200 is expected even when lines are refused, because the outcome of each line stands in
  // the returned body; callers must look there.
  std::string Import(const std::string& body) {
    auto a = Call("POST", "/api/v1/import", admin_, body, "application/x-ndjson", 240s);
    EXPECT_TRUE(a);
    if (!a) return "";
    EXPECT_EQ(a->status, 200) << a->body.substr(0, 500);
    return a->body;
  }

  testdb::TestDb db_;
  std::unique_ptr<testsvc::ServiceProcess> service_;
  std::string admin_;
};

// 200,000 links of every kind: of the plain API (no facts), with facts, with an expiry, taken
// down, not UTF-8, longer than a batch reads inline.
TEST_F(LinkApiBulk, ExportsInFlatMemoryAndImportsBackAsTheSameLinks) {
  EmptyTables();
  std::string sql;
  // The inner loop has no check against kLinks, so this must divide it: 200,000 links make 40
  // statements of 5000 rows.
  constexpr int kPerStatement = 5000;
  for (int i = 0; i < kLinks; i += kPerStatement) {
    sql += "INSERT INTO redirects (oldLink, newLink) VALUES ";
    for (int j = i; j < i + kPerStatement; ++j) {
      if (j > i) sql += ",";
      std::string link = "'https://example.com/bulk/" + std::to_string(j) + "?q=a%20b'";
      if (j % 1000 == 7)
        link = "CONCAT(X'68747470733A2F2F6578616D706C652E636F6D2FFF', '" + std::to_string(j) +
               "')";  // "https://example.com/\xff…"
      // Four links, at j = 9, 50009, 100009 and 150009, with 70,000 x's each. The remainder
      // differs from that of the links that are not UTF-8, so neither kind overwrites the other.
      if (j % 50000 == 9) link = "CONCAT('https://example.com/long/', REPEAT('x', 70000))";
      sql += "(" + link + ", 'b" + std::to_string(j) + "')";
    }
    sql += ";\n";
  }
  // Facts go to ids divisible by 10, and the expiry to those also divisible by 3, so to multiples
  // of 30: 6666 of them, which is kLinks / 30 rounded down. Takedowns fall on ids 5, 20005 and so
  // on up to 180005, ten in all.
  sql +=
      "INSERT INTO link_facts (token, link_id, created_at, key_id, expires_at, max_visits, chosen)"
      " SELECT newLink, id, '2024-05-01 12:00:00.250000', NULL,"
      " IF(id % 3 = 0, '2031-01-01 00:00:00', NULL), NULL, 1 FROM redirects WHERE id % 10 = 0;\n"
      "INSERT INTO takedowns (token, reason, domain, created_at)"
      " SELECT newLink, 'test', NULL, UTC_TIMESTAMP(6) FROM redirects WHERE id % 20000 = 5;\n";
  Sql(sql);

  Export();  // the first export warms up what every later one reuses
  std::string first;
  long growth = PeakGrowthKib(service_->Pid(), [&] { first = Export(); });
  auto lines = Lines(first);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLinks));
  if (kMemoryMeasured) {
    // An ordinary line takes about 130 bytes, so the whole export is over 25 MB; a service that
    // gathered it before sending would go well past 6 MiB.
    EXPECT_LT(growth, 6 * 1024) << "the service's memory grew by " << growth << " KiB";
  }
  // Token b0 has id 1 and therefore no facts, hence the nulls. The indexes used here and below
  // also require the export to keep the order of insertion.
  EXPECT_EQ(lines[0],
            R"({"token":"b0","url":"https://example.com/bulk/0?q=a%20b","created_at":null,)"
            R"("expires_at":null,"max_visits":null,"disabled":false})");
  // "https://example.com/\xff7".
  EXPECT_THAT(lines[7], HasSubstr(R"("url_base64":"aHR0cHM6Ly9leGFtcGxlLmNvbS//Nw==")"));
  EXPECT_THAT(lines[9], HasSubstr(std::string(1000, 'x')));
  EXPECT_EQ(CountOf(first, R"("created_at":"2024-05-01T12:00:00.25Z")"), kLinks / 10);
  EXPECT_EQ(CountOf(first, R"("expires_at":"2031-01-01T00:00:00Z")"), kLinks / 30);
  EXPECT_EQ(CountOf(first, R"("disabled":true)"), kLinks / 20000);

  // Without this the import would find every link in place and answer "present" instead of
  // "created".
  EmptyTables();
  std::string answers;
  growth = PeakGrowthKib(service_->Pid(), [&] { answers = Import(first); });
  if (kMemoryMeasured) {
    EXPECT_LT(growth, 16 * 1024) << "the service's memory grew by " << growth << " KiB";
  }
  EXPECT_EQ(CountOf(answers, R"("status":"created")"), kLinks) << answers.substr(0, 2000);
  EXPECT_EQ(Lines(answers)[0], R"({"line":1,"status":"created","token":"b0"})");
  std::string second = Export();
  // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of many megabytes.
  EXPECT_TRUE(second == first) << "the imported links differ from the exported ones";

  std::string again = Import(first);
  EXPECT_EQ(CountOf(again, R"("status":"present")"), kLinks) << again.substr(0, 2000);
  EXPECT_TRUE(Export() == first) << "importing again changed the links";
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM redirects;"), std::to_string(kLinks) + "\n");
  // Links that had no facts must not gain a facts row through the import, so the count stays at
  // 20,000.
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM link_facts;"), std::to_string(kLinks / 10) + "\n");
}

TEST_F(LinkApiBulk, RefusesBadLinesAndGoesOn) {
  std::string pid = std::to_string(getpid());
  std::string taken = "bulk-taken-" + pid;
  std::string made = Import(R"({"token":")" + taken +
                            R"(","url":"https://example.com/a"})"
                            "\n");
  ASSERT_THAT(made, HasSubstr(R"("status":"created")"));

  struct Case {
    std::string line;
    std::string status;
    std::string reason;  // a part of it
  };
  const std::string ok = "https://example.com/bulk-ok/" + pid;
  // Order matters: a token is created before the line that conflicts with it, and the link without
  // a token appears twice just ahead of the overlong line, where the checks below find it by
  // counting from the end. An empty reason means that none is checked.
  const std::vector<Case> cases = {
      {"not json", "refused", "not JSON"},
      {R"({"url": "https://example.com/x")", "refused", "not JSON"},
      {"[1, 2]", "refused", "not a JSON object"},
      {R"({"token": "bad token", "url": "https://example.com/x"})", "refused", "1 to 64"},
      {R"({"token": ")" + std::string(65, 'a') + R"(", "url": "https://example.com/x"})", "refused",
       "1 to 64"},
      {R"({"token": "Stats", "url": "https://example.com/x"})", "refused", "reserved"},
      {R"({"token": ")" + taken + R"(", "url": "https://example.com/b"})", "refused",
       "taken by another link"},
      {R"({"token": ")" + taken + R"(", "url": "https://example.com/a"})", "present", ""},
      {R"({"url": "not a link"})", "refused", "invalid url"},
      {R"({"token": "x)" + pid + R"(", "url": ""})", "refused", "invalid url"},
      {R"({"url_base64": "***"})", "refused", "not base64"},
      {R"({"url": "https://example.com/x", "url_base64": "aGk="})", "refused", "both"},
      {R"({"token": 5, "url": "https://example.com/x"})", "refused", "token is not a string"},
      {R"({"token": "c)" + pid + R"(", "url": "https://example.com/x", "created_at": "today"})",
       "refused", "RFC 3339"},
      {R"({"url": "https://example.com/x", "expires_at": "2031-01-01T00:00:00Z"})", "refused",
       "need a token"},
      {R"({"token": "m)" + pid + R"(", "url": "https://example.com/x", "max_visits": 0})",
       "refused", "max_visits"},
      {R"({"token": "in-batch-)" + pid + R"(", "url": "https://example.com/c"})", "created", ""},
      {R"({"token": "in-batch-)" + pid + R"(", "url": "https://example.com/d"})", "refused",
       "taken by another link"},
      {"{\"url\": \"" + ok + "\"}", "created", ""},
      {"{\"url\": \"" + ok + "\"}", "present", ""},
      {std::string(7 << 20, ' ') + "x", "refused", "line longer than"},
  };
  std::string body;
  for (const Case& c : cases) body += c.line + "\n";
  body += "\n";                                                     // a blank line gets no answer
  body += R"({"url": "https://example.com/last/)" + pid + R"("})";  // no line feed at the end
  // The body holds 21 cases, a blank line and a final link, so 22 answers are due. The overlong
  // line is the last case, which shows that the import still reads on after it.
  std::string answers = Import(body);
  auto lines = Lines(answers);
  ASSERT_EQ(lines.size(), cases.size() + 1) << answers;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].line.substr(0, 100));
    EXPECT_THAT(lines[i], HasSubstr(R"({"line":)" + std::to_string(i + 1) + ","));
    EXPECT_THAT(lines[i], HasSubstr(R"("status":")" + cases[i].status + "\""));
    if (!cases[i].reason.empty()) {
      EXPECT_THAT(lines[i], HasSubstr(cases[i].reason));
    }
  }
  EXPECT_THAT(lines.back(), HasSubstr(R"({"line":)" + std::to_string(cases.size() + 2) +
                                      R"(,"status":"created")"));
  // A link without a token is given the token it was given before.
  auto token_of = [](const std::string& answer) { return answer.substr(answer.find("\"token\"")); };
  // The two answers differ in line number and status, so just the text from "token" onward is
  // compared. A separate import's answer still carries its line feed, hence the one added in the
  // last comparison.
  const std::string& drawn = lines[cases.size() - 3];
  EXPECT_EQ(token_of(lines[cases.size() - 2]), token_of(drawn));
  EXPECT_EQ(token_of(Import("{\"url\": \"" + ok + "\"}\n")), token_of(drawn) + "\n");
  // The refused second line with this token must have left the first link as the sole row.
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM redirects WHERE newLink = 'in-batch-" + pid + "';"), "1\n");
}

TEST_F(LinkApiBulk, OnlyAdminKeysMayExportOrImport) {
  std::string create = AddKey(db_, "create");
  std::string manage = AddKey(db_, "manage");
  const std::string line = R"({"url": "https://example.com/auth"})"
                           "\n";
  struct Case {
    std::string method, path, key, body, type;
    int status;
    std::string problem;
  };
  // The cases for a wrong method or media type use the admin key, so that the refusal cannot be
  // put down to the key. The refused imports carry a valid line, which lets the closing query
  // prove that nothing was stored.
  const std::vector<Case> cases = {
      {"GET", "/api/v1/export", "", "", "", 401, "unauthorized"},
      {"GET", "/api/v1/export", "shk_never-issued", "", "", 401, "unauthorized"},
      {"GET", "/api/v1/export", create, "", "", 403, "forbidden"},
      {"GET", "/api/v1/export", manage, "", "", 403, "forbidden"},
      {"POST", "/api/v1/export", admin_, "", "", 405, "method-not-allowed"},
      {"POST", "/api/v1/import", "", line, "application/x-ndjson", 401, "unauthorized"},
      {"POST", "/api/v1/import", create, line, "application/x-ndjson", 403, "forbidden"},
      {"POST", "/api/v1/import", manage, line, "application/x-ndjson", 403, "forbidden"},
      {"POST", "/api/v1/import", admin_, line, "application/json", 415, "unsupported-media-type"},
      {"GET", "/api/v1/import", admin_, "", "", 405, "method-not-allowed"},
  };
  for (const Case& c : cases) {
    // Sixteen characters reach four letters into the scope, as in "shk_bulktestcrea", enough to
    // tell the keys apart without printing them whole.
    SCOPED_TRACE(c.method + " " + c.path + " " + c.key.substr(0, 16));
    auto a = Call(c.method, c.path, c.key, c.body, c.type);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.status) << a->body;
    EXPECT_EQ(a->Header("Content-Type"), "application/problem+json");
    EXPECT_THAT(a->body, HasSubstr("/api/v1/problems/" + c.problem));
  }
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM redirects WHERE oldLink = 'https://example.com/auth';"),
            "0\n");
}

TEST_F(LinkApiBulk, ServesTheOpenApiDocumentOfTheRepository) {
  std::ifstream in(testsvc::RepoRoot() + "/docs/openapi.json", std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration. A file that
  // cannot be opened gives an empty string, which the next check reports before any comparison.
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(file.empty());
  // Called with an empty key: the document must be served without credentials, and byte for byte
  // as stored.
  auto a = Call("GET", "/api/v1/openapi.json", "");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->Header("Content-Type"), "application/json");
  EXPECT_TRUE(a->body == file);
}

}  // namespace
