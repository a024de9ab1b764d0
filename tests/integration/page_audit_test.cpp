// What the default pages tell browsers and people, on the real binary: the home page's hint
// fits the link policy (no path suggested where only web links are taken), /stats and the
// success page have a description, the page of a short link is kept out of search indexes and
// fetches its QR code first.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "link_api_calls.h"
#include "support/service_calls.h"
#include "support/service_process.h"

namespace {

using namespace link_api_test;
using ::testing::HasSubstr;
using ::testing::Not;

std::unique_ptr<testsvc::ServiceProcess> Start(const Env& extra) {
  testsvc::Options o;
  o.env = {{"SHORTENER_DB_PASSWORD_FILE", std::getenv("SHORTENER_DB_PASSWORD_FILE")},
           {"SHORTENER_PUBLIC_HOST", "sho.rt"}};
  for (const auto& kv : extra) o.env.push_back(kv);
  auto p = std::make_unique<testsvc::ServiceProcess>(std::move(o));
  if (!p->Start() || !p->WaitListening(testing_support::kServicePort, 20s)) {
    ADD_FAILURE() << "the service did not start: " << p->Stderr();
    return nullptr;
  }
  return p;
}

constexpr std::string_view kPathHint =
    "A full address such as <code>https://example.com/page</code>, or a path such as "
    "<code>/docs/guide</code>.";
constexpr std::string_view kWebHint =
    "A full web address that begins with <code>https://</code> or <code>http://</code>, such as "
    "<code>https://example.com/page</code>.";

TEST(PageAudit, TheHomePageHintFitsTheLinkPolicy) {
  REQUIRE_SERVICE_AND_DB(db);
  struct Case {
    std::string policy;  // SHORTENER_LINK_POLICY, "" for none
    std::string form;    // the submitted userLink, "" for GET /
    int status;
    std::string_view hint, not_hint;
  } cases[] = {
      {"", "", 200, kPathHint, kWebHint},
      {"", "not%20a%20link%0A", 200, kPathHint, kWebHint},  // the error answer
      {"off", "", 200, kPathHint, kWebHint},
      {"web", "", 200, kWebHint, kPathHint},
      {"web", "%2Fdocs%2Fguide", 400, kWebHint, kPathHint},  // refused by the policy
      {"web", "not%20a%20link%0A", 200, kWebHint, kPathHint},
  };
  std::string running = "none";
  std::unique_ptr<testsvc::ServiceProcess> service;
  for (const Case& c : cases) {
    SCOPED_TRACE("policy " + c.policy + ", form " + c.form);
    if (running != c.policy) {
      service.reset();
      Env env;
      if (!c.policy.empty()) env.push_back({"SHORTENER_LINK_POLICY", c.policy});
      service = Start(env);
      ASSERT_TRUE(service);
      running = c.policy;
    }
    std::string req = c.form.empty()
                          ? testing_support::Get("/")
                          : "POST / HTTP/1.1\r\nHost: t\r\nContent-Type: "
                            "application/x-www-form-urlencoded\r\nContent-Length: " +
                                std::to_string(c.form.size() + 9) + "\r\n\r\nuserLink=" + c.form;
    auto a = testing_support::Exchange(req);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.status) << a->body;
    EXPECT_THAT(a->body, HasSubstr(std::string(c.hint)));
    EXPECT_THAT(a->body, Not(HasSubstr(std::string(c.not_hint))));
  }
}

// The head of a page (what precedes "</head>"), or "" when it has none.
std::string Head(const std::string& page) {
  std::size_t end = page.find("</head>");
  return end == std::string::npos ? "" : page.substr(0, end);
}

TEST(PageAudit, PagesSayWhatTheyAreAndWhatToFetchFirst) {
  REQUIRE_SERVICE_AND_DB(db);
  auto service = Start({{"SHORTENER_LINK_PAGE", "on"}});
  ASSERT_TRUE(service);
  const std::regex description(R"re(<meta name="description" content="[^"]{20,}">)re");
  const std::regex noindex(R"re(<meta name="robots" content="noindex">)re");

  auto stats = testing_support::Exchange(testing_support::Get("/stats"));
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->status, 200);
  EXPECT_TRUE(std::regex_search(Head(stats->body), description)) << stats->body;

  const std::string link = UniqueLink("page-audit");
  auto made = testing_support::Exchange(testing_support::PostForm(link));
  ASSERT_TRUE(made);
  EXPECT_EQ(made->status, 200);
  EXPECT_TRUE(std::regex_search(Head(made->body), description)) << made->body;
  std::smatch token;
  ASSERT_TRUE(std::regex_search(made->body, token, std::regex(R"re(>sho\.rt/([^<]+)</a>)re")));

  auto page = testing_support::Exchange(testing_support::Get("/" + token[1].str() + "+"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_TRUE(std::regex_search(Head(page->body), noindex)) << page->body;
  EXPECT_TRUE(std::regex_search(page->body,
                                std::regex(R"re(<img id="qr-image" [^>]*fetchpriority="high")re")))
      << page->body;
  // The pages that are meant to be found stay indexable.
  for (const std::string& path : {std::string("/"), std::string("/stats"), std::string("/about")}) {
    auto a = testing_support::Exchange(testing_support::Get(path));
    ASSERT_TRUE(a);
    EXPECT_FALSE(std::regex_search(Head(a->body), noindex)) << path;
  }
}

}  // namespace
