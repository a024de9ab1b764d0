// The resolver with small scripted lookups and checks and the real redirect cache: the checks
// in their order (a stop wins, "go on" asks the next), a token the lookup refuses, and the
// cache's rules for every record the database may give and every way it may fail.
#include "resolver/resolver.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "cache/link_cache.h"
#include "cache/resolver_cache.h"
#include "linkapi/redirect_checks.h"
#include "resolver/parts.h"

namespace shortener::resolver {
namespace {

using namespace std::chrono_literals;
using store::LookupFailure;
using Kind = Outcome::Kind;

// The database's answer, scripted; counts the statements it would run.
class ScriptedLookup final : public RecordLookup {
 public:
  Lookup answer = std::unexpected(LookupFailure::kNotFound);
  bool accepts = true;
  mutable int finds = 0;

  bool Accepts(std::string_view) const override { return accepts; }
  asio::awaitable<Lookup> Find(std::string_view) const override {
    ++finds;
    co_return answer;
  }
};

// Writes its name into `log` and answers `stop` (nullopt: go on).
class Step final : public Check {
 public:
  Step(std::string name, std::vector<std::string>& log, std::optional<Outcome> stop = {})
      : name_(std::move(name)), log_(log), stop_(std::move(stop)) {}
  std::optional<Outcome> Apply(std::string_view, const Record&) const override {
    log_.push_back(name_);
    return stop_;
  }

 private:
  std::string name_;
  std::vector<std::string>& log_;
  std::optional<Outcome> stop_;
};

Outcome ResolveNow(const Resolver& r, std::string_view token) {
  asio::io_context io;
  std::optional<Outcome> out;
  asio::co_spawn(io, r.Resolve(token), [&](std::exception_ptr e, Outcome o) {
    if (e) std::rethrow_exception(e);
    out = std::move(o);
  });
  io.run();
  return std::move(*out);
}

// "found:<link>", "unknown", "unavailable" or "gone:<reason>".
std::string Shown(const Outcome& o) {
  switch (o.kind) {
    case Kind::kFound:
      return "found:" + o.link;
    case Kind::kUnknown:
      return "unknown";
    case Kind::kUnavailable:
      return "unavailable";
    case Kind::kGone:
      return "gone:" + o.reason;
  }
  return "";
}

using cache::LinkCache;

struct FakeClock {
  LinkCache::Clock::rep ticks = 0;
  LinkCache::Clock::time_point Now() const {
    return LinkCache::Clock::time_point(LinkCache::Clock::duration(ticks));
  }
};

// A record as a lookup reads it.
struct Facts {
  bool disabled = false;
  std::string reason;
  bool expired = false;
  bool capped = false;
  bool has_cap = false;
  std::optional<std::int64_t> expires_epoch;
};
Record Rec(std::string link, const Facts& f = Facts()) {
  Record r;
  r.link = std::move(link);
  r.disabled = f.disabled;
  r.reason = f.reason;
  r.expired = f.expired;
  r.capped = f.capped;
  r.has_cap = f.has_cap;
  r.expires_epoch = f.expires_epoch;
  return r;
}
Facts TakenDown(std::string reason) {
  Facts f;
  f.disabled = true;
  f.reason = std::move(reason);
  return f;
}

TEST(Resolver, ChecksAskedInOrderTheFirstStopWinsAndGoingOnReachesTheLink) {
  ScriptedLookup lookup;
  lookup.answer = Rec("https://example.com/a");
  const Outcome stop_a = Outcome::GoneBecause(Gone::kExpired, "a");
  const Outcome stop_b = Outcome::GoneBecause(Gone::kBlocked, "b");
  struct Case {
    std::optional<Outcome> first, second, third;
    std::vector<std::string> asked;
    std::string answer;
  };
  const Case cases[] = {
      {{}, {}, {}, {"first", "second", "third"}, "found:https://example.com/a"},
      {stop_a, stop_b, {}, {"first"}, "gone:a"},
      {{}, stop_b, stop_a, {"first", "second"}, "gone:b"},
      {{}, {}, stop_a, {"first", "second", "third"}, "gone:a"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> log;
    Step first("first", log, c.first), second("second", log, c.second),
        third("third", log, c.third);
    Resolver r(lookup, {&first, &second, &third});
    Outcome o = ResolveNow(r, "AbCd");
    EXPECT_EQ(Shown(o), c.answer);
    EXPECT_EQ(log, c.asked);
  }
}

TEST(Resolver, TheFeaturesChecksStopWithTheirReasonTakedownFirst) {
  ScriptedLookup lookup;
  TakedownCheck takedown(nullptr);
  linkapi::ExpiryCheck expiry;
  linkapi::CapCheck cap;
  Resolver r(lookup, {&takedown, &expiry, &cap});
  struct Case {
    Record record;
    std::string answer;
    bool has_cap;
  };
  Facts all = TakenDown("spam");
  all.expired = all.capped = all.has_cap = true;
  Facts late_and_full = all;
  late_and_full.disabled = false;
  Facts full;
  full.capped = full.has_cap = true;
  Facts capped;
  capped.has_cap = true;
  const Case cases[] = {
      {Rec("l", all), "gone:spam", false},
      {Rec("l", late_and_full), "gone:This short link has expired.", false},
      {Rec("l", full), "gone:This short link has been used as often as it may be.", false},
      {Rec("l", capped), "found:l", true},
      {Rec("l"), "found:l", false},
  };
  for (const Case& c : cases) {
    lookup.answer = c.record;
    Outcome o = ResolveNow(r, "AbCd");
    EXPECT_EQ(Shown(o), c.answer);
    EXPECT_EQ(o.has_cap, c.has_cap);
  }
}

TEST(Resolver, ATokenTheLookupRefusesIsUnknownWithoutAStatementOrTheCache) {
  ScriptedLookup lookup;
  lookup.accepts = false;
  lookup.answer = Rec("https://example.com/a");
  LinkCache links(10, 60s);
  cache::ResolverCache hook(links);
  Resolver r(lookup, {}, &hook);
  EXPECT_EQ(Shown(ResolveNow(r, std::string(65, 'a'))), "unknown");
  EXPECT_EQ(lookup.finds, 0);
  EXPECT_EQ(links.Stats().misses, 0u);
  EXPECT_EQ(links.Stats().hits, 0u);
}

// What the cache holds for a token, and each way the database may fail to give a value.
TEST(Resolver, AFailureGetsTheStandInOnlyWhenTheDatabaseCannotBeAsked) {
  struct Case {
    const char* held;  // "stale", "gone", "old" (past its stale time too), "none"
    LookupFailure failure;
    std::string answer;
    bool still_held;  // StandIn gives something afterwards
  };
  const Case cases[] = {
      {"stale", LookupFailure::kUnavailable, "found:https://example.com/s", true},
      {"stale", LookupFailure::kNotFound, "unknown", false},
      {"gone", LookupFailure::kUnavailable, "gone:phishing", true},
      {"gone", LookupFailure::kNotFound, "unknown", false},
      {"old", LookupFailure::kUnavailable, "unavailable", false},
      {"none", LookupFailure::kUnavailable, "unavailable", false},
  };
  for (const auto& c : cases) {
    const std::string_view kind = c.held;
    SCOPED_TRACE(std::string(kind) +
                 (c.failure == LookupFailure::kNotFound ? " not found" : " unavailable"));
    FakeClock clock;
    LinkCache links(
        100, 10s, 30s, [&] { return clock.Now(); }, 1);
    cache::ResolverCache hook(links);
    if (kind != "none") links.Put("AbCd", "https://example.com/s");
    if (kind == "gone") links.PutGone("AbCd", "phishing");
    clock.ticks += LinkCache::Clock::duration(kind == "old" ? 40s : 15s).count();
    ScriptedLookup lookup;
    lookup.answer = std::unexpected(c.failure);
    TakedownCheck takedown(nullptr);
    Resolver r(lookup, {&takedown}, &hook);
    EXPECT_EQ(Shown(ResolveNow(r, "AbCd")), c.answer);
    EXPECT_EQ(lookup.finds, 1);
    EXPECT_EQ(links.StandIn("AbCd").has_value(), c.still_held);
  }
  // Without a cache the failure is the answer.
  ScriptedLookup lookup;
  lookup.answer = std::unexpected(LookupFailure::kUnavailable);
  EXPECT_EQ(Shown(ResolveNow(Resolver(lookup, {}), "AbCd")), "unavailable");
}

// A gone mark is never answered as a link, also where no check reads takedowns.
TEST(Resolver, AGoneMarkWithoutTheTakedownCheckStandsForTheFailure) {
  LinkCache links(100, 10s, 30s);
  cache::ResolverCache hook(links);
  links.Put("AbCd", "https://example.com/s");
  links.Erase("AbCd");
  ScriptedLookup lookup;
  lookup.answer = std::unexpected(LookupFailure::kUnavailable);
  EXPECT_EQ(Shown(ResolveNow(Resolver(lookup, {}, &hook), "AbCd")), "unavailable");
}

TEST(Resolver, TheDatabasesRecordGoesBackToTheCache) {
  FakeClock clock;
  LinkCache links(
      100, 10s, 30s, [&] { return clock.Now(); }, 1);
  cache::ResolverCache hook(links);
  for (const char* t : {"Keep", "Gone", "Late", "Full", "Capd"}) links.Put(t, "https://e.x/old");
  clock.ticks += LinkCache::Clock::duration(15s).count();
  struct Case {
    const char* token;
    Record record;
  };
  Facts expiring, late, full, capped;
  expiring.expires_epoch = 1893456000;
  late.expired = true;
  full.capped = full.has_cap = true;
  capped.has_cap = true;
  const Case cases[] = {
      {"Keep", Rec("https://example.com/new", expiring)},
      {"Gone", Rec("https://example.com/g", TakenDown("spam"))},
      {"Late", Rec("https://example.com/l", late)},
      {"Full", Rec("https://example.com/f", full)},
      {"Capd", Rec("https://example.com/c", capped)},
  };
  TakedownCheck takedown(nullptr);
  for (const Case& c : cases) {
    ScriptedLookup lookup;
    lookup.answer = c.record;
    ResolveNow(Resolver(lookup, {&takedown}, &hook, [] { return std::int64_t{1700000000}; }),
               c.token);
  }
  auto kept = links.Get("Keep");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->link, "https://example.com/new");
  EXPECT_EQ(kept->expires_epoch, 1893456000);
  EXPECT_EQ(links.StandIn("Gone")->value, "spam");
  EXPECT_TRUE(links.StandIn("Gone")->gone);
  for (const char* t : {"Late", "Full", "Capd"}) EXPECT_FALSE(links.StandIn(t)) << t;
}

// An entry carries its link's expiry, byte for byte with the link, and is never served after
// it: fresh, the database is asked; standing in, the database's failure is the answer.
TEST(Resolver, ACachedLinkIsNeverServedAfterItsExpiry) {
  const std::string link = "https://e.x/a b\n\x01 \xff";
  std::int64_t now = 1000;
  LinkCache links(100, 10s, 30s);
  cache::ResolverCache hook(links);
  ScriptedLookup lookup;
  Facts expiring;
  expiring.expires_epoch = 1500;
  lookup.answer = Rec(link, expiring);
  Resolver r(lookup, {}, &hook, [&] { return now; });
  EXPECT_EQ(Shown(ResolveNow(r, "AbCd")), "found:" + link);
  EXPECT_EQ(Shown(ResolveNow(r, "AbCd")), "found:" + link);
  EXPECT_EQ(lookup.finds, 1);  // the second from the cache
  EXPECT_EQ(links.Get("AbCd")->expires_epoch, 1500);
  now = 1500;
  lookup.answer = std::unexpected(LookupFailure::kUnavailable);
  EXPECT_EQ(Shown(ResolveNow(r, "AbCd")), "unavailable");
  EXPECT_EQ(lookup.finds, 2);
  EXPECT_FALSE(links.Get("AbCd"));  // the fresh entry past its link's expiry was dropped

  // A stale stand-in past the link's expiry answers nothing either.
  links.Put("Old1", link, 1400);
  EXPECT_EQ(Shown(ResolveNow(r, "Old1")), "unavailable");
}

// The resolver made of the modules' parts: the narrowest lookup that reads what the checks
// need, the takedown first and the stations in their order whatever order they were put in,
// and a composition that cannot work refused.
TEST(ResolverComposition, TakesTheNarrowestSufficientLookupAndTheFixedOrderOfChecks) {
  mysql::Pool db(mysql::Config{});
  ScriptedLookup reads_takedown, reads_facts;
  Record taken;
  taken.link = "https://example.com/";
  taken.disabled = true;
  taken.reason = "phishing";
  std::vector<std::string> log;
  Step blocklist("blocklist", log), expiry("expiry", log), cap("cap", log);

  struct Case {
    const char* name;
    bool takedowns;
    bool facts_needed;
    const ScriptedLookup* expected;
  };
  for (const Case& c : {Case{"takedowns only", true, false, &reads_takedown},
                        Case{"facts needed", true, true, &reads_facts},
                        Case{"facts without takedowns", false, true, &reads_facts}}) {
    SCOPED_TRACE(c.name);
    reads_takedown.finds = reads_facts.finds = 0;
    Record answer = taken;
    answer.disabled = c.takedowns;
    reads_takedown.answer = reads_facts.answer = answer;
    log.clear();
    Parts parts;
    parts.takedowns = c.takedowns;
    parts.OfferLookup(reads_facts, kReadsTakedown | kReadsFacts);
    parts.OfferLookup(reads_takedown, kReadsTakedown);
    parts.Put(Station::kBlocklist, blocklist, kReadsLink);
    if (c.facts_needed) {
      parts.Put(Station::kCap, cap, kReadsFacts);
      parts.Put(Station::kExpiry, expiry, kReadsFacts);
    }
    std::atomic<std::uint64_t> counted{0};
    parts.takedowns_counted = &counted;
    auto made = Composition::Make(db, parts);
    ASSERT_TRUE(made.has_value()) << made.error();
    Outcome o = ResolveNow((*made)->resolver(), "AbCd");
    EXPECT_EQ(c.expected->finds, 1);
    EXPECT_EQ(reads_takedown.finds + reads_facts.finds, 1);
    if (c.takedowns) {
      // The takedown answers before any station's check, and is counted.
      EXPECT_EQ(Shown(o), "gone:phishing");
      EXPECT_TRUE(log.empty());
      EXPECT_EQ(counted.load(), 1u);
    } else {
      EXPECT_EQ(Shown(o), "found:https://example.com/");
      EXPECT_EQ(log, (std::vector<std::string>{"expiry", "cap", "blocklist"}));
      EXPECT_EQ(counted.load(), 0u);
    }
  }

  Parts unread;
  unread.takedowns = true;  // nothing offered reads the takedown
  EXPECT_FALSE(Composition::Make(db, unread).has_value());
  Parts twice;
  twice.Put(Station::kCap, cap, kReadsLink);
  twice.Put(Station::kCap, expiry, kReadsLink);
  EXPECT_FALSE(Composition::Make(db, twice).has_value());
  // Nothing offered and nothing needed: the plain lookup, which asks no one here.
  Parts plain;
  EXPECT_TRUE(Composition::Make(db, plain).has_value());
}

}  // namespace
}  // namespace shortener::resolver
