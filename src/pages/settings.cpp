/*
 * Starts from the struct's defaults and passes each as the fallback for its variable, so an absent
 * one changes nothing; the first bad value ends the parsing.
 */
#include "pages/settings.h"

namespace shortener::pages {

std::expected<LinkPageSettings, std::string> ParseLinkPageSettings(const Environment& env) {
  LinkPageSettings s;
  auto on = settings::OnOff(env, "SHORTENER_LINK_PAGE", s.enabled);
  if (!on) return std::unexpected(on.error());
  s.enabled = *on;
  auto scheme = settings::Choice(env, "SHORTENER_PUBLIC_SCHEME", "http", "https", s.scheme);
  if (!scheme) return std::unexpected(scheme.error());
  s.scheme = std::move(*scheme);
  return s;
}

}  // namespace shortener::pages
