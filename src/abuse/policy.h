// The extra acceptance rules the abuse defence adds to shortening, checked by store::Shorten
// after the parser has accepted a link and before the database is asked:
//
// With SHORTENER_LINK_POLICY=web, only links for the web: no raw blanks or control characters
// (ASCII ones, C1 controls and the other Unicode blanks, as UTF-8), the scheme http or https, a
// host, not this service's own public host (in any letter case, with or without a port: a short
// link to a short link is a loop), and not a host the blocklist lists as another link shortener.
// With SHORTENER_BLOCKLIST_FILE, links the blocklist covers (abuse/blocklist.h).
//
// The first rule a link breaks is its reason (abuse/stats.h, in the order of the list there),
// counted in Stats. Thread-safe: the policy is immutable, the list is read through the
// blocklist's atomic pointer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "abuse/blocklist.h"
#include "abuse/stats.h"
#include "store/shorten.h"
#include "url/url.h"

namespace shortener::abuse {

struct PolicyRules {
  bool web = false;         // SHORTENER_LINK_POLICY=web
  std::string public_host;  // normalised, without port
};

// The rules on their own, for one link: the reason it is refused, or nullopt. `list` may be
// null (no blocklist).
std::optional<Refusal> CheckLink(const PolicyRules& rules, const List* list, std::string_view link,
                                 const url::Url& parsed);

class LinkPolicy final : public store::LinkPolicy {
 public:
  // `public_host` as configured ("sho.rt", "localhost:5252"); `blocklist` and `stats` may be
  // null and must outlive the policy.
  LinkPolicy(bool web, std::string_view public_host, const Blocklist* blocklist, Stats* stats);

  std::optional<std::string> Check(std::string_view link, const url::Url& parsed) const override;

 private:
  PolicyRules rules_;
  const Blocklist* blocklist_;
  Stats* stats_;
};

}  // namespace shortener::abuse
