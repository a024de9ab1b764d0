// The web pages: the home page with its form, the short-link redirect, the statistics page
// and the about page.
#pragma once

#include <asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response.h"
#include "pages/site.h"

namespace shortener::pages {

asio::awaitable<void> IndexHandler(const Site& site, http::Request& req, http::ResponseWriter& w);
asio::awaitable<void> HandleStats(const Site& site, http::Request& req, http::ResponseWriter& w);
asio::awaitable<void> AboutPage(const Site& site, http::Request& req, http::ResponseWriter& w);

// The redirect target for a stored link: a link without scheme and host is made absolute
// against "/" and cleaned like a request path (the query kept as it is); others are unchanged.
std::string RedirectTarget(std::string_view link);

// The Location header value: every byte of 128 and above as "%" and two lower-case hex digits.
std::string HexEscapeNonAscii(std::string_view s);

}  // namespace shortener::pages
