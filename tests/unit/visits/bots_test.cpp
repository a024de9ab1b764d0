// The bot list: real User-Agents of crawlers, link-preview fetchers, monitors and headless
// browsers are bots, and so is a request without a User-Agent; browsers, in-app browsers and
// tools people type are not.
#include "visits/bots.h"

#include <gtest/gtest.h>

#include <string>

namespace shortener::visits {
namespace {

struct Case {
  const char* user_agent;
  bool bot;
};

TEST(Bots, KnownFetchersAreBotsAndPeoplesClientsAreNot) {
  const Case cases[] = {
      // Search engines.
      {"Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)", true},
      {"Mozilla/5.0 (compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm)", true},
      {"Mozilla/5.0 (compatible; YandexBot/3.0; +http://yandex.com/bots)", true},
      {"Mozilla/5.0 (compatible; Baiduspider/2.0; +http://www.baidu.com/search/spider.html)", true},
      {"DuckDuckBot/1.1; (+http://duckduckgo.com/duckduckbot.html)", true},
      // Chat and social previews.
      {"Slackbot-LinkExpanding 1.0 (+https://api.slack.com/robots)", true},
      {"Twitterbot/1.0", true},
      {"facebookexternalhit/1.1 (+http://www.facebook.com/externalhit_uatext.php)", true},
      {"Mozilla/5.0 (compatible; Discordbot/2.0; +https://discordapp.com)", true},
      {"TelegramBot (like TwitterBot)", true},
      {"WhatsApp/2.23.20.0 A", true},
      {"LinkedInBot/1.0 (compatible; Mozilla/5.0; Apache-HttpClient +http://www.linkedin.com)",
       true},
      {"Mastodon/4.2.1 (http.rb/5.1.1; +https://mastodon.social/)", true},
      // Monitors.
      {"Mozilla/5.0+(compatible; UptimeRobot/2.0; http://www.uptimerobot.com/)", true},
      {"Pingdom.com_bot_version_1.4_(http://www.pingdom.com/)", true},
      // Browsers driven by programs, and requests that name no client at all.
      {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
       "HeadlessChrome/120.0.6099.71 Safari/537.36",
       true},
      {"Mozilla/5.0 (Unknown; Linux x86_64) AppleWebKit/538.1 (KHTML, like Gecko) "
       "PhantomJS/2.1.1 Safari/538.1",
       true},
      {"", true},
      {" ", true},
      {"\t \t", true},
      // Letter case does not matter.
      {"GOOGLEBOT", true},
      {"some new crawler/1.0", true},
      // People.
      {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/120.0.0.0 Safari/537.36",
       false},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, "
       "like Gecko) Version/17.1 Mobile/15E148 Safari/604.1",
       false},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:121.0) Gecko/20100101 Firefox/121.0", false},
      {"Mozilla/5.0 (Linux; Android 13; CUBOT KingKong Power) AppleWebKit/537.36 (KHTML, like "
       "Gecko) Chrome/119.0 Mobile Safari/537.36",
       false},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, "
       "like Gecko) Mobile/15E148 [FBAN/FBIOS;FBAV/440.0]",
       false},
      {"curl/7.88.1", false},
      {"Wget/1.21.3", false},
      {"python-requests/2.31.0", false},
      {"x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsBot(c.user_agent), c.bot) << c.user_agent;
  }
}

TEST(Bots, EveryMarkerIsLowerCaseAndFoundAnywhere) {
  // The search goes by each marker's first two bytes; one with capitals would match nothing.
  for (std::string_view m : kBotMarkers) {
    EXPECT_GE(m.size(), 2u) << m;
    for (char c : m) EXPECT_FALSE(c >= 'A' && c <= 'Z') << m;
    EXPECT_TRUE(IsBot(std::string("x ") + std::string(m) + " y")) << m;
  }
}

TEST(Bots, AMarkerBeyondTheSearchedLengthIsNotSeen) {
  // The search is bounded; fetchers name themselves early.
  EXPECT_FALSE(IsBot(std::string(600, 'a') + "googlebot"));
  EXPECT_TRUE(IsBot(std::string(400, 'a') + "googlebot"));
}

}  // namespace
}  // namespace shortener::visits
