// The operator calls for takedowns, meant for the operator listener (src/operations), never for
// the public routes:
//
//   POST   /takedowns/{token}            the body (plain text, the reason, at most 500 bytes of
//                                        UTF-8 on one line; one trailing line feed is dropped)
//                                        takes the short link down: 200 "AbCd disabled"
//   DELETE /takedowns/{token}            lifts it: 200 "AbCd enabled"; 404 when it was not down
//   POST   /takedowns/domain/{domain}    takes down every stored link to the domain and its
//                                        subdomains, the body its reason: 200 "N links to
//                                        example.com disabled" (see DisableDomain for the cost)
//   GET    /takedowns                    every takedown, one line each: token, time (UTC),
//                                        domain ("-" for a single takedown), reason, separated
//                                        by tabs
//
// {token} is any stored token, of whatever length or origin ("/{token}" finds each: a drawn
// token, an alias, an imported one), looked up as the redirect looks it up; the token column
// holds at most kMaxTokenBytes, so a longer one is unknown without asking the database.
// Answers are plain text lines with "Cache-Control: no-store"; an unknown token is 404, a bad
// reason or domain 400, a database in trouble 503 (its error logged); other methods 405 with
// Allow. Each takedown is logged, one line per call with the token (or domain) and reason.
//
// The calls need SHORTENER_TAKEDOWNS=on and migration 0002 (abuse::Defence checks both at
// start-up). Thread-safe: any number of calls may run at once; the object is immutable once
// serving starts, and must outlive the router it was added to.
#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <string_view>

#include "abuse/stats.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "mysql/pool.h"

namespace shortener::abuse {

class TakedownApi {
 public:
  using Hook = std::function<void(std::string_view token)>;

  TakedownApi(mysql::Pool& db, Stats& stats) : db_(db), stats_(stats) {}

  // Called with every token taken down (a domain takedown calls it once per link), on the
  // thread of the call, after the database has the takedown: the place to drop the token from
  // this instance's redirect cache. Set before serving.
  void SetOnDisabled(Hook hook) { on_disabled_ = std::move(hook); }

  asio::awaitable<void> Disable(http::Request& req, http::ResponseWriter& w) const;
  asio::awaitable<void> Enable(http::Request& req, http::ResponseWriter& w) const;
  asio::awaitable<void> DisableDomain(http::Request& req, http::ResponseWriter& w) const;
  asio::awaitable<void> List(http::Request& req, http::ResponseWriter& w) const;

  // Registers the three paths above on `router`, the domain path before "/takedowns/{token}",
  // each dispatching by method.
  void AddRoutes(http::Router& router) const;

 private:
  mysql::Pool& db_;
  Stats& stats_;
  Hook on_disabled_;
};

}  // namespace shortener::abuse
