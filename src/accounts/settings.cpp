/*
 * Reads the account settings from the environment, stopping at the first bad value and returning
 * its error.
 */
#include "accounts/settings.h"

namespace shortener::accounts {

std::expected<AccountsSettings, std::string> ParseAccountsSettings(const Environment& env) {
  AccountsSettings s;
  auto on = settings::OnOff(env, "SHORTENER_ACCOUNTS", false);
  if (!on) return std::unexpected(on.error());
  s.enabled = *on;
  auto signup = settings::Choice(env, "SHORTENER_SIGNUP", "off", "open", "off");
  if (!signup) return std::unexpected(signup.error());
  s.signup_open = *signup == "open";
  // Checked only after both values have parsed, so a malformed value is reported before this
  // conflict between them.
  if (s.signup_open && !s.enabled) {
    return std::unexpected(std::string("SHORTENER_SIGNUP: \"open\" needs SHORTENER_ACCOUNTS=on"));
  }
  return s;
}

}  // namespace shortener::accounts
