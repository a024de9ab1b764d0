// The abuse defence's optional settings, each off when absent (an empty variable counts as
// absent):
//
//   SHORTENER_SHORTEN_LIMIT     per-client limit on creating links: COUNT/UNIT with UNIT s, min
//                               or h, and optionally ",burst=N" (the bucket size; COUNT by
//                               default): "20/min", "20/min,burst=40"; "off" for none
//   SHORTENER_TRUSTED_PROXIES   addresses and CIDR ranges, comma-separated, of proxies whose
//                               X-Forwarded-For names the client ("10.0.0.0/8, ::1")
//   SHORTENER_LINK_POLICY       "web": only http and https links with a host, not to this
//                               service or another link shortener; "off" for none
//   SHORTENER_BLOCKLIST_FILE    the blocklist (abuse/blocklist.h), re-read when it changes
//   SHORTENER_TAKEDOWNS         "on": short links can be taken down (migration 0002); "off"
//
// A bad value gives one line naming the variable and what is wrong with it, e.g.
// `SHORTENER_SHORTEN_LIMIT: "20/day": the unit is not s, min or h`.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "abuse/net_address.h"
#include "abuse/rate_limit.h"
#include "config/fields.h"

namespace shortener::abuse {

struct AbuseSettings {
  std::optional<Rate> shorten_limit;
  std::vector<IpRange> trusted_proxies;
  bool link_policy = false;
  std::string blocklist_file;  // empty: none
  bool takedowns = false;

  // Whether any capability is on (the proxies alone change nothing).
  bool Any() const {
    return shorten_limit.has_value() || link_policy || !blocklist_file.empty() || takedowns;
  }
};

std::expected<AbuseSettings, std::string> ParseAbuseSettings(const Environment& env);

// The list of SHORTENER_TRUSTED_PROXIES on its own; the error is the part after "VARIABLE: ".
std::expected<std::vector<IpRange>, std::string> ParseRanges(std::string_view text);

}  // namespace shortener::abuse
