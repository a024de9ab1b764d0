// The abuse defence of one process: what its settings (abuse/settings.h) switch on, made at
// start-up and owned here. With none of them there is no Defence at all, and the service
// registers its usual handlers only, which then answer exactly as before.
//
//   the rate limit   AdmitCreate, the create gate (store/create.h) every front end that creates
//                    links calls before it creates; redirects are never limited
//   the link policy  policy(), the create policy; also when only the blocklist is on
//   the blocklist    checked by policy() when a link is created and by Blocked() when a short
//                    link is followed (abuse/redirect_checks.h); its file watched every 2 s
//   takedowns        Resolve() looks a token up with its takedown in one statement;
//                    takedown_api() holds the operator calls
//
// Immutable once serving starts (the limiter and the blocklist keep their own thread-safe
// state); shared by every worker thread. Must outlive the routes that use it.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "abuse/blocklist.h"
#include "abuse/net_address.h"
#include "abuse/policy.h"
#include "abuse/rate_limit.h"
#include "abuse/settings.h"
#include "abuse/stats.h"
#include "abuse/takedown_api.h"
#include "abuse/takedown_store.h"
#include "core/app.h"
#include "core/module.h"
#include "core/startup.h"
#include "html/template.h"
#include "http/request.h"
#include "metrics/registry.h"

namespace shortener::abuse {

inline constexpr const char* kGoneTemplate = "./sites/gone.html";

class TakedownLookup;
class BlocklistCheck;

class Defence final : public store::CreateGate, public Module {
 public:
  // Opens the blocklist and loads sites/gone.html (`gone_template`) when short links can be
  // gone (takedowns or a blocklist). The service makes one only when settings.Any(). The error:
  // the blocklist (status 1) or the template (status 2).
  static std::expected<std::unique_ptr<Defence>, StartupError> Make(
      const App& app, AbuseSettings settings, const std::string& gone_template = kGoneTemplate);
  ~Defence();

  // Once the database answers: checks that migration 0002 is applied when takedowns are on
  // (the error when it is not), and starts watching the blocklist.
  asio::awaitable<std::expected<void, StartupError>> Start() override;

  // The one call before creating a link: nullopt to go on; else the request is over the
  // client's limit and the value is the Retry-After in whole seconds (at least 1).
  std::optional<std::int64_t> AdmitCreate(const http::Request& req) const;
  std::optional<std::int64_t> Admit(const http::Request& req) const override {
    return AdmitCreate(req);
  }
  // What the defence adds to creating links: itself as the gate, its policy, and whether the
  // policy takes web links only.
  void AddCreateRules(store::CreateRules& rules) const override {
    rules.gate = this;
    rules.policy = policy();
    rules.web_links_only = web_links_only();
  }
  // The create policy: null when neither the policy nor the blocklist is on.
  const store::LinkPolicy* policy() const { return policy_.get(); }
  // Where the service listens, for the policy's links to this service; before serving starts.
  void SetListeners(const std::vector<Listener>& listeners) {
    if (policy_) policy_->ListenOn(listeners);
  }

  // Whether following a short link needs this defence's checks (takedowns or a blocklist).
  bool ChecksRedirects() const { return settings_.takedowns || blocklist_ != nullptr; }
  bool takedowns_on() const { return settings_.takedowns; }
  // SHORTENER_LINK_POLICY=web: only web links are accepted (the home page's hint says so).
  bool web_links_only() const { return settings_.link_policy; }
  // The lookup of a followed token: with takedowns the one statement that also reads the
  // takedown (LookUpChecked), else store::LookUp.
  asio::awaitable<std::expected<Resolved, store::LookupFailure>> Resolve(
      mysql::Pool& db, std::string_view token) const;
  // Whether the blocklist now covers the stored `link`.
  bool Blocked(std::string_view link) const;
  // The notice page of gone short links; null when ChecksRedirects() is false.
  const html::Template* gone_page() const { return gone_.get(); }
  const html::Template* GonePage() const override { return gone_page(); }
  // What it adds to resolving tokens: the count of answers gone by takedown; when short links
  // can be gone, the takedown and the lookup that reads it (abuse/redirect_checks.h), and the
  // blocklist's check when there is a blocklist.
  void AddResolverParts(resolver::Parts& parts) const override;

  // The operator calls; null when takedowns are off.
  TakedownApi* takedown_api() const { return takedown_api_.get(); }
  void AddOperatorRoutes(http::Router& router) const override {
    if (takedown_api_) takedown_api_->AddRoutes(router);
  }
  // The rate limit's, the policy's, the blocklist's and the takedowns' counts
  // (abuse/metrics.cpp).
  void AddMetrics(metrics::Registry& registry) const override;

  // The counters, and the limiter's client count (0 without a limit), from any thread.
  Stats& stats() const { return *stats_; }
  std::size_t LimiterEntries() const { return limiter_ ? limiter_->Entries() : 0; }

  const App& app() const { return app_; }

 private:
  Defence(const App& app, AbuseSettings settings);

  const App& app_;
  AbuseSettings settings_;
  std::unique_ptr<Stats> stats_;
  ClientIdentifier clients_;
  std::unique_ptr<RateLimiter> limiter_;
  std::unique_ptr<Blocklist> blocklist_;
  std::unique_ptr<LinkPolicy> policy_;
  std::shared_ptr<html::Template> gone_;
  std::unique_ptr<TakedownApi> takedown_api_;
  std::unique_ptr<TakedownLookup> lookup_;
  std::unique_ptr<BlocklistCheck> blocklist_check_;
};

}  // namespace shortener::abuse
