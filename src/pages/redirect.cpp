/*
 * Answers a short link with a 303 to its stored target, or with the error that fits the lookup's
 * outcome. Redirect resolves the token, tells the observer if there is one, and hands the link to
 * AnswerFound; other outcomes go through AnswerNotFound to a 410, 404 or 503. ResolveShown shares
 * the lookup and the error answers but leaves a found link to its caller. Headers are set before
 * WriteHeader throughout, and the body follows.
 */
#include "pages/redirect.h"

#include "html/safe_link.h"
#include "http/path.h"
#include "pages/pages.h"
#include "pages/render.h"
#include "store/links.h"
#include "text/html_escape.h"
#include "url/reference.h"

namespace shortener::pages {

namespace {

// Whether `link`, as the target of the redirect page's own link, may stand in the page.
bool SafeHrefScheme(std::string_view link) {
  std::string_view name;
  // A link without a scheme cannot name a script scheme, so it passes; only a scheme that is
  // present is checked.
  if (url::SchemeOf(link, &name) != url::SchemeStart::kPresent) return true;
  return html::IsSafeLinkScheme(name);
}

}  // namespace

std::string RedirectTarget(std::string_view link) {
  if (!url::IsLocalReference(link)) return std::string(link);
  std::string target = link.starts_with('/') ? std::string(link) : "/" + std::string(link);
  std::string query;
  // Splits at the first "?", so that only the path is cleaned: "a/b?next=/c/../d" gives the path
  // "/a/b" and the query "?next=/c/../d", dots intact.
  if (auto q = target.find('?'); q != std::string::npos) {
    query = target.substr(q);
    target.resize(q);
  }
  return http::CleanPath(target) + query;
}

std::string HexEscapeNonAscii(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  // As unsigned char, bytes of 128 and above compare correctly with 0x80: C3 A9 becomes "%c3%a9".
  // A "%" already in the link passes as it is, so existing escapes are not doubled.
  for (unsigned char c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

namespace {

asio::awaitable<void> AnswerFound(http::Request& req, http::ResponseWriter& w,
                                  std::string_view link) {
  std::string target = RedirectTarget(link);
  w.Header().Set("Location", HexEscapeNonAscii(target));
  bool get = req.method == "GET";
  // HEAD gets the same headers as GET, but only GET gets the body below.
  if (get || req.method == "HEAD") w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(303);
  if (get) {
    // A stored script link must never become a live link in this origin.
    std::string href =
        SafeHrefScheme(target) ? text::HtmlEscape(target) : std::string(html::kUnsafeLink);
    std::string body = "<a href=\"" + href + "\">See Other</a>.\n\n";
    co_await w.Write(body);
  }
}

asio::awaitable<void> AnswerGone(const Redirects& r, http::ResponseWriter& w,
                                 std::string_view token, const resolver::Outcome& gone) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  // Keeps caches from storing the 410, so the next request asks the resolver again.
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(410);
  if (r.gone_page == nullptr) co_return;  // no check of this composition answers gone
  html::Value data = html::Value::Record(
      {{"ShortLink", html::Value::Text(r.public_host + "/" + std::string(token))},
       {"Reason", html::Value::Text(gone.reason)},
       {"Blocked", html::Value::Bool(gone.gone == resolver::Gone::kBlocked)}});
  co_await Render(*r.gone_page, w, data);
}

// The 404 of an unknown token, or the 503 of a database in trouble.
asio::awaitable<void> AnswerMissing(http::ResponseWriter& w, bool unknown) {
  if (unknown) {
    w.WriteHeader(404);
    co_await w.Write("404 not found");
  } else {
    w.Header().Set("Retry-After", "1");
    w.WriteHeader(503);
    co_await w.Write("503 service unavailable");
  }
}

// Every answer but the redirect.
asio::awaitable<void> AnswerNotFound(const Redirects& r, http::ResponseWriter& w,
                                     std::string_view token, const resolver::Outcome& outcome) {
  using Kind = resolver::Outcome::Kind;
  if (outcome.kind == Kind::kGone) co_return co_await AnswerGone(r, w, token, outcome);
  // Any kind other than gone or unknown ends as a 503, so a trouble in the lookup is not reported
  // as a missing link.
  co_await AnswerMissing(w, outcome.kind == Kind::kUnknown);
}

}  // namespace

asio::awaitable<void> Redirect(const Redirects& r, http::Request& req, http::ResponseWriter& w) {
  std::string_view token = req.Var("token");
  resolver::Outcome outcome = co_await r.resolver.Resolve(token);
  if (!outcome.found()) co_return co_await AnswerNotFound(r, w, token, outcome);
  // Only GET is reported, so a HEAD probe does not reach the observer; the call comes before the
  // answer is written.
  if (r.observer != nullptr && req.method == "GET") {
    r.observer->Redirected(token, outcome, req.headers.Value("User-Agent"));
  }
  // `outcome` lives in this coroutine's frame, so the link it holds stays valid while the answer
  // is written.
  co_await AnswerFound(req, w, outcome.link);
}

asio::awaitable<std::optional<resolver::Outcome>> ResolveShown(const Redirects& r,
                                                               http::Request& req,
                                                               http::ResponseWriter& w) {
  std::string_view token = req.Var("token");
  resolver::Outcome outcome = co_await r.resolver.Resolve(token);
  if (outcome.found()) co_return outcome;
  // An empty result means the answer has been written already, so the caller must write nothing
  // more. The observer is not told of these lookups.
  co_await AnswerNotFound(r, w, token, outcome);
  co_return std::nullopt;
}

}  // namespace shortener::pages
