// Where short links live: the scheme and host every short link is written with. One value,
// made at start-up from SHORTENER_PUBLIC_HOST and SHORTENER_PUBLIC_SCHEME, read by every part
// that writes a short link; the one place a link's domain will later be chosen.
#pragma once

#include <string>
#include <string_view>

namespace shortener {

struct PublicBase {
  std::string host;  // "sho.rt", "localhost:5252"; as configured, without a scheme
  std::string scheme = "http";

  // The short link as users read it: "sho.rt/AbCd".
  std::string ShortLinkText(std::string_view token) const;
  // The short link with its scheme: "http://sho.rt/AbCd".
  std::string ShortUrl(std::string_view token) const;
};

}  // namespace shortener
