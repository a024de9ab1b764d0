// What every handler of the link-management API uses, made once at start-up by LinkApi
// (link_api.h) and only read afterwards; shared by every worker thread. The route registration
// (routes.h) hands it to each handler, and to the bulk routes (bulk.h).
#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/public_base.h"
#include "http/request.h"
#include "http/response.h"
#include "linkapi/keys.h"
#include "mysql/pool.h"
#include "store/create.h"

namespace shortener::linkapi {

struct LinkApiContext {
  mysql::Pool& db;
  const PublicBase& base;  // the short links' scheme and host
  const KeyAuthenticator& keys;
  bool counts_visits = false;  // SHORTENER_VISITS: visits are counted, caps can be kept
  // Called with each token disabled through the API, after the database has the takedown
  // (drops it from this instance's cache). May be empty.
  std::function<void(std::string_view token)> on_disabled;
  // What the modules add to creating links (App::create); null: nothing is added.
  const store::CreateRules* create = nullptr;

  bool visits_counted() const { return counts_visits; }
  // "http://sho.rt/AbCd".
  std::string ShortUrl(std::string_view token) const { return base.ShortUrl(token); }
};

// The key of the request, or nullopt after answering the 401 (no key, an unknown or revoked
// one) or the 503 (the database could not be asked) problem.
asio::awaitable<std::optional<ApiKey>> RequireKey(const LinkApiContext& ctx,
                                                  const http::Request& req,
                                                  http::ResponseWriter& w);

}  // namespace shortener::linkapi
