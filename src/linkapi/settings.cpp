/*
 * Turns one environment switch into the API's settings, with the struct's own default as fallback
 * and a bad value's message passed up unchanged.
 */
#include "linkapi/settings.h"

namespace shortener::linkapi {

std::expected<LinkApiSettings, std::string> ParseLinkApiSettings(const Environment& env) {
  LinkApiSettings s;
  auto on = settings::OnOff(env, "SHORTENER_API", s.enabled);
  if (!on) return std::unexpected(on.error());
  s.enabled = *on;
  return s;
}

}  // namespace shortener::linkapi
