// Every setting of the service: one value with a part per module, parsed from the environment
// once, at start-up, before anything is made. Each part is parsed by its module's own function
// (written with the shared field parsers of config/fields.h); nothing else reads the
// environment.
//
// The parts are parsed in this order and the first bad value stops start-up with its one line:
// the service's own settings, then those of the operations features, visits, the redirect
// cache, the link page, the abuse defence, the link-management API and accounts.
#pragma once

#include <expected>
#include <string>

#include "abuse/settings.h"
#include "accounts/settings.h"
#include "cache/settings.h"
#include "config/fields.h"
#include "core/settings.h"
#include "linkapi/settings.h"
#include "operations/settings.h"
#include "pages/settings.h"
#include "visits/settings.h"

namespace shortener {

struct Settings {
  CoreSettings core;  // core.public_base.scheme comes from link_page.scheme
  operations::OperationsSettings operations;
  visits::VisitsSettings visits;
  cache::CacheSettings cache;
  pages::LinkPageSettings link_page;
  abuse::AbuseSettings abuse;
  linkapi::LinkApiSettings link_api;
  accounts::AccountsSettings accounts;
};

// The error is the one line naming the first bad variable; it never holds a secret.
std::expected<Settings, std::string> LoadSettings(const Environment& env);

}  // namespace shortener
