// The request router: exact paths, path templates with one-segment variables and path
// prefixes, tried in registration order on the percent-decoded path, after the clean-path
// redirect. Routes are registered before serving; Serve is then safe to call concurrently.
#pragma once

#include <asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/handler.h"

namespace http {

class Router {
 public:
  // Matches `path` and nothing else, byte for byte ("/stats" does not match "/stats/").
  void Exact(std::string path, Handler h);
  // Matches the whole path against `pattern`, where "{name}" stands for one or more bytes other
  // than "/" and the matched (decoded) text becomes the request variable `name`.
  void Template(std::string pattern, Handler h);
  // Matches every path that begins with `prefix`, the prefix itself included.
  void Prefix(std::string prefix, Handler h);
  // Hands the paths below `prefix` that no route takes to `h`, which answers them itself: a
  // request whose path, or that path in canonical form, begins with `prefix` never gets the
  // clean-path redirect; `h` answers it when it is not canonical or when no route matches.
  void Fallback(std::string prefix, Handler h);
  // Answers the canonical paths that no route and no fallback takes, in place of the 404 error
  // answer (for instance to count them).
  void NotFound(Handler h) { not_found_ = std::move(h); }

  // A request whose path is not in canonical form (see CleanPath) gets a 301 to the canonical
  // path and no route runs. Otherwise the first matching route handles it; when none matches
  // the answer is the 404 error answer "404 page not found". Paths of a Fallback are the
  // exception. The route is chosen when Serve is called; what it returns is the awaitable of
  // the chosen handler itself.
  asio::awaitable<void> Serve(Request& req, ResponseWriter& w);

  // A Handler that calls Serve; the Router must outlive it.
  Handler AsHandler();

 private:
  enum class Kind { kExact, kTemplate, kPrefix };
  // A template piece: literal text, or a variable when `is_var` (text is then its name).
  struct Piece {
    bool is_var = false;
    std::string text;
  };
  struct Route {
    Kind kind;
    std::string path;  // the exact path, the prefix, or the template as written
    std::vector<Piece> pieces;
    Handler handler;
  };

  static bool MatchPieces(const std::vector<Piece>& pieces, size_t i, std::string_view path,
                          Request& req);
  // The fallback for `path` (null: none); `clean` says whether the path is canonical already.
  const Handler* FallbackFor(std::string_view path, bool clean) const;

  std::vector<Route> routes_;
  std::vector<Route> fallbacks_;  // prefixes, in registration order
  Handler not_found_;             // empty: the 404 error answer
};

}  // namespace http
