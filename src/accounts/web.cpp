/*
 * Builds and reads the cookies of the account pages, compares a request's Origin with the public
 * base, and writes the answers. Page, SeeOther and Plain each call SecureHeaders before
 * WriteHeader, so error answers carry the same headers as pages. They are coroutines taking
 * references and views, so the arguments must stay alive until the awaited call finishes.
 */
#include "accounts/web.h"

#include "log/log.h"
#include "text/ascii.h"

namespace shortener::accounts {

Cookies::Cookies(bool https)
    : https_(https),
      session_(https ? "__Host-shortener_session" : "shortener_session"),
      form_(https ? "__Host-shortener_form" : "shortener_form") {}

std::string Cookies::Attributes() const {
  return https_ ? "; Path=/; HttpOnly; Secure" : "; Path=/; HttpOnly";
}

std::string Cookies::Session(std::string_view value) const {
  return session_ + "=" + std::string(value) + Attributes() + "; SameSite=Lax";
}

std::string Cookies::Form(std::string_view value) const {
  return form_ + "=" + std::string(value) + Attributes() + "; Max-Age=3600; SameSite=Strict";
}

std::string Cookies::Clear(std::string_view name) const {
  // Attributes() is repeated here because a browser rejects a __Host- cookie, even one that
  // clears, without Secure and Path=/. Max-Age=0 makes it expire at once.
  return std::string(name) + "=" + Attributes() + "; Max-Age=0; SameSite=Lax";
}

// Walks each Cookie header pair by pair, cutting at ";" and trimming blanks. Names match exactly,
// including case, and a pair without "=" is skipped.
std::optional<std::string> CookieValue(const http::Request& req, std::string_view name) {
  std::optional<std::string> found;
  for (std::string_view header : req.headers.Values("Cookie")) {
    while (!header.empty()) {
      std::size_t end = header.find(';');
      std::string_view pair = header.substr(0, end);
      header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
      while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
      while (!pair.empty() && (pair.back() == ' ' || pair.back() == '\t')) pair.remove_suffix(1);
      std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
      // `found` spans all the headers, so a repeat in a second Cookie header also gives nullopt,
      // even when both values are equal.
      if (found) return std::nullopt;
      // Only the first "=" separates, so "a=b=c" gives "b=c" for the name "a".
      found = std::string(pair.substr(eq + 1));
    }
  }
  return found;
}

bool SameOrigin(const http::Request& req, const PublicBase& base) {
  std::vector<std::string_view> origins = req.headers.Values("Origin");
  // A missing Origin passes, so a true result alone does not prove where the request came from;
  // the CSRF token has to cover that case.
  if (origins.empty()) return true;
  if (origins.size() != 1) return false;
  std::string ours = base.scheme + "://" + base.host;
  return text::EqualFold(origins[0], ours);
}

void SecureHeaders(http::ResponseWriter& w) {
  http::Headers& h = w.Header();
  h.Set("Cache-Control", "no-store");
  h.Set("Content-Security-Policy",
        "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; "
        "frame-ancestors 'none'; base-uri 'none'");
  h.Set("Referrer-Policy", "same-origin");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("X-Frame-Options", "DENY");
}

asio::awaitable<void> Page(http::ResponseWriter& w, int status, const html::Template& page,
                           const html::Value& data) {
  SecureHeaders(w);
  // The page is rendered whole into memory before any status is sent, which is why a failure can
  // still become a 500.
  std::string out;
  auto done = page.Execute(out, data);
  if (!done) {
    // A page cut short is no answer: the template is at fault, and the log says where.
    logging::Print(done.error());
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(500);
    co_await w.Write("500 internal server error\n");
    co_return;
  }
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  if (!out.empty()) co_await w.Write(out);
}

asio::awaitable<void> SeeOther(http::ResponseWriter& w, std::string_view location) {
  SecureHeaders(w);
  w.Header().Set("Location", location);
  w.WriteHeader(303);
  // There is no body to write; the co_return is what makes this function a coroutine.
  co_return;
}

asio::awaitable<void> Plain(http::ResponseWriter& w, int status, std::string_view text,
                            std::optional<std::int64_t> retry_after) {
  SecureHeaders(w);
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  // Retry-After is in seconds when given as a number.
  if (retry_after) w.Header().Set("Retry-After", std::to_string(*retry_after));
  w.WriteHeader(status);
  co_await w.Write(std::string(text) + "\n");
}

}  // namespace shortener::accounts
