/*
 * Decides whether a link may be shortened and builds the rules that decision reads. LinkPolicy
 * sets up the rules in its constructor, ListenOn extends them with the addresses and ports of the
 * listeners, and Check then only reads them, so ListenOn has to come before the first concurrent
 * Check. Check hands the rules and the current blocklist to CheckLink, which returns the first
 * broken rule, and turns that into a count and a text.
 */
#include "abuse/policy.h"

#include <algorithm>

#include "abuse/host.h"

namespace shortener::abuse {

namespace {

// ASCII blanks and controls, C1 controls and the other Unicode blanks (White_Space), as UTF-8.
bool HasBlankOrControl(std::string_view link) {
  for (std::size_t i = 0; i < link.size(); ++i) {
    auto c = static_cast<unsigned char>(link[i]);
    if (c <= 0x20 || c == 0x7f) return true;
    // The multi-byte blanks looked for below start with a byte from 0xc2 to 0xe3, so other bytes,
    // continuation bytes included, are passed over early.
    if (c < 0xc2 || c > 0xe3) continue;
    // A byte past the end reads as 0, which matches none of the tests below, so a sequence cut off
    // at the end of the link is not taken for a blank.
    auto b1 = i + 1 < link.size() ? static_cast<unsigned char>(link[i + 1]) : 0;
    auto b2 = i + 2 < link.size() ? static_cast<unsigned char>(link[i + 2]) : 0;
    if (c == 0xc2 && b1 >= 0x80 && b1 <= 0xa0) return true;  // U+0080-U+00A0
    if (c == 0xe1 && b1 == 0x9a && b2 == 0x80) return true;  // U+1680
    if (c == 0xe2 && b1 == 0x80 &&
        ((b2 >= 0x80 && b2 <= 0x8a) || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf)) {
      return true;  // U+2000-U+200A, U+2028, U+2029, U+202F
    }
    if (c == 0xe2 && b1 == 0x81 && b2 == 0x9f) return true;  // U+205F
    if (c == 0xe3 && b1 == 0x80 && b2 == 0x80) return true;  // U+3000
  }
  return false;
}

// The port as a number, with the scheme's default when none is written. The limit of five
// characters keeps n at 99999 or less, so the sum cannot overflow; "00080" gives 80, while "65536"
// gives nullopt.
std::optional<std::uint16_t> PortNumber(const LinkKey& key) {
  if (key.port.empty()) return key.scheme == "https" ? 443 : 80;
  if (key.port.size() > 5) return std::nullopt;
  unsigned n = 0;
  for (char c : key.port) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

bool ToThisService(const PolicyRules& rules, const LinkKey& key) {
  // The public host is compared before the port is looked at, so it matches on any port, even one
  // that PortNumber cannot read.
  if (!rules.public_host.empty() && key.host == rules.public_host) return true;
  if (rules.loopback_ports.empty() && rules.endpoints.empty()) return false;
  auto port = PortNumber(key);
  if (!port) return false;
  if (IsLoopbackHost(key.host) &&
      std::find(rules.loopback_ports.begin(), rules.loopback_ports.end(), *port) !=
          rules.loopback_ports.end()) {
    return true;
  }
  auto ip = ParseIp(key.host);
  if (!ip) return false;
  return std::any_of(rules.endpoints.begin(), rules.endpoints.end(),
                     [&](const auto& e) { return e.address == *ip && e.port == *port; });
}

}  // namespace

bool IsLoopbackHost(std::string_view normalised) {
  // The dot in the suffix matters: "a.localhost" is a loopback host, "mylocalhost" is not.
  if (normalised == "localhost" || normalised.ends_with(".localhost")) return true;
  auto ip = ParseIp(normalised);
  return ip && (ip->IsLoopback() || ip->IsUnspecified());
}

void AddListeners(PolicyRules& rules, std::span<const Listener> listeners,
                  std::span<const IpAddress> local) {
  auto add_port = [&](std::uint16_t port) {
    auto& ports = rules.loopback_ports;
    if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
  };
  for (const Listener& l : listeners) {
    std::optional<IpAddress> address = ParseIp(l.address);
    // An address that is neither empty nor parseable leaves `every` false; such a listener can
    // still add its port below, when its text is a name like "localhost".
    bool every = l.address.empty() || (address && address->IsUnspecified());
    if (every || (address && address->IsLoopback()) || IsLoopbackHost(NormaliseHost(l.address))) {
      add_port(l.port);
    }
    if (every) {
      for (const IpAddress& a : local) {
        if (!a.IsLoopback()) rules.endpoints.push_back({a, l.port});
      }
    } else if (address && !address->IsLoopback()) {
      rules.endpoints.push_back({*address, l.port});
    }
  }
}

std::optional<Refusal> CheckLink(const PolicyRules& rules, const List* list, std::string_view link,
                                 const url::Url& parsed) {
  // The key is made before the web rules because the blocklist needs it too. Without the web
  // policy a link that has no key is accepted, since there is nothing to look up.
  std::optional<LinkKey> key = KeyOfLink(parsed);
  if (rules.web) {
    if (HasBlankOrControl(link)) return Refusal::kBlanks;
    if (parsed.scheme != "http" && parsed.scheme != "https") return Refusal::kScheme;
    if (!key || key->invalid_host) return Refusal::kNoHost;
    if (ToThisService(rules, *key)) return Refusal::kLoop;
  }
  if (list == nullptr || !key) return std::nullopt;
  switch (list->Check(*key)) {
    case List::Verdict::kBlocked:
      return Refusal::kBlocked;
    case List::Verdict::kShortener:
      // Being another shortener is a reason only under the web policy; otherwise the link passes.
      if (rules.web) return Refusal::kShortener;
      break;
    case List::Verdict::kNone:
      break;
  }
  return std::nullopt;
}

LinkPolicy::LinkPolicy(bool web, std::string_view public_host, const Blocklist* blocklist,
                       Stats* stats)
    : blocklist_(blocklist), stats_(stats) {
  rules_.web = web;
  rules_.public_host = NormaliseHost(HostWithoutPort(public_host));
}

void LinkPolicy::ListenOn(std::span<const Listener> listeners) {
  if (!rules_.web) return;  // loops are the web policy's rule only
  std::vector<IpAddress> local = LocalAddresses();
  AddListeners(rules_, listeners, local);
}

std::optional<std::string> LinkPolicy::Check(std::string_view link, const url::Url& parsed) const {
  // Holding the shared pointer keeps this list alive until the check is done, even if the
  // blocklist moves on to a newer one. Without a blocklist it stays null, and CheckLink then
  // applies the web rules alone.
  std::shared_ptr<const List> list;
  if (blocklist_ != nullptr) list = blocklist_->Current();
  auto refusal = CheckLink(rules_, list.get(), link, parsed);
  if (!refusal) return std::nullopt;
  if (stats_ != nullptr) stats_->Count(*refusal);
  return std::string(RefusalText(*refusal));
}

}  // namespace shortener::abuse
