/*
 * Reads the abuse defence's settings from the environment into one AbuseSettings.
 * ParseAbuseSettings takes the variables in turn and stops at the first bad one, returning its
 * error instead of partly filled settings. ParseRanges does the splitting for the proxy list.
 */
#include "abuse/settings.h"

#include "text/ascii.h"
#include "text/quote.h"

namespace shortener::abuse {

namespace {

constexpr const char* kLimitVar = "SHORTENER_SHORTEN_LIMIT";
constexpr const char* kProxiesVar = "SHORTENER_TRUSTED_PROXIES";
constexpr const char* kPolicyVar = "SHORTENER_LINK_POLICY";
constexpr const char* kBlocklistVar = "SHORTENER_BLOCKLIST_FILE";
constexpr const char* kTakedownsVar = "SHORTENER_TAKEDOWNS";

}  // namespace

std::expected<std::vector<IpRange>, std::string> ParseRanges(std::string_view text) {
  std::vector<IpRange> out;
  while (true) {
    std::size_t comma = text.find(',');
    // Without a comma the position is npos, and substr then takes all the remaining text as the
    // last item.
    std::string_view item = text::TrimBlanks(text.substr(0, comma));
    if (item.empty()) return std::unexpected(std::string("an empty entry"));
    auto range = ParseRange(item);
    // ParseRange leaves the text out of its error, so the entry is quoted here to show which one
    // is wrong.
    if (!range) return std::unexpected(text::Quote(item) + ": " + range.error());
    out.push_back(*range);
    if (comma == std::string_view::npos) break;
    text = text.substr(comma + 1);
  }
  return out;
}

std::expected<AbuseSettings, std::string> ParseAbuseSettings(const Environment& env) {
  AbuseSettings s;
  auto limit = settings::RateField(env, kLimitVar);
  if (!limit) return std::unexpected(limit.error());
  s.shorten_limit = *limit;
  // An empty value has to skip the parser, which would refuse it as an empty entry; the list of
  // trusted proxies then stays as it was.
  if (std::string_view v = settings::Get(env, kProxiesVar); !v.empty()) {
    auto ranges = ParseRanges(v);
    if (!ranges) return std::unexpected(std::string(kProxiesVar) + ": " + ranges.error());
    s.trusted_proxies = std::move(*ranges);
  }
  auto policy = settings::OnOff(env, kPolicyVar, false, settings::Quoting::kEscaped, "web");
  if (!policy) return std::unexpected(policy.error());
  s.link_policy = *policy;
  s.blocklist_file = std::string(settings::Get(env, kBlocklistVar));
  auto takedowns = settings::OnOff(env, kTakedownsVar, false);
  if (!takedowns) return std::unexpected(takedowns.error());
  s.takedowns = *takedowns;
  return s;
}

}  // namespace shortener::abuse
