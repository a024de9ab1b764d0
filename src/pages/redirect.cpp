/*
 * Works out where a stored link leads and writes the answer to a lookup. UnshortenHandler fetches
 * the link from the store and AnswerLookup turns the outcome into a status. The target from
 * RedirectTarget then goes two ways: percent-escaped into the Location header, and HTML-escaped
 * into the body of a GET.
 */
#include "pages/redirect.h"

#include "html/safe_link.h"
#include "http/path.h"
#include "pages/pages.h"
#include "store/links.h"
#include "text/html_escape.h"
#include "url/reference.h"

namespace shortener::pages {

namespace {

// Whether `link`, as the target of the redirect page's own link, may stand in the page.
bool SafeHrefScheme(std::string_view link) {
  std::string_view name;
  // A link without a scheme passes, as there is no name to check.
  if (url::SchemeOf(link, &name) != url::SchemeStart::kPresent) return true;
  return html::IsSafeLinkScheme(name);
}

}  // namespace

std::string RedirectTarget(std::string_view link) {
  if (!url::IsLocalReference(link)) return std::string(link);
  std::string target = link.starts_with('/') ? std::string(link) : "/" + std::string(link);
  // The query is split off so that CleanPath sees the path alone: "a?x=1" becomes "/a" and "?x=1",
  // joined again afterwards.
  std::string query;
  if (auto q = target.find('?'); q != std::string::npos) {
    query = target.substr(q);
    target.resize(q);
  }
  return http::CleanPath(target) + query;
}

// "é" in UTF-8 becomes "%c3%a9". ASCII, "%" included, passes unchanged, so existing escapes are
// not escaped twice.
std::string HexEscapeNonAscii(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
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

asio::awaitable<void> UnshortenHandler(const Site& site, http::Request& req,
                                       http::ResponseWriter& w) {
  auto link = co_await store::LookUp(site.app.db, req.Var("token"));
  co_await AnswerLookup(req, w, link);
}

asio::awaitable<void> AnswerLookup(http::Request& req, http::ResponseWriter& w,
                                   const std::expected<std::string, store::LookupFailure>& link) {
  if (!link) {
    if (link.error() == store::LookupFailure::kNotFound) {
      w.WriteHeader(404);
      co_await w.Write("404 not found");
    } else {
      w.Header().Set("Retry-After", "1");
      w.WriteHeader(503);
      co_await w.Write("503 service unavailable");
    }
    co_return;
  }
  std::string target = RedirectTarget(*link);
  w.Header().Set("Location", HexEscapeNonAscii(target));
  bool get = req.method == "GET";
  // HEAD gets the headers of a GET without the body; other methods get only the status and
  // Location.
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

}  // namespace shortener::pages
