// "/{token}" and "/api/unshorten/{token}" with the abuse defence's checks, registered instead
// of the usual handlers when takedowns or a blocklist are on (Defence::ChecksRedirects):
//
//   a token taken down             410 Gone: the notice page (sites/gone.html) on "/{token}",
//                                  "410 gone" on the API; the target is never shown
//   a link the blocklist now covers  the same 410 (checked on every answer, cached or not)
//   anything else                  the usual answers (pages/redirect.h, api/cached.h): 303,
//                                  404, 503, or the link
//
// With takedowns the lookup is one statement that also reads the takedown (Defence::Resolve).
// The optional link features keep working: a redirect cache, when given, answers first and
// keeps what the database returned (only links that are not taken down); visits, when given,
// are counted for each GET answered 303, as pages::CountedRedirect counts them.
//
// The other routes of one short link (its page and QR codes, pages/link_page.h) take their
// lookup from GuardedLookUp, so that they answer a gone short link exactly as "/{token}" does.
//
// The notice page gets a record: ShortLink ("sho.rt/AbCd"), Reason (the takedown's reason, ""
// for a blocked target) and Blocked (true when the blocklist covers the target).
#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <string>

#include "abuse/defence.h"
#include "cache/link_cache.h"
#include "http/request.h"
#include "http/response.h"
#include "mysql/pool.h"
#include "visits/counter.h"

namespace shortener::abuse {

struct RedirectChecks {
  const Defence& defence;
  mysql::Pool& db;
  std::string public_host;
  cache::LinkCache* cache = nullptr;  // null: every lookup asks the database
  visits::Counter* visits = nullptr;  // null: visits are not counted
};

// The stored link of the request's token when the short link may be followed or shown; else
// nullopt, and the answer of "/{token}" is written already: its 404 or 503, or the 410 notice.
// Counts no visit.
asio::awaitable<std::optional<std::string>> GuardedLookUp(const RedirectChecks& c,
                                                          http::Request& req,
                                                          http::ResponseWriter& w);
asio::awaitable<void> GuardedRedirect(const RedirectChecks& c, http::Request& req,
                                      http::ResponseWriter& w);
asio::awaitable<void> GuardedUnshortenApi(const RedirectChecks& c, http::Request& req,
                                          http::ResponseWriter& w);

// The answers both redirect gates end in (this one and the link-management API's): the notice
// page of a link that is gone (410, `page` given ShortLink, Reason and Blocked, never the
// target), and the redirect to a link found, counted as a visit when `visits` is given.
asio::awaitable<void> AnswerGone(const html::Template& page, http::ResponseWriter& w,
                                 std::string short_link, const std::string& reason, bool blocked);
asio::awaitable<void> AnswerFound(http::Request& req, http::ResponseWriter& w, std::string link,
                                  visits::Counter* visits);

}  // namespace shortener::abuse
