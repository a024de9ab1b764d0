// The creating front ends with the abuse defence in front of them: "/api/shorten" and the
// home page, registered instead of api::ShortenApi and pages::IndexHandler when a Defence
// exists. They are defined beside their plain forms (api/api.cpp, pages/index.cpp) and share
// every other answer with them; both call Defence::AdmitCreate before they create and hand
// Defence::policy() to store::Shorten.
//
//   over the limit     API: 429, Retry-After N, "Too many links created; try again in N s"
//                      (the body is not read). Form: 429, Retry-After N, the home page with
//                      RetryAfter set.
//   a refused link     API: 400 "Link not allowed: " and the reason (abuse/stats.h). Form:
//                      400, the home page with Refusal (the reason) and UserLink (the text the
//                      user sent, for the input field).
//
// The home page's records then hold Error (false), RetryAfter, Refusal and UserLink, so that
// a template reads the new fields only where Error is false: the plain page never gets a
// record with Error false, and with no data every field is empty. A page that reads none of
// the new fields renders as before. GETs of the home page are never limited.
#pragma once

#include <asio/awaitable.hpp>

#include "abuse/defence.h"
#include "app.h"
#include "http/request.h"
#include "http/response.h"
#include "pages/site.h"

namespace shortener::abuse {

struct GuardedApp {
  const App& app;
  const Defence& defence;
};

struct GuardedSite {
  const pages::Site& site;
  const Defence& defence;
};

// The API's one line for a client over its limit.
std::string TooManyText(std::int64_t retry_after);

}  // namespace shortener::abuse

namespace shortener::api {

asio::awaitable<void> GuardedShortenApi(const abuse::GuardedApp& g, http::Request& req,
                                        http::ResponseWriter& w);

}  // namespace shortener::api

namespace shortener::pages {

asio::awaitable<void> GuardedIndexHandler(const abuse::GuardedSite& g, http::Request& req,
                                          http::ResponseWriter& w);

}  // namespace shortener::pages
