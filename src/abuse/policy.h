// The extra acceptance rules the abuse defence adds to shortening, checked by store::Accept
// after the parser has accepted a link and before the database is asked:
//
// With SHORTENER_LINK_POLICY=web, only links for the web: no raw blanks or control characters
// (ASCII ones, C1 controls and the other Unicode blanks, as UTF-8), the scheme http or https, a
// host (one that ends in a number must be an IPv4 address), not this service (a short link to
// a short link is a loop), and not a host the blocklist lists as another link shortener.
// With SHORTENER_BLOCKLIST_FILE, links the blocklist covers (abuse/blocklist.h).
//
// This service is its public host, in any spelling and on any port; and, on a port it listens
// on (its own, the operator listener's), a loopback host (localhost, *.localhost, 127.0.0.0/8,
// ::1, and 0.0.0.0 and ::, which reach this machine too) or an address it listens on (with a
// listener on every address: each address the machine had at start-up). A loopback host on
// another port is some other program of whoever opens the link, not this service, and passes.
//
// The first rule a link breaks is its reason (abuse/stats.h, in the order of the list there),
// counted in Stats. Thread-safe: the policy is immutable, the list is read through the
// blocklist's atomic pointer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "abuse/blocklist.h"
#include "abuse/net_address.h"
#include "abuse/stats.h"
#include "store/create.h"
#include "url/url.h"

namespace shortener::abuse {

struct PolicyRules {
  bool web = false;         // SHORTENER_LINK_POLICY=web
  std::string public_host;  // normalised, without port
  // The ports on which a loopback host reaches this service.
  std::vector<std::uint16_t> loopback_ports = {};
  // Other addresses of this service, each with the port it listens on there.
  struct Endpoint {
    IpAddress address;
    std::uint16_t port = 0;
  };
  std::vector<Endpoint> endpoints = {};
};

// One listener of this service: its address as text ("" or an unspecified address for every
// address of the machine, "127.0.0.1", "2001:db8::1") and its port.
struct Listener {
  std::string address;
  std::uint16_t port = 0;
};

// Adds what `listeners` make this service to `rules`; `local` holds the machine's addresses,
// which a listener on every address listens on.
void AddListeners(PolicyRules& rules, std::span<const Listener> listeners,
                  std::span<const IpAddress> local);

// Whether a normalised host is a loopback host (see above).
bool IsLoopbackHost(std::string_view normalised);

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

  // Where the service listens, with the machine's addresses as they are now; before serving
  // starts (the rules are read without a lock afterwards).
  void ListenOn(std::span<const Listener> listeners);

 private:
  PolicyRules rules_;
  const Blocklist* blocklist_;
  Stats* stats_;
};

}  // namespace shortener::abuse
