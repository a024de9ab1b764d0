// A team's links with an expiry and a visit cap, made on the dashboard, on the real binary and
// database: taken only while the link API applies them (SHORTENER_API=on), gone (410) once
// expired or capped, written as facts of no API key, and each refusal shown on the form again
// with what was sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "accounts_calls.h"

namespace {

using namespace accounts_test;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kPassword = "correct horse battery";

// `t` as an <input type="datetime-local"> sends it, in UTC, to the second.
std::string FormTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char at[32];
  std::strftime(at, sizeof at, "%Y-%m-%dT%H:%M:%S", &tm);
  return at;
}

Answer Create(Browser& b, const std::vector<std::pair<std::string, std::string>>& fields) {
  std::vector<std::pair<std::string, std::string>> all = {
      {"csrf", CsrfOf(b.Get("/dashboard").body)}};
  all.insert(all.end(), fields.begin(), fields.end());
  return b.Post("/dashboard/links", all);
}

std::string Sql(const testdb::TestDb& db, const std::string& sql) {
  auto out = testdb::RootSql(db, sql);
  EXPECT_TRUE(out.has_value()) << sql;
  return out.value_or("");
}

TEST(AccountsLimits, ExpiringAndCappedTeamLinksAnswerThenAreGone) {
  REQUIRE_SERVICE_AND_DB(db);
  auto service = StartService({{"SHORTENER_API", "on"},
                               {"SHORTENER_VISITS", "on"},
                               {"SHORTENER_VISITS_FLUSH_SECONDS", "1"}});
  ASSERT_TRUE(service);
  Browser b;
  NewPerson("limits-" + Stamp() + "@example.com", kPassword, "--team 'L " + Stamp() + "'", &b);
  Answer dash = b.Get("/dashboard");
  EXPECT_THAT(dash.body, HasSubstr("type=\"datetime-local\""));
  EXPECT_THAT(dash.body, HasSubstr("id=\"max_visits\""));

  // An expiry a few seconds ahead: the redirect, then gone once it has passed.
  const auto soon = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
                    std::chrono::seconds(3);
  const std::string expiring = "soon-" + Stamp();
  Answer made = Create(b, {{"url", testing_support::UniqueLink("soon")},
                           {"alias", expiring},
                           {"expires_at", FormTime(soon)}});
  ASSERT_EQ(made.status, 303) << made.body;
  EXPECT_EQ(b.Get("/" + expiring).status, 303);
  EXPECT_THAT(b.Get("/dashboard/links/" + expiring).body,
              HasSubstr("id=\"expires-at\">" + FormTime(soon).replace(10, 1, " ") + " UTC<"));

  // A cap of 1 with an expiry far ahead, and no alias (a drawn token): one redirect, then gone
  // once that visit is counted.
  const std::string later =
      FormTime(std::chrono::system_clock::now() + std::chrono::hours(24 * 400));
  made = Create(b, {{"url", testing_support::UniqueLink("capped")},
                    {"expires_at", later.substr(0, 16)},
                    {"max_visits", "1"}});
  ASSERT_EQ(made.status, 303) << made.body;
  const std::string capped =
      made.Header("Location").substr(std::string("/dashboard/links/").size());
  Answer detail = b.Get("/dashboard/links/" + capped);
  EXPECT_THAT(detail.body, HasSubstr("id=\"max-visits\">1 visits<"));
  EXPECT_THAT(detail.body, HasSubstr("id=\"expires-at\">" + later.substr(0, 10) + " " +
                                     later.substr(11, 5) + ":00 UTC<"));
  EXPECT_EQ(b.Get("/" + capped).status, 303);
  // The count reaches the database within the flush interval; the team's page shows it.
  for (int i = 0; i < 200; ++i) {
    if (b.Get("/dashboard/links/" + capped).body.find("id=\"visits-total\">1<") !=
        std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_THAT(b.Get("/dashboard/links/" + capped).body, HasSubstr("id=\"visits-total\">1<"));
  EXPECT_EQ(b.Get("/" + capped).status, 410);
  EXPECT_EQ(b.Get("/api/unshorten/" + capped).status, 410);

  std::this_thread::sleep_until(soon + std::chrono::seconds(1));
  EXPECT_EQ(b.Get("/" + expiring).status, 410);
  EXPECT_EQ(b.Get("/api/unshorten/" + expiring).status, 410);

  // Both are the team's links and facts of no API key (the team's id is no key's), written
  // with the link; a plain team link has no facts at all.
  const std::string plain = "plain-" + Stamp();
  ASSERT_EQ(Create(b, {{"url", testing_support::UniqueLink("plain")}, {"alias", plain}}).status,
            303);
  EXPECT_EQ(Sql(db,
                "SELECT COUNT(*), COALESCE(MAX(f.key_id), 'none'), "
                "GROUP_CONCAT(CONCAT(f.chosen, '/', COALESCE(f.max_visits, '-')) ORDER BY "
                "f.chosen), SUM(f.link_id = r.id) FROM link_facts f JOIN link_owners o ON "
                "o.token = f.token JOIN redirects r ON r.newLink = f.token WHERE f.token IN ('" +
                    expiring + "', '" + capped + "', '" + plain + "');"),
            "2\tnone\t0/1,1/-\t2\n");
  EXPECT_EQ(Sql(db,
                "SELECT DATE_FORMAT(expires_at, '%Y-%m-%dT%H:%i:%s') FROM link_facts WHERE "
                "token = '" +
                    expiring + "';"),
            FormTime(soon) + "\n");
}

TEST(AccountsLimits, RefusalsShowTheFormAgainWithWhatWasSent) {
  REQUIRE_SERVICE_AND_DB(db);
  const std::string future =
      FormTime(std::chrono::system_clock::now() + std::chrono::hours(24 * 30));
  const std::string past = FormTime(std::chrono::system_clock::now() - std::chrono::hours(1));
  struct Case {
    const char* settings;  // "api", "api+visits" or "" (accounts alone)
    std::string expires_at, max_visits;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"", future, "", "SHORTENER_API"},
      {"", "", "5", "SHORTENER_API"},
      {"", "\"><b>bold</b>", "<i>x", "SHORTENER_API"},
      {"api", future, "5", "SHORTENER_VISITS"},
      {"api+visits", past, "", "The expiry has passed"},
      {"api+visits", "2031-02-30T10:00", "", "not a date and time"},
      {"api+visits", "\"><b>bold</b>", "", "not a date and time"},
      {"api+visits", future, "0", "a whole number from 1"},
      {"api+visits", "", "9223372036854775808", "a whole number from 1"},
      {"api+visits", "", "<i>x", "a whole number from 1"},
  };
  for (const char* settings : {"", "api", "api+visits"}) {
    Env env;
    if (std::string_view(settings).starts_with("api")) env.push_back({"SHORTENER_API", "on"});
    if (std::string_view(settings) == "api+visits") env.push_back({"SHORTENER_VISITS", "on"});
    auto service = StartService(env);
    ASSERT_TRUE(service);
    Browser b;
    NewPerson("refused-" + Stamp() + "@example.com", kPassword, "--team 'R " + Stamp() + "'", &b);
    // Without the link API the form offers neither field.
    if (std::string_view(settings).empty()) {
      EXPECT_THAT(b.Get("/dashboard").body, Not(HasSubstr("expires_at")));
    }
    for (const Case& c : cases) {
      if (std::string_view(c.settings) != settings) continue;
      const std::string link = testing_support::UniqueLink("refused");
      const std::string alias = "kept-" + Stamp();
      Answer a = Create(b, {{"url", link},
                            {"alias", alias},
                            {"expires_at", c.expires_at},
                            {"max_visits", c.max_visits}});
      const std::string what = std::string(settings) + ": " + c.expires_at + " / " + c.max_visits;
      EXPECT_EQ(a.status, 400) << what;
      EXPECT_THAT(a.body, HasSubstr("id=\"link-error\"")) << what;
      EXPECT_THAT(a.body, HasSubstr(c.reason)) << what << "\n" << a.body;
      EXPECT_THAT(a.body, HasSubstr("value=\"" + link + "\"")) << what;
      EXPECT_THAT(a.body, HasSubstr("value=\"" + alias + "\"")) << what;
      // What was sent is shown again in its field, escaped.
      EXPECT_THAT(a.body, Not(HasSubstr("<b>bold"))) << what;
      EXPECT_THAT(a.body, Not(HasSubstr("<i>x"))) << what;
      if (c.expires_at.find('<') != std::string::npos) {
        EXPECT_THAT(a.body, HasSubstr("&lt;b&gt;bold&lt;/b&gt;\"")) << what;
      } else if (!c.expires_at.empty()) {
        EXPECT_THAT(a.body, HasSubstr("value=\"" + c.expires_at + "\"")) << what;
      }
      if (c.max_visits.find('<') != std::string::npos) {
        EXPECT_THAT(a.body, HasSubstr("value=\"&lt;i&gt;x\"")) << what;
      } else if (!c.max_visits.empty()) {
        EXPECT_THAT(a.body, HasSubstr("value=\"" + c.max_visits + "\"")) << what;
      }
      // Nothing was stored.
      EXPECT_EQ(b.Get("/" + alias).status, 404) << what;
    }
  }
}

}  // namespace
