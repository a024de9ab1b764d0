// How the link-management API stores links, on the real binary and database: a link and what
// it asked for (expiry, cap, takedown) are stored together or not at all, through POST
// /api/v1/links and the import; an expiry the database cannot hold is refused before anything
// is stored; and the body bounds are exactly the README's 6 MiB.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "link_api_calls.h"

namespace {

using namespace link_api_test;
using testing::HasSubstr;

std::string Sql(const testdb::TestDb& db, const std::string& sql) {
  auto out = testdb::RootSql(db, sql);
  EXPECT_TRUE(out) << sql << ": " << (out ? "" : out.error());
  return out.value_or("?");
}

// Rows of `table` whose `column` is `value` (a text without quotes).
int Rows(const testdb::TestDb& db, const std::string& table, const std::string& column,
         const std::string& value) {
  return std::atoi(
      Sql(db, "SELECT COUNT(*) FROM " + table + " WHERE " + column + " = '" + value + "';")
          .c_str());
}

// Triggers that make the database refuse chosen rows while the value lives: `conditions` maps a
// table to the condition on NEW under which its insert fails.
class Refusals {
 public:
  Refusals(const testdb::TestDb& db, std::vector<std::pair<std::string, std::string>> conditions)
      : db_(db) {
    std::string sql = "DELIMITER //\n";
    for (const auto& [table, condition] : conditions) {
      std::string name = "refuse_" + table + "_" + std::to_string(getpid());
      names_.push_back(name);
      sql += "CREATE OR REPLACE TRIGGER " + name + " BEFORE INSERT ON " + table +
             " FOR EACH ROW BEGIN IF " + condition +
             " THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by the test'; END IF; "
             "END//\n";
    }
    sql += "DELIMITER ;\n";
    auto made = testdb::RootSql(db_, sql);
    EXPECT_TRUE(made) << (made ? "" : made.error());
  }
  ~Refusals() { Drop(); }
  void Drop() {
    for (const auto& name : names_) (void)testdb::RootSql(db_, "DROP TRIGGER IF EXISTS " + name);
    names_.clear();
  }

 private:
  const testdb::TestDb& db_;
  std::vector<std::string> names_;
};

TEST(LinkApiStore, AnExpiryTheDatabaseCannotHoldIsRefusedAndTheAliasStaysFree) {
  REQUIRE_SERVICE_AND_DB(db);
  auto service = StartService();
  ASSERT_TRUE(service);
  const std::string key = NewKey("create");
  // The alias of the report; whatever an earlier run left of it goes first.
  const std::string alias = "MyBrand";
  Sql(db,
      "DELETE FROM link_facts WHERE token = 'MyBrand'; DELETE FROM takedowns WHERE token = "
      "'MyBrand'; DELETE FROM redirects WHERE newLink = 'MyBrand';");
  const std::string link = UniqueLink("brand");
  // Valid RFC 3339, but in UTC the year 10000.
  Reply far = Call("POST", "/api/v1/links", key,
                   LinkBody(link, {{"alias", alias}, {"expires_at", "9999-12-31T23:59:59-14:00"}}));
  EXPECT_EQ(far.status, 400) << far.body;
  EXPECT_EQ(ProblemSlug(far), "invalid-expiry");
  EXPECT_THAT(far.json.value("detail", ""),
              HasSubstr("outside 1000-01-01T00:00:00Z to 9999-12-31T23:59:59.999999Z"));
  EXPECT_EQ(Rows(db, "redirects", "newLink", alias), 0);
  EXPECT_EQ(Rows(db, "takedowns", "token", alias), 0);
  // The latest time the database holds is taken, and the alias is free for it.
  Reply made = Call("POST", "/api/v1/links", key,
                    LinkBody(link, {{"alias", alias}, {"expires_at", "9999-12-31T23:59:59Z"}}));
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.json["expires_at"], "9999-12-31T23:59:59Z");
  EXPECT_EQ(Call("GET", "/api/v1/links/" + alias, key).json["expires_at"], "9999-12-31T23:59:59Z");
  auto redirect = Exchange(Get("/" + alias));
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 303);
}

TEST(LinkApiStore, ALinkWhoseFactsAreNotStoredIsNotStoredAtAll) {
  REQUIRE_SERVICE_AND_DB(db);
  auto service = StartService({{"SHORTENER_VISITS", "on"}});
  ASSERT_TRUE(service);
  const std::string key = NewKey("create");
  // Facts with this expiry, or this cap, are refused: the link's own row is not.
  const std::string expiry = "2998-07-07T07:07:07Z";
  constexpr int kCap = 770077;
  Refusals refusals(db, {{"link_facts",
                          "NEW.expires_at = '2998-07-07 07:07:07' OR "
                          "NEW.max_visits = " +
                              std::to_string(kCap)}});
  struct Case {
    std::string name;
    nlohmann::json more;
  } cases[] = {
      {"an alias with an expiry", {{"alias", "facts-" + Stamp()}, {"expires_at", expiry}}},
      {"an alias with a cap", {{"alias", "cap-" + Stamp()}, {"max_visits", kCap}}},
      {"a drawn token with an expiry", {{"expires_at", expiry}}},
      {"a drawn token with a cap", {{"max_visits", kCap}}},
  };
  std::vector<std::string> links;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    links.push_back(UniqueLink("facts"));
    Reply r = Call("POST", "/api/v1/links", key, LinkBody(links.back(), c.more));
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(ProblemSlug(r), "unavailable");
    EXPECT_EQ(r.answer.Header("Retry-After"), "1");
    EXPECT_EQ(Rows(db, "redirects", "oldLink", links.back()), 0) << "the link stayed";
    if (c.more.contains("alias")) {
      EXPECT_EQ(Rows(db, "takedowns", "token", c.more["alias"].get<std::string>()), 0);
    }
  }
  EXPECT_THAT(service->Stderr(), HasSubstr("refused by the test"));
  // Once the database takes them, the same requests make the links, aliases included.
  refusals.Drop();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    Reply r = Call("POST", "/api/v1/links", key, LinkBody(links[i], cases[i].more));
    ASSERT_EQ(r.status, 201) << r.body;
    if (cases[i].more.contains("alias")) {
      EXPECT_EQ(r.json["token"], cases[i].more["alias"]);
    }
    if (cases[i].more.contains("max_visits")) {
      EXPECT_EQ(r.json["max_visits"], kCap);
    }
    if (cases[i].more.contains("expires_at")) {
      EXPECT_EQ(r.json["expires_at"], expiry);
    }
  }
}

std::vector<nlohmann::json> Lines(const std::string& body) {
  std::vector<nlohmann::json> out;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    out.push_back(nlohmann::json::parse(line, nullptr, false));
  }
  return out;
}

TEST(LinkApiStore, AnImportLineIsCreatedOnlyWithEverythingItAskedFor) {
  REQUIRE_SERVICE_AND_DB(db);
  auto service = StartService({{"SHORTENER_VISITS", "on"}});
  ASSERT_TRUE(service);
  const std::string admin = NewKey("admin");
  const std::string s = Stamp();
  const std::string bad_facts = "imp-facts-" + s, bad_down = "imp-down-" + s;
  Refusals refusals(db, {{"link_facts", "NEW.token = '" + bad_facts + "'"},
                         {"takedowns", "NEW.token = '" + bad_down + "'"}});
  struct Line {
    nlohmann::json line;
    bool refused_first;  // while the database refuses the two tokens above
  };
  const std::string unnamed = UniqueLink("imp-unnamed");
  const std::vector<Line> lines = {
      {{{"token", "imp-exp-" + s}, {"expires_at", "2999-01-01T00:00:00+01:00"}}, false},
      {{{"token", "imp-cap-" + s}, {"max_visits", 7}}, false},
      {{{"token", bad_facts}, {"expires_at", "2999-01-01T00:00:00Z"}}, true},
      {{{"token", "imp-both-" + s},
        {"expires_at", "2999-02-02T00:00:00Z"},
        {"max_visits", 3},
        {"created_at", "2020-01-01T00:00:00Z"}},
       false},
      {{{"token", "imp-off-" + s}, {"disabled", true}}, false},
      {{{"token", bad_down}, {"disabled", true}}, true},
      {{{"created_at", "2021-03-04T05:06:07Z"}}, false},  // a drawn token
  };
  std::string body;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    nlohmann::json l = lines[i].line;
    l["url"] = i + 1 == lines.size() ? unnamed : UniqueLink("imp");
    body += l.dump() + "\n";
  }
  Reply first = Call("POST", "/api/v1/import", admin, body, "application/x-ndjson");
  ASSERT_EQ(first.status, 200) << first.body;
  auto answers = Lines(first.body);
  ASSERT_EQ(answers.size(), lines.size()) << first.body;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i].line.dump());
    const std::string want = lines[i].refused_first ? "refused" : "created";
    EXPECT_EQ(answers[i]["status"], want) << answers[i].dump();
    if (lines[i].refused_first) {
      EXPECT_THAT(answers[i].value("reason", ""), HasSubstr("refused by the test"));
      std::string token = lines[i].line["token"];
      EXPECT_EQ(Rows(db, "redirects", "newLink", token), 0) << "the link stayed";
    }
  }
  // Every other line has all it asked for.
  auto link = [&](const std::string& token) {
    Reply r = Call("GET", "/api/v1/links/" + token, admin);
    EXPECT_EQ(r.status, 200) << token << ": " << r.body;
    return r.json;
  };
  EXPECT_EQ(link("imp-exp-" + s)["expires_at"], "2998-12-31T23:00:00Z");
  EXPECT_EQ(link("imp-cap-" + s)["max_visits"], 7);
  nlohmann::json both = link("imp-both-" + s);
  EXPECT_EQ(both["expires_at"], "2999-02-02T00:00:00Z");
  EXPECT_EQ(both["max_visits"], 3);
  EXPECT_EQ(both["created_at"], "2020-01-01T00:00:00Z");
  EXPECT_EQ(link("imp-off-" + s)["disabled"], true);
  auto off = Exchange(Get("/imp-off-" + s));
  ASSERT_TRUE(off);
  EXPECT_EQ(off->status, 410);
  const std::string drawn = answers.back().value("token", "");
  EXPECT_EQ(link(drawn)["created_at"], "2021-03-04T05:06:07Z");
  EXPECT_EQ(link(drawn)["long_url"], unnamed);

  // Sent again once the database takes them, the refused lines are created, and nothing else
  // changes.
  refusals.Drop();
  Reply again = Call("POST", "/api/v1/import", admin, body, "application/x-ndjson");
  ASSERT_EQ(again.status, 200) << again.body;
  auto second = Lines(again.body);
  ASSERT_EQ(second.size(), lines.size()) << again.body;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string want = lines[i].refused_first ? "created" : "present";
    EXPECT_EQ(second[i]["status"], want) << second[i].dump();
  }
  EXPECT_EQ(second.back()["token"], drawn);
  EXPECT_EQ(link(bad_facts)["expires_at"], "2999-01-01T00:00:00Z");
  EXPECT_EQ(link(bad_down)["disabled"], true);
}

// `size` bytes of JSON: `head` (an object without its closing brace), blanks, "}".
std::string Padded(const std::string& head, std::size_t size) {
  std::string out = head;
  out.append(size - head.size() - 1, ' ');
  out.push_back('}');
  return out;
}

TEST(LinkApiStore, BodiesAndImportLinesOfSixMebibytesAreReadAndNoByteMore) {
  REQUIRE_SERVICE_AND_DB(db);
  auto service = StartService();
  ASSERT_TRUE(service);
  const std::string key = NewKey("admin");
  constexpr std::size_t kSixMiB = 6 * 1024 * 1024;
  for (std::size_t size : {kSixMiB, kSixMiB + 1}) {
    SCOPED_TRACE(size);
    const std::string link = UniqueLink("bound");
    Reply r = Call("POST", "/api/v1/links", key,
                   Padded(R"({"url":")" + link + R"(","alias":"bound-)" + Stamp() + "-" +
                              std::to_string(size) + "\"",
                          size));
    if (size == kSixMiB) {
      EXPECT_EQ(r.status, 201) << r.body;
      EXPECT_EQ(r.json["long_url"], link);
    } else {
      EXPECT_EQ(r.status, 413) << r.body;
      EXPECT_EQ(ProblemSlug(r), "body-too-large");
      EXPECT_THAT(r.json.value("detail", ""), HasSubstr("6291456 bytes"));
      EXPECT_EQ(Rows(db, "redirects", "oldLink", link), 0);
    }
    // An import line of the same length ("\n" ends it).
    const std::string line_link = UniqueLink("bound-line");
    std::string line = Padded(R"({"token":"line-)" + Stamp() + "-" + std::to_string(size) +
                                  R"(","url":")" + line_link + "\"",
                              size);
    Reply imported = Call("POST", "/api/v1/import", key, line + "\n", "application/x-ndjson");
    ASSERT_EQ(imported.status, 200) << imported.body.substr(0, 300);
    if (size == kSixMiB) {
      EXPECT_EQ(imported.json["status"], "created") << imported.body;
    } else {
      EXPECT_EQ(imported.json["status"], "refused") << imported.body;
      EXPECT_THAT(imported.json.value("reason", ""), HasSubstr("longer than 6291456 bytes"));
      EXPECT_EQ(Rows(db, "redirects", "oldLink", line_link), 0);
    }
  }
}

}  // namespace
