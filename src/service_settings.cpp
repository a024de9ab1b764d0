/*
 * Builds the Settings value by running each module's parser in turn through one shared helper,
 * which either stores the parsed part or passes the parser's error line up.
 */
#include "service_settings.h"

namespace shortener {

namespace {

// Parses one part into `part`; false, with `error` set, on a bad value.
template <typename Part, typename Parse>
bool ParsePart(const Environment& env, Parse parse, Part& part, std::string& error) {
  auto parsed = parse(env);
  if (!parsed) {
    error = std::move(parsed.error());
    return false;
  }
  part = std::move(*parsed);
  return true;
}

}  // namespace

std::expected<Settings, std::string> LoadSettings(const Environment& env) {
  Settings s;
  std::string error;
  // The && chain stops at the first failure, so `error` holds that parser's line and the later
  // parsers do not run.
  bool ok = ParsePart(env, ParseCoreSettings, s.core, error) &&
            ParsePart(env, operations::ParseOperationsSettings, s.operations, error) &&
            ParsePart(env, visits::ParseVisitsSettings, s.visits, error) &&
            ParsePart(env, cache::ParseCacheSettings, s.cache, error) &&
            ParsePart(env, pages::ParseLinkPageSettings, s.link_page, error) &&
            ParsePart(env, abuse::ParseAbuseSettings, s.abuse, error) &&
            ParsePart(env, linkapi::ParseLinkApiSettings, s.link_api, error) &&
            ParsePart(env, accounts::ParseAccountsSettings, s.accounts, error);
  if (!ok) return std::unexpected(std::move(error));
  // Has to follow the chain: storing the parsed core part replaces all of `core`, and link_page is
  // parsed four steps later.
  s.core.public_base.scheme = s.link_page.scheme;
  return s;
}

}  // namespace shortener
