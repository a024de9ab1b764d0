// What every account page shares: the cookies (the session's, and the short-lived one that
// binds the login, invitation and sign-up forms), the checks of a state-changing POST (the
// Origin, the CSRF token), the security headers, and rendering a page.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/public_base.h"
#include "html/template.h"
#include "html/value.h"
#include "http/request.h"
#include "http/response.h"

namespace shortener::accounts {

// The cookies' names and attributes, which depend on the public scheme: with https the names
// carry the __Host- prefix (the browser then insists on Secure, Path=/ and no Domain, so a
// sibling host cannot plant one) and the cookies are Secure.
class Cookies {
 public:
  explicit Cookies(bool https);

  const std::string& session_name() const { return session_; }
  const std::string& form_name() const { return form_; }

  // Set-Cookie values: the session (a browser session's life; the server ends it), the form
  // binding (an hour, SameSite=Strict), and the clearing of either.
  std::string Session(std::string_view value) const;
  std::string Form(std::string_view value) const;
  std::string Clear(std::string_view name) const;

 private:
  std::string Attributes() const;
  bool https_;
  std::string session_;
  std::string form_;
};

// The value of cookie `name` in the request's Cookie headers; nullopt when it is absent or
// given more than once (a second one could only be planted).
std::optional<std::string> CookieValue(const http::Request& req, std::string_view name);

// Whether the request's Origin (when it has one) names this site: `scheme`://`host`.
// "null" and every other origin are foreign.
bool SameOrigin(const http::Request& req, const PublicBase& base);

// The headers of every account page and answer.
void SecureHeaders(http::ResponseWriter& w);

// Renders `page` with `data` under `status`; a template that fails while it runs answers 500
// (logged), never a page cut short.
asio::awaitable<void> Page(http::ResponseWriter& w, int status, const html::Template& page,
                           const html::Value& data);
// 303 to `location` (a path of this site).
asio::awaitable<void> SeeOther(http::ResponseWriter& w, std::string_view location);
// A plain answer: 403, 405, 429 and 503 carry only a line of text.
asio::awaitable<void> Plain(http::ResponseWriter& w, int status, std::string_view text,
                            std::optional<std::int64_t> retry_after = std::nullopt);

}  // namespace shortener::accounts
