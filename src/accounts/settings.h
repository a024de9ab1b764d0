// The optional settings of accounts, teams and the dashboard, parsed at start-up with the
// others (service_settings.h):
//
//   SHORTENER_ACCOUNTS   "on": people log in at /login and manage their team's links on
//                        /dashboard (needs schema migration 0004_accounts); "off" or absent:
//                        none of it, and the service asks the database nothing more
//   SHORTENER_SIGNUP     "off" (default): only the operator (scripts/users) and team admins
//                        bring people in; "open": anyone may make an account at /signup,
//                        limited per client
//
// An empty variable counts as absent. A bad value gives one line naming the variable, e.g.
// `SHORTENER_SIGNUP: "yes" is neither off nor open`. SHORTENER_SIGNUP without accounts on is
// refused, since it would do nothing.
#pragma once

#include <expected>
#include <string>

#include "config/fields.h"

namespace shortener::accounts {

struct AccountsSettings {
  bool enabled = false;
  bool signup_open = false;
};

std::expected<AccountsSettings, std::string> ParseAccountsSettings(const Environment& env);

}  // namespace shortener::accounts
