// Which requests come from machines that fetch a link on someone else's behalf: search
// engines, chat and social-network link previews, uptime monitors. Their visits are counted
// apart from people's (bot_visits). Used by the redirect handler when visits are counted.
//
// The list below is the one place that decides; README's "Visits, link page and cache" points
// here. A marker matches anywhere in the User-Agent, ignoring ASCII letter case. Tools people
// run by hand (curl, wget, HTTP libraries) are not on it, nor is a missing User-Agent: such a
// request is as likely a person's as a machine's.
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
    // Whatever else calls itself a crawler or spider.
    "crawler",
    "spider",
};

// Whether `user_agent` contains one of kBotMarkers, ignoring ASCII letter case.
bool IsBot(std::string_view user_agent);

}  // namespace shortener::visits
