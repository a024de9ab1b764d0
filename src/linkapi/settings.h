// The optional setting of the link-management API, read from the environment at start-up:
//
//   SHORTENER_API   "on": the JSON API under /api/v1/ with API keys, aliases, expiry and visit
//                   caps (needs migration 0003_link_api); "off" or absent: none of it, and the
//                   service asks the database exactly what it asks without it
//
// The short links it answers with take their scheme from SHORTENER_PUBLIC_SCHEME (the link
// page's setting, pages/link_page.h). An empty variable counts as absent. A bad value gives one
// line naming the variable, e.g. `SHORTENER_API: "yes" is neither on nor off`.
#pragma once

#include <expected>
#include <functional>
#include <string>

namespace shortener::linkapi {

struct LinkApiSettings {
  bool enabled = false;
  std::string scheme = "http";
};

// Looks a variable up; nullptr when it is not set (std::getenv's contract).
using Environment = std::function<const char*(const char* name)>;

std::expected<LinkApiSettings, std::string> LoadLinkApiSettings(const Environment& env);

}  // namespace shortener::linkapi
