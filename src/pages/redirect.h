// "/{token}": the answer to what the resolver (resolver/resolver.h) made of the token:
//
//   found        303 to the link (a GET counted by the observer, when there is one)
//   unknown      404 "404 not found"
//   unavailable  503 "503 service unavailable", Retry-After: 1
//   gone         410 Gone: the notice page (sites/gone.html), given ShortLink ("sho.rt/AbCd"),
//                Reason (the takedown's, expiry's or cap's text, "" for a blocked target) and
//                Blocked; the target is never shown
//
// The link page and QR routes (pages/link_page.h) answer every outcome but "found" with the
// very same answers (ResolveShown).
#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <string>

#include "html/template.h"
#include "http/request.h"
#include "http/response.h"
#include "resolver/resolver.h"

namespace shortener::pages {

// What "/{token}" answers with; made by service.cpp, lives as long as the router.
struct Redirects {
  const resolver::Resolver& resolver;
  std::string public_host;
  const html::Template* gone_page = nullptr;     // null: no check can answer gone
  const resolver::Observer* observer = nullptr;  // null: redirects are not counted
};

asio::awaitable<void> Redirect(const Redirects& r, http::Request& req, http::ResponseWriter& w);
// The outcome of the request's token when a link was found; else nullopt, and the answer of
// "/{token}" is written already. Tells the observer nothing.
asio::awaitable<std::optional<resolver::Outcome>> ResolveShown(const Redirects& r,
                                                               http::Request& req,
                                                               http::ResponseWriter& w);

}  // namespace shortener::pages
