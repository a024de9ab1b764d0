// The settings of the link page, parsed at start-up with the others (service_settings.h):
//
//   SHORTENER_LINK_PAGE=on        "/{token}+", a page about one short link (sites/link.html,
//                                 loaded at start-up only then), and its QR code as
//                                 "/{token}.svg" and "/{token}.png"
//   SHORTENER_PUBLIC_SCHEME       "http" (default) or "https": the scheme that short links get
//                                 on that page, in the QR codes and in the link-management
//                                 API's answers (the public host has none); PublicBase::scheme
//
// A bad value gives one line naming the variable, e.g. `SHORTENER_PUBLIC_SCHEME: "ftp" is
// neither http nor https`. An empty variable counts as absent.
#pragma once

#include <expected>
#include <string>

#include "config/fields.h"

namespace shortener::pages {

struct LinkPageSettings {
  bool enabled = false;
  std::string scheme = "http";
};

std::expected<LinkPageSettings, std::string> ParseLinkPageSettings(const Environment& env);

}  // namespace shortener::pages
