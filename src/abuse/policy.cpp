/*
 * Decides whether a parsed link may be shortened. LinkPolicy::Check takes the current blocklist
 * and hands it, with the fixed rules, to CheckLink; a refusal is then counted in Stats and
 * returned as text, and nullopt means the link passes. CheckLink keeps no state of its own.
 */
#include "abuse/policy.h"

#include "abuse/host.h"

namespace shortener::abuse {

namespace {

// ASCII blanks and controls, C1 controls and the other Unicode blanks (White_Space), as UTF-8.
bool HasBlankOrControl(std::string_view link) {
  for (std::size_t i = 0; i < link.size(); ++i) {
    auto c = static_cast<unsigned char>(link[i]);
    if (c <= 0x20 || c == 0x7f) return true;
    // The blanks tested below start with bytes C2 to E3. Continuation bytes, 80 to BF, lie under
    // that range, so they are skipped and not taken for lead bytes.
    if (c < 0xc2 || c > 0xe3) continue;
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

}  // namespace

std::optional<Refusal> CheckLink(const PolicyRules& rules, const List* list, std::string_view link,
                                 const url::Url& parsed) {
  std::optional<LinkKey> key = KeyOfLink(parsed);
  if (rules.web) {
    if (HasBlankOrControl(link)) return Refusal::kBlanks;
    if (parsed.scheme != "http" && parsed.scheme != "https") return Refusal::kScheme;
    if (!key) return Refusal::kNoHost;
    // The test for a missing key must come first, as key is dereferenced here. An empty
    // public_host turns the loop rule off.
    if (!rules.public_host.empty() && key->host == rules.public_host) return Refusal::kLoop;
  }
  if (list == nullptr || !key) return std::nullopt;
  switch (list->Check(*key)) {
    case List::Verdict::kBlocked:
      return Refusal::kBlocked;
    case List::Verdict::kShortener:
      // Without the web rules a listed shortener is accepted, while kBlocked refuses either way.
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

std::optional<std::string> LinkPolicy::Check(std::string_view link, const url::Url& parsed) const {
  std::shared_ptr<const List> list;
  // The shared pointer keeps this list alive until the check ends, even if the blocklist is
  // replaced meanwhile.
  if (blocklist_ != nullptr) list = blocklist_->Current();
  auto refusal = CheckLink(rules_, list.get(), link, parsed);
  if (!refusal) return std::nullopt;
  if (stats_ != nullptr) stats_->Count(*refusal);
  return std::string(RefusalText(*refusal));
}

}  // namespace shortener::abuse
