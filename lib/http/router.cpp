/*
 * Matches a request's decoded path against the registered routes and returns the chosen handler's
 * awaitable. Registration appends to two ordered lists, routes and fallbacks, and the earliest
 * match in a list wins. Serve first splits off paths that aren't canonical: a fallback takes them,
 * or a 301 does. Canonical paths go through the routes, then the fallbacks, then the not-found
 * answer. Template matches leave their captures in req.vars, which is emptied on the way to the
 * other handlers.
 */
#include "http/router.h"

#include "http/error_answer.h"
#include "http/path.h"
#include "http/response_writer.h"
#include "url/url.h"

namespace http {
namespace {

// Whether CleanPath would return `p` unchanged, checked without building anything: the
// common case for every request.
bool IsClean(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  std::size_t start = 1;
  // The bound includes p.size() so that the empty segment after a trailing slash is visited too:
  // "/a/" ends with start == 3 == size, and passes.
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view seg = p.substr(start, end - start);
    if (seg == "." || seg == "..") return false;
    if (seg.empty() && end != p.size()) return false;  // "//"
    start = end + 1;
  }
  return true;
}

}  // namespace

void Router::Exact(std::string path, Handler h) {
  routes_.push_back(Route{Kind::kExact, std::move(path), {}, std::move(h)});
}

void Router::Prefix(std::string prefix, Handler h) {
  routes_.push_back(Route{Kind::kPrefix, std::move(prefix), {}, std::move(h)});
}

void Router::Fallback(std::string prefix, Handler h) {
  fallbacks_.push_back(Route{Kind::kPrefix, std::move(prefix), {}, std::move(h)});
}

const Handler* Router::FallbackFor(std::string_view path, bool clean) const {
  if (fallbacks_.empty()) return nullptr;
  std::string canonical;
  if (!clean) canonical = CleanPath(path);
  for (const Route& f : fallbacks_) {
    // The first registered prefix wins, not the longest, so "/a/b/" must be registered before
    // "/a/". For "/x/../a/f" only the canonical form "/a/f" matches "/a/".
    if (path.starts_with(f.path) || (!clean && canonical.starts_with(f.path))) {
      // Points into fallbacks_, so a later Fallback call may invalidate it.
      return &f.handler;
    }
  }
  return nullptr;
}

void Router::Template(std::string pattern, Handler h) {
  std::vector<Piece> pieces;
  std::size_t i = 0;
  while (i < pattern.size()) {
    std::size_t open = pattern.find('{', i);
    std::size_t close = open == std::string::npos ? open : pattern.find('}', open);
    if (open == std::string::npos || close == std::string::npos) {
      // A "{" without a closing "}" is kept as literal text, with the rest of the pattern.
      pieces.push_back(Piece{false, pattern.substr(i)});
      break;
    }
    if (open > i) pieces.push_back(Piece{false, pattern.substr(i, open - i)});
    // "/u/{id}/x" becomes literal "/u/", variable "id", literal "/x".
    pieces.push_back(Piece{true, pattern.substr(open + 1, close - open - 1)});
    i = close + 1;
  }
  routes_.push_back(Route{Kind::kTemplate, std::move(pattern), std::move(pieces), std::move(h)});
}

// Matches path against pieces[i...]; a variable takes one or more bytes other than "/",
// the longest first.
bool Router::MatchPieces(const std::vector<Piece>& pieces, size_t i, std::string_view path,
                         Request& req) {
  if (i == pieces.size()) return path.empty();
  const Piece& piece = pieces[i];
  if (!piece.is_var) {
    if (!path.starts_with(piece.text)) return false;
    return MatchPieces(pieces, i + 1, path.substr(piece.text.size()), req);
  }
  std::size_t longest = path.find('/');
  if (longest == std::string_view::npos) longest = path.size();
  // Shorter captures are tried when the rest fails: "{a}-{b}" on "x-y-z" ends with a = "x-y" and b
  // = "z". n stops at 1, so a variable is never empty.
  for (std::size_t n = longest; n > 0; --n) {
    req.vars.emplace_back(piece.text, std::string(path.substr(0, n)));
    if (MatchPieces(pieces, i + 1, path.substr(n), req)) return true;
    // Undoes this attempt's capture, so a failed match leaves req.vars as it found it.
    req.vars.pop_back();
  }
  return false;
}

// Not a coroutine: the awaitable returned is the answering handler's own, so that routing costs
// no coroutine frame.
asio::awaitable<void> Router::Serve(Request& req, ResponseWriter& w) {
  if (!IsClean(req.path)) {
    if (const Handler* fallback = FallbackFor(req.path, false)) {
      req.vars.clear();
      return (*fallback)(req, w);
    }
    std::string location;
    if (!req.scheme.empty()) {
      // An absolute-form target keeps its scheme and host.
      location = req.scheme + "://" + url::Escape(req.authority, url::Mode::kHost);
    }
    // req.path is decoded, so the cleaned path must be escaped again before it goes into a header.
    location += url::EscapePath(CleanPath(req.path));
    // Tests the flag rather than the text, so a bare trailing "?" survives the redirect.
    if (req.has_query) {
      location.push_back('?');
      location.append(req.raw_query);
    }
    w.Header().Set("Location", std::move(location));
    w.WriteHeader(301);
    return Answered();
  }
  const std::string_view path = req.path;
  for (const Route& route : routes_) {
    bool match = false;
    switch (route.kind) {
      case Kind::kExact:
        match = path == route.path;
        break;
      case Kind::kPrefix:
        match = path.starts_with(route.path);
        break;
      case Kind::kTemplate:
        // MatchPieces only appends, so variables already in the request must go first.
        req.vars.clear();
        match = MatchPieces(route.pieces, 0, path, req);
        break;
    }
    if (match) {
      if (route.kind != Kind::kTemplate) req.vars.clear();
      return route.handler(req, w);
    }
  }
  req.vars.clear();
  if (const Handler* fallback = FallbackFor(path, true)) return (*fallback)(req, w);
  if (not_found_) return not_found_(req, w);
  return ErrorAnswer(w, 404, "404 page not found");
}

Handler Router::AsHandler() {
  return [this](Request& req, ResponseWriter& w) { return Serve(req, w); };
}

}  // namespace http
