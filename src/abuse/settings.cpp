/*
 * Turns environment variables into AbuseSettings, stopping at the first bad value with a one-line
 * error. LoadAbuseSettings reads the variables through Get, leaves the default where one is unset
 * or empty, and passes the others to ParseRate, ParseRanges or Switch, except the blocklist path,
 * which it stores as it is. The two parsers leave the variable's name out of their errors and the
 * loader adds it, while Switch puts it in itself.
 */
#include "abuse/settings.h"

#include <charconv>

#include "text/quote.h"

namespace shortener::abuse {

namespace {

constexpr const char* kLimitVar = "SHORTENER_SHORTEN_LIMIT";
constexpr const char* kProxiesVar = "SHORTENER_TRUSTED_PROXIES";
constexpr const char* kPolicyVar = "SHORTENER_LINK_POLICY";
constexpr const char* kBlocklistVar = "SHORTENER_BLOCKLIST_FILE";
constexpr const char* kTakedownsVar = "SHORTENER_TAKEDOWNS";

// Beyond this a limit would be no limit; the bound keeps the arithmetic far from overflow.
constexpr std::int64_t kMaxCount = 1'000'000;

// Makes an unset variable look like an empty one. The view borrows the string that env returned,
// so use it before that string can change.
std::string_view Get(const Environment& env, const char* name) {
  const char* v = env(name);
  return v == nullptr ? std::string_view() : std::string_view(v);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::int64_t> Count(std::string_view digits) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // from_chars stops at the first character that is no digit, so the end test refuses "20x". A
  // number too large for 64 bits fails through ec, and "-5" parses but fails the range test below.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  // With the widest values, a burst of 1,000,000 at 1/h, Bucket's tolerance is 999,999 times
  // 3.6e12 ns, about 3.6e18, which still fits in a signed 64-bit number.
  if (n < 1 || n > kMaxCount) return std::nullopt;
  return n;
}

std::string Bad(const char* var, std::string_view value, std::string_view what) {
  return std::string(var) + ": " + text::Quote(value) + ": " + std::string(what);
}

// "on" or "off".
std::expected<bool, std::string> Switch(const char* var, std::string_view v,
                                        std::string_view on_word) {
  if (v == on_word) return true;
  if (v == "off") return false;
  return std::unexpected(std::string(var) + ": " + text::Quote(v) + " is neither " +
                         std::string(on_word) + " nor off");
}

}  // namespace

// "20/min,burst=40" splits at the first comma into "20/min" and "burst=40", giving count 20, per
// 60 s and burst 40. A second comma stays in the options and makes the burst number fail.
std::expected<Rate, std::string> ParseRate(std::string_view text) {
  Rate r;
  std::string_view main = text;
  std::string_view options;
  if (std::size_t comma = text.find(','); comma != std::string_view::npos) {
    main = text.substr(0, comma);
    options = text.substr(comma + 1);
  }
  std::size_t slash = main.find('/');
  if (slash == std::string_view::npos) {
    return std::unexpected(std::string("not COUNT/UNIT[,burst=N], e.g. 20/min"));
  }
  auto count = Count(Trim(main.substr(0, slash)));
  if (!count) {
    return std::unexpected("the count is not a whole number from 1 to " +
                           std::to_string(kMaxCount));
  }
  r.count = *count;
  std::string_view unit = Trim(main.substr(slash + 1));
  if (unit == "s") {
    r.per = std::chrono::seconds(1);
  } else if (unit == "min") {
    r.per = std::chrono::minutes(1);
  } else if (unit == "h") {
    r.per = std::chrono::hours(1);
  } else {
    return std::unexpected(std::string("the unit is not s, min or h"));
  }
  r.burst = r.count;
  if (!options.empty()) {
    options = Trim(options);
    constexpr std::string_view kBurst = "burst=";
    if (!options.starts_with(kBurst)) {
      return std::unexpected(std::string("after the comma only burst=N may follow"));
    }
    auto burst = Count(Trim(options.substr(kBurst.size())));
    if (!burst) {
      return std::unexpected("the burst is not a whole number from 1 to " +
                             std::to_string(kMaxCount));
    }
    r.burst = *burst;
  }
  return r;
}

std::expected<std::vector<IpRange>, std::string> ParseRanges(std::string_view text) {
  std::vector<IpRange> out;
  while (true) {
    std::size_t comma = text.find(',');
    // Without a comma, substr takes the whole rest as the last entry. A trailing comma leads to
    // one more round with an empty entry, which is an error, as is an empty text.
    std::string_view item = Trim(text.substr(0, comma));
    if (item.empty()) return std::unexpected(std::string("an empty entry"));
    auto range = ParseRange(item);
    if (!range) return std::unexpected(text::Quote(item) + ": " + range.error());
    out.push_back(*range);
    if (comma == std::string_view::npos) break;
    text = text.substr(comma + 1);
  }
  return out;
}

std::expected<AbuseSettings, std::string> LoadAbuseSettings(const Environment& env) {
  AbuseSettings s;
  // "off" is handled here because ParseRate would refuse it for having no slash.
  if (std::string_view v = Get(env, kLimitVar); !v.empty() && v != "off") {
    auto rate = ParseRate(v);
    if (!rate) return std::unexpected(Bad(kLimitVar, v, rate.error()));
    s.shorten_limit = *rate;
  }
  if (std::string_view v = Get(env, kProxiesVar); !v.empty()) {
    auto ranges = ParseRanges(v);
    if (!ranges) return std::unexpected(std::string(kProxiesVar) + ": " + ranges.error());
    s.trusted_proxies = std::move(*ranges);
  }
  if (std::string_view v = Get(env, kPolicyVar); !v.empty()) {
    auto on = Switch(kPolicyVar, v, "web");
    if (!on) return std::unexpected(on.error());
    s.link_policy = *on;
  }
  // The file is not opened here, so a wrong path gives no error from this function.
  s.blocklist_file = std::string(Get(env, kBlocklistVar));
  if (std::string_view v = Get(env, kTakedownsVar); !v.empty()) {
    auto on = Switch(kTakedownsVar, v, "on");
    if (!on) return std::unexpected(on.error());
    s.takedowns = *on;
  }
  return s;
}

}  // namespace shortener::abuse
