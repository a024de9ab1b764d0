#include <cctype>

#include "html/escape.h"
#include "http/path.h"
#include "pages/pages.h"
#include "store/links.h"
#include "text/html_escape.h"

namespace shortener::pages {

namespace {

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size()) return false;
    if (!IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

enum class Scheme { kNone, kPresent, kInvalid };

// How a URL reference begins: with a scheme ("name:"), without one, or with a bare ":".
Scheme SchemeOf(std::string_view s, std::string_view* name) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return Scheme::kNone;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Scheme::kInvalid;
      if (name) *name = s.substr(0, i);
      return Scheme::kPresent;
    }
    return Scheme::kNone;
  }
  return Scheme::kNone;
}

// Whether `link`, read as a URL reference, has neither scheme nor host and parses cleanly, so
// that it is a path on this service.
bool IsLocalReference(std::string_view link) {
  for (unsigned char c : link) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  if (SchemeOf(link, nullptr) != Scheme::kNone) return false;
  if (link.starts_with("//") && !link.starts_with("///")) return false;
  std::string_view rest = link;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    if (!ValidEscapes(rest.substr(hash + 1))) return false;
    rest = rest.substr(0, hash);
  }
  std::string_view path = rest.substr(0, rest.find('?'));
  if (!ValidEscapes(path)) return false;
  if (!path.starts_with('/')) {
    // A colon in the first segment of a relative path would read as a scheme.
    std::string_view first = path.substr(0, path.find('/'));
    if (first.find(':') != std::string_view::npos) return false;
  }
  return true;
}

bool SafeHrefScheme(std::string_view link) {
  std::string_view name;
  if (SchemeOf(link, &name) != Scheme::kPresent) return true;
  std::string lower;
  for (char c : name)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return lower == "http" || lower == "https" || lower == "mailto";
}

}  // namespace

std::string RedirectTarget(std::string_view link) {
  if (!IsLocalReference(link)) return std::string(link);
  std::string target = link.starts_with('/') ? std::string(link) : "/" + std::string(link);
  std::string query;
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
