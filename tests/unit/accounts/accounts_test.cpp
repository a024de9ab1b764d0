// The parts of accounts that need no database: the settings, the secrets and password rules,
// the buckets of failed logins, the cookies and the Origin check, and the hashing pool's bound.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <set>

#include "accounts/hash_pool.h"
#include "accounts/limiter.h"
#include "accounts/secrets.h"
#include "accounts/settings.h"
#include "accounts/web.h"

namespace {

using namespace shortener::accounts;
using ::testing::HasSubstr;

// The map is moved into shared storage that the returned lambda holds, so the pointers it hands
// out stay valid for as long as some copy of the lambda lives. A name missing from the map gives
// null, which keeps "not set" apart from "set to an empty text".
shortener::Environment Env(std::map<std::string, std::string> vars) {
  auto held = std::make_shared<std::map<std::string, std::string>>(std::move(vars));
  return [held](const char* name) -> const char* {
    auto it = held->find(name);
    return it == held->end() ? nullptr : it->second.c_str();
  };
}

// In the rows that fail, enabled and open are only fillers and the whole error text is compared
// instead. An empty SHORTENER_ACCOUNTS counts as off, like an unset one, while "On" is an error
// because the values are matched by case.
TEST(AccountsSettings, ParseEveryValue) {
  struct Case {
    std::map<std::string, std::string> env;
    bool ok, enabled, open;
    std::string error;
  } cases[] = {
      {{}, true, false, false, ""},
      {{{"SHORTENER_ACCOUNTS", ""}}, true, false, false, ""},
      {{{"SHORTENER_ACCOUNTS", "on"}}, true, true, false, ""},
      {{{"SHORTENER_ACCOUNTS", "on"}, {"SHORTENER_SIGNUP", "off"}}, true, true, false, ""},
      {{{"SHORTENER_ACCOUNTS", "on"}, {"SHORTENER_SIGNUP", "open"}}, true, true, true, ""},
      {{{"SHORTENER_ACCOUNTS", "On"}},
       false,
       false,
       false,
       "SHORTENER_ACCOUNTS: \"On\" is neither on nor off"},
      {{{"SHORTENER_ACCOUNTS", "on"}, {"SHORTENER_SIGNUP", "yes"}},
       false,
       false,
       false,
       "SHORTENER_SIGNUP: \"yes\" is neither off nor open"},
      {{{"SHORTENER_SIGNUP", "open"}},
       false,
       false,
       false,
       "SHORTENER_SIGNUP: \"open\" needs SHORTENER_ACCOUNTS=on"},
  };
  for (const Case& c : cases) {
    auto s = ParseAccountsSettings(Env(c.env));
    // This must be an ASSERT: it leaves the test on a mismatch, so the lines below never read a
    // value or an error that the result does not hold.
    ASSERT_EQ(s.has_value(), c.ok) << c.error;
    if (c.ok) {
      EXPECT_EQ(s->enabled, c.enabled);
      EXPECT_EQ(s->signup_open, c.open);
    } else {
      EXPECT_EQ(s.error(), c.error);
    }
  }
}

TEST(AccountsSecrets, SecretsAreFreshAndOfOneShape) {
  ASSERT_TRUE(InitSecrets());
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string s = NewSecret();
    EXPECT_TRUE(IsSecretText(s)) << s;
    EXPECT_TRUE(seen.insert(s).second);
  }
  // Lengths 42 and 44 lie on either side of 43. The last two samples are 43 characters long, so
  // what they try is the closing "=" or "/", not the length.
  for (std::string bad : {std::string(), std::string(42, 'A'), std::string(44, 'A'),
                          std::string(42, 'A') + "=", std::string(42, 'A') + "/"}) {
    EXPECT_FALSE(IsSecretText(bad)) << bad;
  }
  EXPECT_TRUE(SameBytes("abc", "abc"));
  EXPECT_FALSE(SameBytes("abc", "abd"));
  EXPECT_FALSE(SameBytes("abc", "abcd"));
  EXPECT_FALSE(SameBytes("", "a"));
}

// Nine "é" take 18 bytes, so a minimum of ten counted in bytes would let them through. The
// accepted lengths are 10 to 1024, both ends included. PasswordProblem gives a value when
// something is wrong, hence the negation.
TEST(AccountsSecrets, PasswordRulesCountCharactersNotBytes) {
  struct Case {
    std::string password;
    bool ok;
  } cases[] = {
      {"", false},          {"123456789", false},           {"1234567890", true},
      {"ééééééééé", false},  // 9 characters, 18 bytes
      {"éééééééééé", true}, {std::string(1024, 'a'), true}, {std::string(1025, 'a'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(!PasswordProblem(c.password), c.ok) << c.password;
}

TEST(AccountsSecrets, PasswordsAreArgon2idAndCheckedExactly) {
  ASSERT_TRUE(InitSecrets());
  auto hash = HashPassword("correct horse battery");
  ASSERT_TRUE(hash);
  EXPECT_TRUE(hash->starts_with("$argon2id$")) << *hash;
  auto again = HashPassword("correct horse battery");
  ASSERT_TRUE(again);
  EXPECT_NE(*hash, *again);  // salted
  EXPECT_TRUE(VerifyPassword(*hash, "correct horse battery"));
  EXPECT_TRUE(VerifyPassword(*again, "correct horse battery"));
  // Each wrong password is a near miss, one character short, one blank longer or in another case,
  // so any trimming, cutting or case folding before the check would show here.
  for (std::string wrong :
       {"correct horse batter", "correct horse battery ", "", "Correct horse battery"}) {
    EXPECT_FALSE(VerifyPassword(*hash, wrong)) << wrong;
  }
  // Anything that is not an Argon2id string never matches.
  EXPECT_FALSE(VerifyPassword("", ""));
  EXPECT_FALSE(VerifyPassword("correct horse battery", "correct horse battery"));
  std::string argon2i = *hash;
  // "$argon2id$" is ten characters long, so only the variant's name changes and the salt and
  // digest after it stay as they were.
  argon2i.replace(0, 10, "$argon2i$");
  EXPECT_FALSE(VerifyPassword(argon2i, "correct horse battery"));
}

// Empty only looks, while Take uses up a token; both give the seconds to wait, or nothing when a
// token is there. The times are passed in, so nothing sleeps. A refused Take must not lengthen the
// wait: the one at t0 reports 10, and a token is still there at t0 + 10 s.
TEST(AccountsLimiter, ABucketEmptiesAfterItsBurstAndRefillsByTheClock) {
  Limiter l(3, std::chrono::seconds(10));
  const auto t0 = Limiter::Clock::time_point(std::chrono::hours(1000));
  EXPECT_FALSE(l.Empty("k", t0));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(l.Take("k", t0)) << i;
  ASSERT_TRUE(l.Empty("k", t0));
  EXPECT_EQ(*l.Empty("k", t0), 10);
  EXPECT_EQ(*l.Take("k", t0), 10);
  EXPECT_FALSE(l.Take("other", t0));  // keys are apart
  // After 9001 ms, 999 ms of the ten seconds remain, and the wait is rounded up to 1 rather than
  // down to 0.
  EXPECT_EQ(*l.Empty("k", t0 + std::chrono::milliseconds(9001)), 1);
  EXPECT_FALSE(l.Empty("k", t0 + std::chrono::seconds(10)));
  EXPECT_FALSE(l.Take("k", t0 + std::chrono::seconds(10)));
  EXPECT_TRUE(l.Take("k", t0 + std::chrono::seconds(10)));
}

// All the keys come at one instant with a burst of one, so no bucket has refilled when the table
// runs out of room. The bound has to hold even when no entry is idle.
TEST(AccountsLimiter, TheTableStaysBounded) {
  Limiter l(1, std::chrono::seconds(60));
  const auto t0 = Limiter::Clock::time_point(std::chrono::hours(1000));
  for (std::size_t i = 0; i < Limiter::kMaxKeys + 10; ++i) l.Take(std::to_string(i), t0);
  EXPECT_LE(l.size(), Limiter::kMaxKeys);
}

// A bare IPv6 address also ends in a colon and digits, which must not be cut off as a port.
// Brackets go too, so both spellings give one key.
TEST(AccountsLimiter, ClientKeyDropsThePort) {
  EXPECT_EQ(ClientKey("203.0.113.5:4242"), "203.0.113.5");
  EXPECT_EQ(ClientKey("[2001:db8::1]:4242"), "2001:db8::1");
  EXPECT_EQ(ClientKey("2001:db8::1"), "2001:db8::1");
  EXPECT_EQ(ClientKey(""), "");
}

// The fields are a list of pairs and not a map because some cases need the same header name twice.
http::Request WithHeaders(std::vector<std::pair<std::string, std::string>> fields) {
  http::Request r;
  for (const auto& [k, v] : fields) r.headers.Add(k, v);
  return r;
}

// Occurrences are counted across all Cookie fields together. A name given twice yields nothing
// instead of the first or last value, and the name must match whole, so "xshortener_session" does
// not count.
TEST(AccountsWeb, CookieValueIsTakenOnlyWhenGivenOnce) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> value;
  } cases[] = {
      {{}, std::nullopt},
      {{{"Cookie", "a=1"}}, std::nullopt},
      {{{"Cookie", "shortener_session=abc"}}, "abc"},
      {{{"Cookie", "a=1; shortener_session=abc; b=2"}}, "abc"},
      {{{"Cookie", "xshortener_session=abc"}}, std::nullopt},
      {{{"Cookie", "shortener_session=abc; shortener_session=def"}}, std::nullopt},
      {{{"Cookie", "shortener_session=abc"}, {"Cookie", "shortener_session=def"}}, std::nullopt},
      {{{"Cookie", "a=1"}, {"Cookie", "shortener_session=def"}}, "def"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CookieValue(WithHeaders(c.headers), "shortener_session"), c.value);
  }
}

TEST(AccountsWeb, OnlyThisSitesOriginPasses) {
  shortener::PublicBase base{"sho.rt", "https"};
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool same;
  } cases[] = {
      {{}, true},
      {{{"Origin", "https://sho.rt"}}, true},
      {{{"Origin", "https://SHO.RT"}}, true},
      {{{"Origin", "http://sho.rt"}}, false},
      {{{"Origin", "https://sho.rt.evil.example"}}, false},
      {{{"Origin", "https://evil.example"}}, false},
      {{{"Origin", "null"}}, false},
      {{{"Origin", ""}}, false},
      {{{"Origin", "https://sho.rt"}, {"Origin", "https://sho.rt"}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameOrigin(WithHeaders(c.headers), base), c.same)
        << (c.headers.empty() ? "none" : c.headers[0].second);
  }
}

// Browsers accept a "__Host-" cookie only with Secure, Path=/ and no Domain, so the prefix and the
// Secure attribute must come and go together.
TEST(AccountsWeb, CookieNamesAndAttributesFollowTheScheme) {
  Cookies plain(false), secure(true);
  EXPECT_EQ(plain.Session("v"), "shortener_session=v; Path=/; HttpOnly; SameSite=Lax");
  EXPECT_EQ(secure.Session("v"),
            "__Host-shortener_session=v; Path=/; HttpOnly; Secure; SameSite=Lax");
  EXPECT_THAT(secure.Form("v"), HasSubstr("__Host-shortener_form=v; Path=/; HttpOnly; Secure"));
  EXPECT_THAT(plain.Form("v"), HasSubstr("SameSite=Strict"));
  EXPECT_THAT(plain.Clear(plain.session_name()), HasSubstr("Max-Age=0"));
}

TEST(AccountsHashPool, AFullQueueRefusesAtOnce) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  std::vector<int> ran;
  std::mutex mu;
  {
    // One thread and one waiting place. The jobs capture the variables above by reference, so
    // those are declared outside this block and outlive the pool.
    HashPool pool(1, 1, 0);
    // The one thread is held by the first job; the second waits in the queue; the third finds
    // the queue full and is refused on the spot.
    ASSERT_TRUE(pool.Offer([&](bool run) {
      started.set_value();
      released.wait();
      std::lock_guard lock(mu);
      ran.push_back(run ? 1 : -1);
    }));
    // Without this wait the first job might still fill the queue's only place, and the second
    // Offer would be refused.
    started.get_future().wait();
    ASSERT_TRUE(pool.Offer([&](bool run) {
      std::lock_guard lock(mu);
      ran.push_back(run ? 2 : -2);
    }));
    // It starts as true, so finding false afterwards proves that the refused job was called, with
    // false, before the check.
    bool refused_ran = true;
    EXPECT_FALSE(pool.Offer([&](bool run) { refused_ran = run; }));
    EXPECT_FALSE(refused_ran);
    EXPECT_EQ(pool.refused(), 1u);
    // The first job blocks until this is set, so it has to come before the pool is destroyed at
    // the end of the block.
    release.set_value();
  }
  // The running job ended; the one still waiting when the pool went was told it would not run
  // (or ran, if the thread took it first).
  ASSERT_EQ(ran.size(), 2u);
  // The sign tells whether a job ran, the size which job it was. Sorting by size makes the checks
  // independent of the order in which the two reported.
  std::sort(ran.begin(), ran.end(), [](int a, int b) { return std::abs(a) < std::abs(b); });
  EXPECT_EQ(ran[0], 1);
  EXPECT_EQ(std::abs(ran[1]), 2);
}

}  // namespace
