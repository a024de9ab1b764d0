// Which requests come from machines that fetch a link on someone else's behalf: search
// engines, chat and social-network link previews, uptime monitors, and browsers driven by
// programs (headless Chrome, PhantomJS). Their visits are counted apart from people's
// (bot_visits). Used by the redirect handler when visits are counted.
//
// The list below is the one place that decides; README's "Visits, link page and cache" points
// here. A marker matches anywhere in the User-Agent, ignoring ASCII letter case. A request
// without a User-Agent, or with one that is empty or only blanks, is a bot too: every browser
// sends one, so such a request comes from a script. Tools people run by hand (curl, wget, HTTP
// libraries) are not on the list: they name themselves, and a person may well be typing them.
#pragma once

#include <string_view>

namespace shortener::visits {

// Lower case, at least two bytes; each a distinctive part of the fetcher's User-Agent.
inline constexpr std::string_view kBotMarkers[] = {
    // Search engines and other crawlers.
    "googlebot",
    "google-inspectiontool",
    "googleother",
    "adsbot-google",
    "mediapartners-google",
    "feedfetcher-google",
    "storebot-google",
    "bingbot",
    "bingpreview",
    "msnbot",
    "adidxbot",
    "duckduckbot",
    "duckassistbot",
    "baiduspider",
    "yandexbot",
    "yandex.com/bots",
    "applebot",
    "petalbot",
    "sogou",
    "seznambot",
    "yeti/",
    "exabot",
    "qwantify",
    "ahrefsbot",
    "semrushbot",
    "mj12bot",
    "dotbot",
    "bytespider",
    "gptbot",
    "chatgpt-user",
    "oai-searchbot",
    "claudebot",
    "perplexitybot",
    "ccbot",
    "amazonbot",
    "archive.org_bot",
    "ia_archiver",
    // Chat and social-network link previews.
    "slackbot",
    "slack-imgproxy",
    "twitterbot",
    "facebookexternalhit",
    "facebookcatalog",
    "meta-externalagent",
    "discordbot",
    "telegrambot",
    "whatsapp",
    "linkedinbot",
    "skypeuripreview",
    "microsoftpreview",
    "pinterestbot",
    "redditbot",
    "embedly",
    "iframely",
    "mastodon/",
    "cardyb",
    "vkshare",
    "bitlybot",
    // Uptime and performance monitors.
    "uptimerobot",
    "pingdom",
    "statuscake",
    "site24x7",
    "newrelicpinger",
    "datadogsynthetics",
    "betteruptime",
    "uptime-kuma",
    "checkly",
    "gtmetrix",
    // Browsers driven by programs (automation, screenshots, scrapers).
    "headlesschrome",
    "phantomjs",
    // Whatever else calls itself a crawler or spider.
    "crawler",
    "spider",
};

// Whether `user_agent` contains one of kBotMarkers, ignoring ASCII letter case, or holds nothing
// but blanks (an absent User-Agent reads as empty).
bool IsBot(std::string_view user_agent);

}  // namespace shortener::visits
