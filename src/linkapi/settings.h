// The optional setting of the link-management API, parsed at start-up with the others
// (service_settings.h):
//
//   SHORTENER_API   "on": the JSON API under /api/v1/ with API keys, aliases, expiry and visit
//                   caps (needs migration 0003_link_api); "off" or absent: none of it, and the
//                   service asks the database exactly what it asks without it
//
// The short links it answers with take their scheme from SHORTENER_PUBLIC_SCHEME (the link
// page's setting, pages/settings.h; PublicBase). An empty variable counts as absent. A bad
// value gives one line naming the variable, e.g. `SHORTENER_API: "yes" is neither on nor off`.
#pragma once

#include <expected>
#include <string>

#include "config/fields.h"

namespace shortener::linkapi {

struct LinkApiSettings {
  bool enabled = false;
};

std::expected<LinkApiSettings, std::string> ParseLinkApiSettings(const Environment& env);

}  // namespace shortener::linkapi
