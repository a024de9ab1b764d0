// What a capability offers the service: one interface each optional capability implements (the
// abuse defence, the link page with the redirect cache and visit counts, the link-management
// API), which service.cpp, the only file that names them all, holds in one list. The list's
// order is the order of start-up, of stopping, and of what each adds to the routes; a module
// that has nothing of a kind keeps the default, which adds nothing.
//
// A module's settings are its part of the Settings tree (service_settings.h), read before it is
// made; what it contributes to resolving tokens is put together by resolver/parts.h, which
// settles the lookup and the order of the checks.
#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "core/startup.h"
#include "html/template.h"
#include "http/handler.h"
#include "http/router.h"
#include "metrics/registry.h"
#include "resolver/parts.h"
#include "store/create.h"

namespace shortener {

// How the service wraps a module's public handler (the route metrics count it under `pattern`).
using RouteWrap = std::function<http::Handler(std::string_view pattern, http::Handler)>;

class Module {
 public:
  virtual ~Module() = default;

  // Once the database answers, in list order: the module's migration check (the error when its
  // migration is not applied), then the work it runs in the background. The first error stops
  // start-up.
  virtual asio::awaitable<std::expected<void, StartupError>> Start();
  // After serving, in list order: writes what is still pending (visit counts).
  virtual asio::awaitable<void> Stop();

  // Its metric families, read at scrape time; called once before serving when the operator
  // listener has metrics. The module must outlive the registry.
  virtual void AddMetrics(metrics::Registry&) const {}
  // What it adds to every create (store/create.h): a gate, the policy, the reuse rule.
  virtual void AddCreateRules(store::CreateRules&) const {}
  // What it adds to resolving tokens (resolver/parts.h): a lookup, checks, the cache, the
  // observer of redirects. Called once before serving; the parts must outlive the resolver.
  virtual void AddResolverParts(resolver::Parts&) const {}
  // The notice page of gone short links, when it has one; the first module's in the list
  // that has one is the page.
  virtual const html::Template* GonePage() const { return nullptr; }
  // Its calls on the operator listener (only when there is one).
  virtual void AddOperatorRoutes(http::Router&) const {}
  // Its public routes, registered before the service's own table (whose "/{token}" would take
  // their paths); `wrap` counts a handler in the route metrics.
  virtual void AddPublicRoutes(http::Router&, const RouteWrap&) const {}
};

// A metric family read from a plain counter of the module's own at scrape time.
inline void AddReading(metrics::Registry& registry, const char* name, const char* help,
                       metrics::Type type, std::function<double()> read) {
  registry.AddCallback(name, help, type,
                       [read = std::move(read)]() -> std::optional<double> { return read(); });
}

}  // namespace shortener
