// The one create operation against the real database, with recording stand-ins for what the
// modules contribute (the gate, the policy, the reuse rule, the facts, the observer): each step
// runs in its order (gate, acceptance, policy, reuse, draw, write) and only when the ones
// before it let the link through, through the plain API as through store::Create itself.
#include "store/create.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/api.h"
#include "store/links.h"
#include "support/recorder.h"
#include "support/run_sync.h"
#include "support/service_calls.h"
#include "support/test_db.h"

namespace shortener::store {
namespace {

using testing_support::Recorder;

// Every contribution writes the step it was asked for into one list, in the order asked.
struct Steps {
  std::vector<std::string> seen;
  void Add(std::string step) { seen.push_back(std::move(step)); }
};

class Gate final : public CreateGate {
 public:
  explicit Gate(Steps& s) : steps_(s) {}
  std::optional<std::int64_t> Admit(const http::Request&) const override {
    steps_.Add("gate");
    return retry;
  }
  std::optional<std::int64_t> retry;

 private:
  Steps& steps_;
};

class Policy final : public LinkPolicy {
 public:
  explicit Policy(Steps& s) : steps_(s) {}
  std::optional<std::string> Check(std::string_view link, const url::Url&) const override {
    steps_.Add("policy");
    if (link.find("refuse") != std::string_view::npos) return "refused here";
    return std::nullopt;
  }

 private:
  Steps& steps_;
};

class Reuse final : public TokenReuse {
 public:
  explicit Reuse(Steps& s) : steps_(s) {}
  asio::awaitable<std::expected<std::string, mysql::Error>> Find(mysql::Pool&,
                                                                 std::string_view) const override {
    steps_.Add("reuse");
    if (token) co_return *token;
    co_return std::unexpected(mysql::Make(mysql::Error::Kind::kNoRows, mysql::kNoRows));
  }
  std::optional<std::string> token;

 private:
  Steps& steps_;
};

class Facts final : public FactsWriter {
 public:
  explicit Facts(Steps& s) : steps_(s) {}
  asio::awaitable<std::expected<void, mysql::Error>> Record(mysql::Transaction&,
                                                            std::string_view token,
                                                            const CreateRequest&,
                                                            WritePart& part) const override {
    steps_.Add("facts");
    last_token = std::string(token);
    if (!fail) co_return std::expected<void, mysql::Error>();
    part = WritePart::kFacts;
    co_return std::unexpected(mysql::Make(mysql::Error::Kind::kOther, "facts refused"));
  }
  bool fail = false;
  mutable std::string last_token;

 private:
  Steps& steps_;
};

class Observer final : public CreateObserver {
 public:
  explicit Observer(Steps& s) : steps_(s) {}
  void CountCreate(CreateOutcome o) const override {
    steps_.Add("count " + std::to_string(static_cast<int>(o)));
  }

 private:
  Steps& steps_;
};

class CreateOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = testdb::Find();
    if (!found) GTEST_SKIP() << found.error();
    pool_.emplace(found->Config());
    app_.emplace(App{*pool_, PublicBase{"sho.rt"}});
    app_->create = CreateRules{&gate_, &policy_, false, &reuse_, &observer_};
  }
  void TearDown() override {
    if (pool_) pool_->Close();
    io_.restart();
    io_.run();
  }

  Recorder Api(std::string_view link) {
    http::Request req;
    req.method = "POST";
    http::StringBody body{std::string(link)};
    req.body = &body;
    Recorder rec;
    asio::co_spawn(io_, api::ShortenApi(*app_, req, rec), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    io_.restart();
    io_.run();
    return rec;
  }

  // Runs `op` to its end on the one context the pool's connections belong to.
  template <typename T>
  T Await(asio::awaitable<T> op) {
    return testing_support::RunSync(io_, std::move(op));
  }

  // What is stored under `token` now ("" when nothing is).
  std::string StoredUnder(const std::string& token) {
    auto link = Await(LongLinkForToken(*pool_, token));
    return link ? *link : "";
  }

  static std::string Count(CreateOutcome o) {
    return "count " + std::to_string(static_cast<int>(o));
  }

  asio::io_context io_;
  Steps steps_;
  Gate gate_{steps_};
  Policy policy_{steps_};
  Reuse reuse_{steps_};
  Facts facts_{steps_};
  Observer observer_{steps_};
  std::optional<mysql::Pool> pool_;
  std::optional<App> app_;
};

TEST_F(CreateOrder, ThePlainApiStopsAtTheFirstStepThatSaysNo) {
  const std::string fresh = testing_support::UniqueLink("order");
  struct Case {
    std::string name;
    std::optional<std::int64_t> retry;
    std::optional<std::string> reusable;
    std::string link;
    int status;
    std::vector<std::string> steps;
  } cases[] = {
      {"limited", 7, std::nullopt, fresh, 429, {"gate"}},
      {"not a link",
       std::nullopt,
       std::nullopt,
       "not a link",
       400,
       {"gate", Count(CreateOutcome::kRefused)}},
      {"refused",
       std::nullopt,
       std::nullopt,
       fresh + "/refuse",
       400,
       {"gate", "policy", Count(CreateOutcome::kRefused)}},
      {"reused",
       std::nullopt,
       "AbCd",
       fresh,
       200,
       {"gate", "policy", "reuse", Count(CreateOutcome::kExisting)}},
      {"drawn",
       std::nullopt,
       std::nullopt,
       fresh,
       200,
       {"gate", "policy", "reuse", Count(CreateOutcome::kNew)}},
  };
  for (const Case& c : cases) {
    steps_.seen.clear();
    gate_.retry = c.retry;
    reuse_.token = c.reusable;
    Recorder rec = Api(c.link);
    EXPECT_EQ(rec.status, c.status) << c.name;
    EXPECT_EQ(steps_.seen, c.steps) << c.name;
    if (c.name == "reused") {
      EXPECT_EQ(rec.body, "sho.rt/AbCd");
    }
    if (c.name == "drawn") {
      ASSERT_TRUE(rec.body.starts_with("sho.rt/")) << rec.body;
      EXPECT_EQ(StoredUnder(rec.body.substr(7)), fresh);
    }
  }
}

TEST_F(CreateOrder, WithFactsTheRowAndTheFactsAreOneWriteAndAnAliasIsNeitherReusedNorDrawn) {
  const std::string link = testing_support::UniqueLink("facts");
  CreateRequest request;
  request.link = link;
  request.facts = &facts_;
  reuse_.token.reset();

  // A drawn token: reuse asked first, then the row and its facts.
  auto drawn = Await(Create(*pool_, "sho.rt", app_->create, request));
  ASSERT_TRUE(drawn) << drawn.error().text;
  EXPECT_TRUE(drawn->created);
  EXPECT_EQ(steps_.seen, (std::vector<std::string>{"policy", "reuse", "facts"}));
  EXPECT_EQ(facts_.last_token, drawn->token);
  EXPECT_EQ(StoredUnder(drawn->token), link);

  // An alias: written once under its own token, whether or not reuse would find one.
  steps_.seen.clear();
  reuse_.token = drawn->token;
  request.alias = "alias-" + drawn->token;
  auto aliased = Await(Create(*pool_, "sho.rt", app_->create, request));
  ASSERT_TRUE(aliased) << aliased.error().text;
  EXPECT_EQ(aliased->token, *request.alias);
  EXPECT_EQ(steps_.seen, (std::vector<std::string>{"policy", "facts"}));

  // The same alias again is taken at the row: its facts are never asked for.
  steps_.seen.clear();
  auto taken = Await(Create(*pool_, "sho.rt", app_->create, request));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind, CreateError::Kind::kAliasTaken);
  EXPECT_EQ(taken.error().token, *request.alias);
  EXPECT_EQ(steps_.seen, (std::vector<std::string>{"policy"}));

  // Facts the database refuses leave no row behind: the alias stays free.
  steps_.seen.clear();
  facts_.fail = true;
  request.alias = "free-" + drawn->token;
  auto refused = Await(Create(*pool_, "sho.rt", app_->create, request));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, CreateError::Kind::kInsertFailed);
  EXPECT_EQ(refused.error().stage, CreateStage::kWrite);
  EXPECT_EQ(refused.error().part, WritePart::kFacts);
  EXPECT_EQ(StoredUnder(*request.alias), "");
}

}  // namespace
}  // namespace shortener::store
