// The link-management API on the real binary and database: creating links (every error and
// every key), which stored tokens the plain API and the form may hand out, the service account's
// rights on the keys, reading and disabling links by scope, the alias race, tokens of any length
// on the public routes, and the start-up checks of its setting and migration.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <cctype>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "link_api_calls.h"
#include "mysql/pool.h"

namespace {

using namespace link_api_test;
// A link stored through the plain API: its token.
std::string PlainToken(const std::string& link) {
  // EXPECT_TRUE is used because GoogleTest's ASSERT macros return without a value and cannot stand
  // in a function that returns a string. An exchange that gave no answer therefore yields "" after
  // the failure is recorded.
  auto a = Exchange(testing_support::Post("/api/shorten", link));
  EXPECT_TRUE(a && a->status == 200);
  // The answer is the short link without a scheme, so the host and slash are cut off:
  // "sho.rt/AbCd" loses 7 characters and leaves "AbCd". This holds only while the service runs
  // with sho.rt as its public host.
  return a ? a->body.substr(std::string("sho.rt/").size()) : "";
}

// The prepared keys, alias and plain token feed one table of requests. Rows expecting 201 are
// checked as link resources, the others as problem documents, so a new kind of error needs only a
// new row.
TEST(LinkApi, CreateAnswersEveryKeyAndEveryMistake) {
  REQUIRE_SERVICE_AND_DB(db);
  auto service = StartService();
  ASSERT_TRUE(service);
  const std::string create = NewKey("create"), manage = NewKey("manage"), admin = NewKey("admin");
  std::string revoked_name;
  // The name is fetched through the second argument because the revocation on the next line goes
  // by name, not by the key text.
  const std::string revoked = NewKey("create", &revoked_name);
  ASSERT_TRUE(Keys("revoke " + revoked_name));
  const std::string taken_alias = "taken-" + Stamp();
  // The alias has to be stored before the table runs, or its "taken alias" row would create the
  // link and answer 201 instead of 409.
  ASSERT_EQ(
      Call("POST", "/api/v1/links", create, LinkBody(UniqueLink("t"), {{"alias", taken_alias}}))
          .status,
      201);
  // A token drawn by the plain API serves as an alias further down: both kinds share one set of
  // names, so asking for it must give 409.
  const std::string plain = PlainToken(UniqueLink("plain"));
  const std::string json = "application/json";

  // `problem` stays empty in rows that expect 201, since those take the branch that does not read
  // it.
  struct Case {
    std::string name, key, body, content_type;
    int status;
    std::string problem;
  } cases[] = {
      {"no key", "", LinkBody(UniqueLink("c")), json, 401, "unauthorized"},
      {"unknown key", "shk_" + std::string(43, 'A'), LinkBody(UniqueLink("c")), json, 401,
       "unauthorized"},
      {"revoked key", revoked, LinkBody(UniqueLink("c")), json, 401, "unauthorized"},
      {"create key", create, LinkBody(UniqueLink("c")), json, 201, ""},
      {"manage key", manage, LinkBody(UniqueLink("c")), "application/json; charset=utf-8", 201, ""},
      {"admin key, no content type", admin, LinkBody(UniqueLink("c")), "", 201, ""},
      {"form content type", create, LinkBody(UniqueLink("c")), "application/x-www-form-urlencoded",
       415, "unsupported-media-type"},
      {"invalid JSON", create, "{\"url\":", json, 400, "invalid-json"},
      {"not an object", create, "[\"https://e.x/\"]", json, 400, "invalid-json"},
      {"unknown field", create, LinkBody(UniqueLink("c"), {{"colour", "red"}}), json, 400,
       "invalid-field"},
      {"url of another type", create, R"({"url": 7})", json, 400, "invalid-field"},
      {"not a link", create, LinkBody("host/path"), json, 400, "invalid-url"},
      {"invalid alias", create, LinkBody(UniqueLink("c"), {{"alias", "a_b"}}), json, 400,
       "invalid-alias"},
      {"reserved alias", create, LinkBody(UniqueLink("c"), {{"alias", "Stats"}}), json, 400,
       "reserved-alias"},
      {"taken alias", create, LinkBody(UniqueLink("c"), {{"alias", taken_alias}}), json, 409,
       "alias-taken"},
      {"alias of a plain link's token", create, LinkBody(UniqueLink("c"), {{"alias", plain}}), json,
       409, "alias-taken"},
      {"expiry passed", create, LinkBody(UniqueLink("c"), {{"expires_at", "2001-01-01T00:00:00Z"}}),
       json, 400, "invalid-expiry"},
      {"cap without visit counts", create, LinkBody(UniqueLink("c"), {{"max_visits", 5}}), json,
       400, "max-visits-unavailable"},
  };
  for (const auto& c : cases) {
    // Successful rows each carry a fresh long link. Sending one link twice without an alias or
    // expiry would answer 200 with the shared token, and the expected 201 would fail.
    Reply r = Call("POST", "/api/v1/links", c.key, c.body, c.content_type);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 201) {
      // The check is fatal because the lines after it index the reply by field name, which needs a
      // JSON object.
      ASSERT_TRUE(r.json.is_object()) << c.name;
      std::string token = r.json["token"];
      EXPECT_EQ(r.json["short_url"], "http://sho.rt/" + token);
      // The expected link is parsed back out of the request body, so the table does not have to
      // store it a second time.
      EXPECT_EQ(r.json["long_url"], nlohmann::json::parse(c.body)["url"]);
      EXPECT_TRUE(r.json["created_at"].is_string());
      EXPECT_TRUE(r.json["expires_at"].is_null());
      EXPECT_TRUE(r.json["max_visits"].is_null());
      EXPECT_FALSE(r.json.contains("visits"));  // visits are not counted here
      EXPECT_EQ(r.answer.Header("Location"), "/api/v1/links/" + token);
      EXPECT_EQ(r.answer.Header("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(ProblemSlug(r), c.problem) << c.name << ": " << r.body;
      EXPECT_EQ(r.json["status"], c.status) << c.name;
      EXPECT_EQ(r.answer.Header("Content-Type"), "application/problem+json") << c.name;
    }
  }
  // A body over the bound is refused without being read to its end.
  Reply big = Call("POST", "/api/v1/links", create, std::string(7 << 20, ' '));
  // 7 << 20 is 7,340,032 bytes, all spaces. That is not valid JSON either, so 413 instead of 400
  // shows that the size is judged before the content.
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(ProblemSlug(big), "body-too-large");
}

// Three long links are used, one per rule, so that a token stored for one rule cannot satisfy the
// check of another.
TEST(LinkApi, TheSameLongLinkYieldsItsSharedTokenButNeverAnAliasOrExpiringOne) {
  REQUIRE_SERVICE_AND_DB(db);
  auto service = StartService();
  ASSERT_TRUE(service);
  const std::string key = NewKey("create");
  // Made through the API first: the second request gets the same token, answered 200.
  const std::string link = UniqueLink("same");
  Reply first = Call("POST", "/api/v1/links", key, LinkBody(link));
  Reply again = Call("POST", "/api/v1/links", key, LinkBody(link));
  ASSERT_EQ(first.status, 201) << first.body;
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json["token"], first.json["token"]);
  // An equal creation time shows that the second answer describes the stored link and not a newly
  // made one.
  EXPECT_EQ(again.json["created_at"], first.json["created_at"]);
  // Made through the plain API: the API hands out its token (no facts, so no created_at).
  const std::string shared = UniqueLink("shared");
  const std::string plain = PlainToken(shared);
  Reply reused = Call("POST", "/api/v1/links", key, LinkBody(shared));
  EXPECT_EQ(reused.status, 200);
  EXPECT_EQ(reused.json["token"], plain);
  EXPECT_TRUE(reused.json["created_at"].is_null());
  // An alias or an expiry makes a link of its own, which is never handed out for the link.
  const std::string own = UniqueLink("own");
  Reply aliased = Call("POST", "/api/v1/links", key, LinkBody(own, {{"alias", "own-" + Stamp()}}));
  Reply expiring =
      Call("POST", "/api/v1/links", key, LinkBody(own, {{"expires_at", "2999-01-01T00:00:00Z"}}));
  // This request comes last on purpose: with an aliased and an expiring link already stored for
  // the same long link, 201 proves that neither was reused.
  Reply shared_one = Call("POST", "/api/v1/links", key, LinkBody(own));
  ASSERT_EQ(aliased.status, 201);
  ASSERT_EQ(expiring.status, 201);
  EXPECT_EQ(expiring.json["expires_at"], "2999-01-01T00:00:00Z");
  EXPECT_EQ(shared_one.status, 201);
  std::set<std::string> tokens = {aliased.json["token"], expiring.json["token"],
                                  shared_one.json["token"]};
  // The set drops duplicates, so a size of 3 means that the three requests got three different
  // tokens.
  EXPECT_EQ(tokens.size(), 3u);
}

// The form's encoding of `text` (application/x-www-form-urlencoded).
std::string FormEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Reading the bytes as unsigned keeps those above 127 from becoming negative, which std::isalnum
  // does not accept and which would index outside kHex.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      // The high four bits give the first digit and the low four the second: '/' is 0x2F, so 2 and
      // 15 pick '2' and 'F' and the output is "%2F".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The token the plain API, or the home page's form, hands out for `link`; "" when it failed.
std::string PlainShorten(bool form, const std::string& link) {
  if (!form) return PlainToken(link);
  auto a = Exchange(testing_support::Post("/", "userLink=" + FormEncode(link),
                                          "application/x-www-form-urlencoded"));
  EXPECT_TRUE(a && a->status == 200);
  std::smatch m;
  // The missing answer is tested first, so the body is not read without one. The first short link
  // on the page counts, and group 1 holds its token of 1 to 64 letters, digits or hyphens.
  if (!a || !std::regex_search(a->body, m, std::regex(R"(sho\.rt/([0-9A-Za-z-]{1,64}))"))) {
    ADD_FAILURE() << "no short link on the success page";
    return "";
  }
  // The match refers to text inside the answer's body, so the token is copied out before the
  // answer is destroyed on return.
  return m[1].str();
}

TEST(LinkApi, ThePlainApiAndTheFormHandOutOnlyTokensAnyoneMayHave) {
  REQUIRE_SERVICE_AND_DB(db);
  {
    // Visits must be counted for the capped link below; without them a cap is refused with
    // max-visits-unavailable. The enclosing block lets go of this service before another one is
    // started for the last part.
    auto service = StartService({{"SHORTENER_VISITS", "on"}});
    ASSERT_TRUE(service);
    const std::string key = NewKey("manage"), admin = NewKey("admin");
    // Each round makes its links through one front end and then asks the other, so both directions
    // of sharing are covered.
    for (bool form : {false, true}) {
      const char* front = form ? "the form" : "/api/shorten";
      // Links the plain API must never hand out, each the only one stored for its long link:
      // an alias, an expiring and a capped link, and a plain link taken down.
      const std::pair<std::string, nlohmann::json> kinds[] = {
          {"alias", {{"alias", std::string(form ? "f-" : "a-") + Stamp()}}},
          {"expiring", {{"expires_at", "2999-01-01T00:00:00Z"}}},
          {"capped", {{"max_visits", 1000}}},
          {"taken down", nullptr},
      };
      for (const auto& [what, more] : kinds) {
        const std::string link = UniqueLink("own");
        std::string own;
        // A null entry marks the plain link, which is made without a key and then taken down. That
        // takes the admin key, because a manage key gets 404 for a link it did not make.
        if (more.is_null()) {
          own = PlainToken(link);
          ASSERT_EQ(Call("DELETE", "/api/v1/links/" + own, admin).status, 204);
        } else {
          Reply r = Call("POST", "/api/v1/links", key, LinkBody(link, more));
          ASSERT_EQ(r.status, 201) << what << ": " << r.body;
          own = r.json["token"];
        }
        // A new plain token, handed out again by either front end afterwards.
        const std::string first = PlainShorten(form, link);
        // Drawn tokens have four characters, so the length already tells a new token from the
        // longer alias. The next check also covers own tokens that were drawn.
        EXPECT_EQ(first.size(), 4u) << front << ", " << what;
        EXPECT_NE(first, own) << front << ", " << what;
        EXPECT_EQ(PlainShorten(form, link), first) << front << ", " << what;
        // Asking the other front end shows that the replacement token is stored as an ordinary
        // shared one, not tied to the front end that drew it.
        EXPECT_EQ(PlainShorten(!form, link), first) << front << ", " << what;
      }
      // A plain link made first is handed out by both, and by the API.
      const std::string shared = UniqueLink("shared");
      const std::string token = PlainShorten(form, shared);
      EXPECT_EQ(token.size(), 4u) << front;
      EXPECT_EQ(PlainShorten(!form, shared), token) << front;
      Reply api = Call("POST", "/api/v1/links", key, LinkBody(shared));
      EXPECT_EQ(api.status, 200) << front;
      EXPECT_EQ(api.json["token"], token) << front;
    }
  }
  // Without the API, the plain API finds any token stored for the link, as it always has.
  testsvc::Options o;
  // SHORTENER_API is left out here, so this service runs without the link-management API.
  o.env = {{"SHORTENER_DB_PASSWORD_FILE", std::getenv("SHORTENER_DB_PASSWORD_FILE")},
           {"SHORTENER_PUBLIC_HOST", "sho.rt"}};
  testsvc::ServiceProcess plain(std::move(o));
  ASSERT_TRUE(plain.Start() && plain.WaitListening(5252, 20s)) << plain.Stderr();
  const std::string aliased = UniqueLink("aliased");
  const std::string alias = "found-" + Stamp();
  ASSERT_TRUE(testdb::RootSql(
      db, "INSERT INTO redirects (oldLink, newLink) VALUES ('" + aliased + "', '" + alias + "');"));
  // The lookup returns the alias although the service with the API, in the block above, would have
  // drawn a new token.
  EXPECT_EQ(PlainToken(aliased), alias);
}

TEST(LinkApi, TheServiceAccountReadsKeysButCannotMakeOrChangeThem) {
  REQUIRE_SERVICE_AND_DB(db);
  asio::io_context io;
  mysql::Pool pool(db.Config());
  // One thread does everything: the operation is queued, io.run() carries it out, and only then is
  // the future read; calling get() first would wait forever. restart() is needed because an
  // io_context that ran out of work stays stopped, and a second run() would return at once.
  auto run = [&](asio::awaitable<std::expected<void, mysql::Error>> op) {
    auto done = asio::co_spawn(io, std::move(op), asio::use_future);
    io.restart();
    io.run();
    return done.get();
  };
  constexpr uint16_t kTableAccessDenied = 1142;
  for (const std::string sql :
       {"INSERT INTO api_keys (name, scope, key_hash, created_at) VALUES ('forged', 'admin', "
        "REPEAT('k', 32), UTC_TIMESTAMP(6))",
        "UPDATE api_keys SET revoked_at = NULL", "DELETE FROM api_keys"}) {
    auto r = run(pool.Exec(sql, {}));
    ASSERT_FALSE(r) << sql;
    EXPECT_EQ(r.error().kind, mysql::Error::Kind::kServer) << sql;
    // Checking the server's error number separates a missing table right from other refusals, such
    // as a syntax error or a violated constraint, which would also make the statement fail.
    EXPECT_EQ(r.error().code, kTableAccessDenied) << sql << ": " << r.error().text;
  }
  // The count returns another type than `run` accepts, so the same steps of spawn, restart and run
  // are written out here.
  auto read =
      asio::co_spawn(io, pool.QueryRowText("SELECT COUNT(*) FROM api_keys"), asio::use_future);
  io.restart();
  io.run();
  EXPECT_TRUE(read.get().has_value());
  pool.Close();
  // The service, on the same account, still makes links of every kind.
  auto service = StartService({{"SHORTENER_VISITS", "on"}});
  ASSERT_TRUE(service);
  const std::string key = NewKey("create");
  // The explicit empty object means no extra fields. The second entry becomes an object because
  // nlohmann::json reads a list of pairs that start with strings as members.
  const nlohmann::json kinds[] = {nlohmann::json::object(),
                                  {{"alias", "granted-" + Stamp()}, {"max_visits", 3}}};
  for (const auto& more : kinds) {
    Reply r = Call("POST", "/api/v1/links", key, LinkBody(UniqueLink("granted"), more));
    EXPECT_EQ(r.status, 201) << r.body;
  }
  EXPECT_EQ(PlainToken(UniqueLink("granted")).size(), 4u);
}

// The table spells out the rules. Reading takes the key that made the link, or an admin key.
// Disabling is refused with 403 for a create key even on its own link, a manage key reaches only
// its own links, and an admin key reaches plain links too.
TEST(LinkApi, ReadAndDisableFollowTheKeysScope) {
  REQUIRE_SERVICE_AND_DB(db);
  auto service = StartService();
  ASSERT_TRUE(service);
  // Two keys each of the create and manage scopes make it possible to tell ownership from scope:
  // "manage2" has the right scope for "manage" but did not make its link.
  std::map<std::string, std::string> key = {{"create", NewKey("create")},
                                            {"create2", NewKey("create")},
                                            {"manage", NewKey("manage")},
                                            {"manage2", NewKey("manage")},
                                            {"admin", NewKey("admin")}};
  auto make = [&](const std::string& who) {
    Reply r = Call("POST", "/api/v1/links", key[who], LinkBody(UniqueLink(who)));
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json.value("token", std::string());
  };
  // The "-2" links have their own purposes: "manage-2" is left enabled for the last check, and
  // "plain-2" is taken down by the admin key.
  std::map<std::string, std::string> link = {{"create", make("create")},
                                             {"manage", make("manage")},
                                             {"manage-2", make("manage")},
                                             {"plain", PlainToken(UniqueLink("plain"))},
                                             {"plain-2", PlainToken(UniqueLink("plain"))}};
  // The rows run in order and share state. The refused attempts on the "manage" link come before
  // its successful DELETE, and the repeated DELETE relies on the one just before it.
  struct Case {
    std::string method, key, link;  // link "": a token nobody has
    int status;
  } cases[] = {
      {"GET", "create", "create", 200},    {"GET", "create2", "create", 404},
      {"GET", "manage", "create", 404},    {"GET", "admin", "create", 200},
      {"GET", "create", "plain", 404},     {"GET", "admin", "plain", 200},
      {"GET", "admin", "", 404},           {"GET", "", "create", 401},
      {"DELETE", "create", "create", 403}, {"DELETE", "manage2", "manage", 404},
      {"DELETE", "manage", "plain", 404},  {"DELETE", "", "manage", 401},
      {"PUT", "admin", "create", 405},     {"DELETE", "manage", "manage", 204},
      {"DELETE", "manage", "manage", 204},  // again: still down, nothing changes
      {"DELETE", "admin", "plain-2", 204}, {"DELETE", "admin", "", 404},
  };
  for (const auto& c : cases) {
    // Names used in the rows must exist in the maps, as operator[] adds an empty string for a name
    // it does not find.
    std::string token = c.link.empty() ? "nobody-has-this-token" : link[c.link];
    Reply r = Call(c.method, "/api/v1/links/" + token, c.key.empty() ? "" : key[c.key]);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.link << " with " << c.key << ": "
                                  << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.json["token"], token);
    }
    if (c.status == 404) {
      // Another key's link reads exactly as one that does not exist.
      EXPECT_EQ(ProblemSlug(r), "not-found");
      EXPECT_THAT(r.body, ::testing::Not(::testing::HasSubstr("example.com")));
    }
  }
  // Disabled: 410 on the public routes like a takedown; the row stays, so the token is never
  // drawn again; the resource says so.
  for (const std::string which : {"manage", "plain-2"}) {
    const std::string& token = link[which];
    auto redirect = Exchange(Get("/" + token));
    auto unshorten = Exchange(Get("/api/unshorten/" + token));
    ASSERT_TRUE(redirect && unshorten);
    EXPECT_EQ(redirect->status, 410) << which;
    EXPECT_EQ(unshorten->status, 410) << which;
    EXPECT_EQ(unshorten->body, "410 gone");
    auto rows =
        testdb::RootSql(db, "SELECT COUNT(*) FROM redirects WHERE newLink = '" + token + "';");
    ASSERT_TRUE(rows);
    // The query output is text; atoi reads its leading digits and ignores the line break after
    // them.
    EXPECT_EQ(std::atoi(rows->c_str()), 1);
    // The admin key is used because one of the two links is a plain one, which no other scope may
    // read.
    EXPECT_EQ(Call("GET", "/api/v1/links/" + token, key["admin"]).json["disabled"], true);
  }
  // This link belongs to the same key as the disabled "manage" link, so 303 shows that disabling
  // touched one link and not everything the key made.
  auto alive = Exchange(Get("/" + link["manage-2"]));
  ASSERT_TRUE(alive);
  EXPECT_EQ(alive->status, 303);
}

TEST(LinkApi, SixtyFourClientsRacingForOneAliasGetExactlyOneLink) {
  REQUIRE_SERVICE_AND_DB(db);
  auto service = StartService();
  ASSERT_TRUE(service);
  const std::string key = NewKey("create");
  const std::string alias = "race-" + Stamp();
  // Both vectors get their full size before the threads start. Each thread writes its own element
  // and nothing is reallocated, so no lock is needed.
  std::vector<int> status(64);
  std::vector<std::string> links(64);
  for (auto& l : links) l = UniqueLink("race");
  std::vector<std::thread> clients;
  for (int i = 0; i < 64; ++i) {
    // The index is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    clients.emplace_back([&, i] {
      status[i] = Call("POST", "/api/v1/links", key, LinkBody(links[i], {{"alias", alias}})).status;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(std::count(status.begin(), status.end(), 201), 1);
  // One 201 and 63 times 409 add up to the 64 clients, so no request ended in a server error or
  // any other status.
  EXPECT_EQ(std::count(status.begin(), status.end(), 409), 63);
  // The winner's link is the one stored.
  Reply got = Call("GET", "/api/v1/links/" + alias, key);
  ASSERT_EQ(got.status, 200);
  // Statuses and links share the client's number as index, so the position of the 201 also finds
  // the long link that client sent.
  auto winner = std::find(status.begin(), status.end(), 201) - status.begin();
  EXPECT_EQ(got.json["long_url"], links[winner]);
}

TEST(LinkApi, TokensOfAnyLengthRedirectAndFourCharacterTokensAnswerAsBefore) {
  REQUIRE_SERVICE_AND_DB(db);
  auto service = StartService();
  ASSERT_TRUE(service);
  const std::string key = NewKey("create");
  std::string longest = "L" + Stamp();
  // resize pads with 'x', or cuts, to exactly 64 characters, the longest token tried here; the
  // 65-character path further down must miss.
  longest.resize(64, 'x');
  // Two characters leave no room for a stamp, so the last digit of the process id picks the first
  // letter: 1234 gives index 4 and "eQ". Runs can therefore meet the same alias, which is why a
  // 409 is accepted for this one below.
  std::string two = std::string(1, "abcdefghij"[getpid() % 10]) + "Q";
  for (const std::string& alias : {two, longest, "Mixed-Case-" + Stamp()}) {
    const std::string link = UniqueLink("alias");
    Reply made = Call("POST", "/api/v1/links", key, LinkBody(link, {{"alias", alias}}));
    if (alias == two && made.status == 409) continue;  // an earlier run took it
    ASSERT_EQ(made.status, 201) << alias << ": " << made.body;
    auto redirect = Exchange(Get("/" + alias));
    auto unshorten = Exchange(Get("/api/unshorten/" + alias));
    ASSERT_TRUE(redirect && unshorten);
    EXPECT_EQ(redirect->status, 303) << alias;
    EXPECT_EQ(redirect->Header("Location"), link);
    EXPECT_EQ(unshorten->body, link);
    // Letter case counts.
    std::string other = alias;
    other.back() = std::islower(static_cast<unsigned char>(other.back())) ? 'Z' : 'z';
    auto miss = Exchange(Get("/api/unshorten/" + other));
    ASSERT_TRUE(miss);
    EXPECT_EQ(miss->status, 404) << other;
  }
  // A plain four-character token, an unknown one and one no token can be: as without the API.
  const std::string link = UniqueLink("plain");
  const std::string plain = PlainToken(link);
  auto redirect = Exchange(Get("/" + plain));
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 303);
  EXPECT_EQ(redirect->Header("Location"), link);
  // The whole body is compared, so a change of markup or of the trailing line breaks in the
  // redirect answer fails here.
  EXPECT_EQ(redirect->body, "<a href=\"" + link + "\">See Other</a>.\n\n");
  // An underscore is refused in aliases, and 65 characters is one over the longest token above.
  // The elements are spelled as std::string because the braced list must have a single type.
  for (const std::string& path :
       {std::string("/zz_z"), "/" + std::string(65, 'a'), std::string("/api/unshorten/a_b")}) {
    auto a = Exchange(Get(path));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 404) << path;
    EXPECT_EQ(a->body, "404 not found") << path;
  }
}

TEST(LinkApi, StartUpStopsOnABadSettingOrAMissingMigration) {
  REQUIRE_SERVICE_AND_DB(db);
  // Starts the service with the given SHORTENER_API value, waits up to 20 seconds for it to exit
  // with status 1, and returns what it wrote to standard error.
  auto run = [](const std::string& api) {
    testsvc::Options o;
    o.env = {{"SHORTENER_DB_PASSWORD_FILE", std::getenv("SHORTENER_DB_PASSWORD_FILE")},
             {"SHORTENER_PUBLIC_HOST", "sho.rt"},
             {"SHORTENER_API", api}};
    testsvc::ServiceProcess p(std::move(o));
    EXPECT_TRUE(p.Start());
    EXPECT_EQ(p.WaitExit(20s), 1);
    return p.Stderr();
  };
  // This runs while the migration record is still in place, so the setting alone can be the reason
  // for the exit.
  EXPECT_THAT(run("yes"), ::testing::HasSubstr("SHORTENER_API: \"yes\" is neither on nor off"));
  // The record of migration 3 moved aside for a moment, and put back whatever happens.
  ASSERT_TRUE(
      testdb::RootSql(db, "UPDATE schema_migrations SET version = 9003 WHERE version = 3;"));
  // A destructor restores the record even when an assertion or exception leaves the test early.
  // Renumbering the row, rather than deleting it, keeps its other columns. Until it is restored,
  // another service started with the API on against this database would stop as well, so tests
  // sharing the database must not run at the same time.
  struct PutBack {
    const testdb::TestDb& db;
    ~PutBack() {
      (void)testdb::RootSql(db, "UPDATE schema_migrations SET version = 3 WHERE version = 9003;");
    }
  } put_back{db};
  // "on" is a valid value, so the exit now comes from the missing record, and the message has to
  // name the migration and the command that applies it.
  EXPECT_THAT(run("on"), ::testing::HasSubstr("SHORTENER_API needs schema migration "
                                              "0003_link_api: run scripts/db migrate"));
}

}  // namespace
