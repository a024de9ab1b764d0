// Accounts, teams and the dashboard (SHORTENER_ACCOUNTS=on), made at start-up and owned here.
// Without the setting there is no Accounts at all, and the service registers, runs and asks
// exactly what it does without it.
//
// With it:
//   - the pages of routes.h: /login, /logout, /invite/{code}, /signup (with SHORTENER_SIGNUP=
//     open), /dashboard and a team's links below it;
//   - the create operation's reuse rule never hands a team's link to anyone else
//     (NotOwnedReuse), and the dashboard's links are recorded with their team (OwnerWriter);
//   - tokens can be taken down (a team disables its link so), so the resolver checks
//     takedowns, reading them with the link in one statement;
//   - at start-up: migration 0004_accounts must be applied, and no stored short link may be
//     named like one of the routes above (it would be hidden by them).
//
// Immutable once serving starts; shared by every worker thread; must outlive the router.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "accounts/account_store.h"
#include "accounts/hash_pool.h"
#include "accounts/limiter.h"
#include "accounts/settings.h"
#include "accounts/web.h"
#include "core/app.h"
#include "core/link_visits.h"
#include "core/module.h"
#include "core/startup.h"
#include "html/template.h"
#include "resolver/resolver.h"

namespace shortener::accounts {

// The first path segments the module's routes take: with accounts on they are refused as
// aliases, and a stored link named so stops start-up.
inline constexpr std::array<std::string_view, 5> kRouteWords = {"login", "logout", "signup",
                                                                "invite", "dashboard"};

// The longest alias the dashboard takes (and so the longest token it looks up).
inline constexpr std::size_t kMaxAliasBytes = 64;

// The page templates, in the site directory.
struct PageFiles {
  std::string login = "./sites/login.html";
  std::string invite = "./sites/invite.html";
  std::string dashboard = "./sites/dashboard.html";
  std::string link = "./sites/dashboard_link.html";
  std::string notice = "./sites/account_notice.html";
  std::string account = "./sites/account.html";
  std::string team = "./sites/team.html";
  std::string audit = "./sites/audit.html";
  std::string admin = "./sites/admin.html";
  std::string admin_team = "./sites/admin_team.html";
};

// What service.cpp hands over from the other modules.
struct Neighbours {
  // Called with each token a team disables (drops it from the redirect cache).
  std::function<void(std::string_view token)> on_disabled;
  // The link page is on, and with it the QR codes at /{token}.svg, shown on a link's page.
  bool qr_codes = false;
  // The visit counter's counts (null: visits are not counted), shown to the team on its
  // link's page whether or not the public page shows them.
  const LinkVisits* visits = nullptr;
  // The link API is on: its parts of the resolver apply a link's expiry and visit cap when it is
  // followed, so the dashboard's form takes them (else it refuses them).
  bool link_limits = false;
};

struct Templates {
  std::shared_ptr<html::Template> login, invite, dashboard, link, notice, account, team, audit,
      admin, admin_team;
};

// The link and whether it is taken down, read in one statement.
class TakedownLookup final : public resolver::RecordLookup {
 public:
  explicit TakedownLookup(mysql::Pool& db) : db_(db) {}
  bool Accepts(std::string_view token) const override;
  asio::awaitable<resolver::Lookup> Find(std::string_view token) const override;

 private:
  mysql::Pool& db_;
};

class Accounts final : public Module {
 public:
  // The error: a template (status 2), or libsodium that cannot start (status 1).
  static std::expected<std::unique_ptr<Accounts>, StartupError> Make(const App& app,
                                                                     AccountsSettings settings,
                                                                     std::size_t workers,
                                                                     Neighbours neighbours = {},
                                                                     const PageFiles& files = {});
  ~Accounts() override;

  asio::awaitable<std::expected<void, StartupError>> Start() override;
  void AddCreateRules(store::CreateRules& rules) const override;
  void AddResolverParts(resolver::Parts& parts) const override;
  void AddPublicRoutes(http::Router& router, const RouteWrap& wrap) const override;

  // What the pages share (routes.cpp).
  struct Context;

 private:
  explicit Accounts(const App& app);

  const App& app_;
  std::unique_ptr<Context> context_;
  mutable std::unique_ptr<NotOwnedReuse> reuse_;
  TakedownLookup lookup_;
};

}  // namespace shortener::accounts
