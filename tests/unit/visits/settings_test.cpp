// The settings of visit counting and of the link page: defaults, accepted values, and the one
// line a bad value gives.
#include "visits/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "pages/settings.h"

namespace shortener {
namespace {

using Env = std::map<std::string, std::string>;

// Returns a getenv-style lookup: null for a missing name, but a pointer to an empty string for a
// name set to "". The lambda holds the map by reference and hands out pointers into it, so the map
// must outlive both.
auto Lookup(const Env& env) {
  return [&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
}

TEST(VisitsSettings, DefaultsAndValues) {
  struct Case {
    Env env;
    bool enabled;
    int seconds;
  };
  // An empty value counts as off, just like a missing one. The rows with 1 and 3600 pin both ends
  // of the accepted range, and the last shows that the interval is read even while counting is
  // off.
  const Case cases[] = {
      {{}, false, 5},
      {{{"SHORTENER_VISITS", ""}}, false, 5},
      {{{"SHORTENER_VISITS", "off"}}, false, 5},
      {{{"SHORTENER_VISITS", "on"}}, true, 5},
      {{{"SHORTENER_VISITS", "on"}, {"SHORTENER_VISITS_FLUSH_SECONDS", "1"}}, true, 1},
      {{{"SHORTENER_VISITS_FLUSH_SECONDS", "3600"}}, false, 3600},
  };
  for (const Case& c : cases) {
    auto s = visits::ParseVisitsSettings(Lookup(c.env));
    // The error is streamed only when the check fails, which also ends the test before s is
    // dereferenced.
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->enabled, c.enabled);
    EXPECT_EQ(s->flush_interval.count(), c.seconds);
  }
}

TEST(VisitsSettings, BadValuesNameTheVariable) {
  // Matching is exact, so "ON" is refused. 0 and 3601 sit just outside the range, and "5s" shows
  // that trailing text after a number is an error.
  const std::pair<Env, std::string> cases[] = {
      {{{"SHORTENER_VISITS", "yes"}}, "SHORTENER_VISITS: \"yes\" is neither on nor off"},
      {{{"SHORTENER_VISITS", "ON"}}, "SHORTENER_VISITS: \"ON\" is neither on nor off"},
      {{{"SHORTENER_VISITS_FLUSH_SECONDS", "0"}},
       "SHORTENER_VISITS_FLUSH_SECONDS: \"0\" is not a whole number of seconds from 1 to 3600"},
      {{{"SHORTENER_VISITS_FLUSH_SECONDS", "3601"}},
       "SHORTENER_VISITS_FLUSH_SECONDS: \"3601\" is not a whole number of seconds from 1 to 3600"},
      {{{"SHORTENER_VISITS_FLUSH_SECONDS", "5s"}},
       "SHORTENER_VISITS_FLUSH_SECONDS: \"5s\" is not a whole number of seconds from 1 to 3600"},
  };
  for (const auto& [env, want] : cases) {
    auto s = visits::ParseVisitsSettings(Lookup(env));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), want);
  }
}

TEST(LinkPageSettings, DefaultsValuesAndBadValues) {
  // The temporary empty map lives until the end of this statement, long enough for the parse call
  // that uses the lookup.
  auto none = pages::ParseLinkPageSettings(Lookup({}));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->enabled);
  EXPECT_EQ(none->scheme, "http");
  Env on = {{"SHORTENER_LINK_PAGE", "on"}, {"SHORTENER_PUBLIC_SCHEME", "https"}};
  auto s = pages::ParseLinkPageSettings(Lookup(on));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->enabled);
  EXPECT_EQ(s->scheme, "https");

  // The scheme must be the bare lowercase word, without "://", and a bad one is refused even
  // though these rows leave the page switch unset.
  const std::pair<Env, std::string> bad[] = {
      {{{"SHORTENER_LINK_PAGE", "1"}}, "SHORTENER_LINK_PAGE: \"1\" is neither on nor off"},
      {{{"SHORTENER_PUBLIC_SCHEME", "HTTPS"}},
       "SHORTENER_PUBLIC_SCHEME: \"HTTPS\" is neither http nor https"},
      {{{"SHORTENER_PUBLIC_SCHEME", "https://"}},
       "SHORTENER_PUBLIC_SCHEME: \"https://\" is neither http nor https"},
  };
  for (const auto& [env, want] : bad) {
    auto r = pages::ParseLinkPageSettings(Lookup(env));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), want);
  }
}

}  // namespace
}  // namespace shortener
