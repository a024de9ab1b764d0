/*
 * Lets the operator take short links down, lift takedowns and list them over HTTP. AddRoutes binds
 * the paths and picks a handler by request method. A takedown checks its input first, then writes
 * through the store, and counts, logs and answers after the write has succeeded, so a refused or
 * failed call leaves the counters as they were. The hook runs once a token's takedown is stored:
 * here for a single token, inside the store's batch loop for a domain.
 */
#include "abuse/takedown_api.h"

#include <optional>
#include <string>

#include "abuse/host.h"
#include "abuse/takedown_store.h"
#include "log/log.h"
#include "store/takedowns.h"
#include "text/quote.h"

namespace shortener::abuse {

namespace {

// Adds the line feed itself. `line` is a view and must live until the write is done: the handlers
// co_await the call in the same expression, which keeps a temporary such as `shown + " disabled"`
// alive that long.
asio::awaitable<void> Answer(http::ResponseWriter& w, int status, std::string_view line) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(line);
  body.push_back('\n');
  co_await w.Write(body);
}

// AddRoutes returns this awaitable without awaiting it, so `allow` has to outlive the route's
// lambda, as the string literals passed there do.
asio::awaitable<void> NotAllowed(http::ResponseWriter& w, std::string_view allow) {
  w.Header().Set("Allow", std::string(allow));
  co_await Answer(w, 405, "405 method not allowed");
}

asio::awaitable<void> Unavailable(http::ResponseWriter& w, const mysql::Error& e) {
  logging::Print("takedown: " + text::EscapeForLog(e.text));
  co_await Answer(w, 503, "503 service unavailable");
}

// Whether `t` could be stored at all. "/{token}" looks up whatever the path names, so a
// takedown takes whatever could be stored too (four-character draws, aliases, imported tokens):
// the database decides, and only what no token column can hold is answered without asking it.
bool CouldBeStored(std::string_view t) { return !t.empty() && t.size() <= kMaxTokenBytes; }

// UTF-8 text without control characters: one line that any log or terminal shows as it is.
bool IsOneLineText(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7f) return false;
      ++i;
      continue;
    }
    // The lead byte gives the length. 0x80 to 0xbf are continuation bytes, and 0xc0 and 0xc1 could
    // start nothing but overlong forms, so these give 0 and are refused. The size check keeps the
    // loop below inside the text.
    std::size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    if (n == 0 || c > 0xf4 || i + n > s.size()) return false;
    // The mask keeps the lead byte's payload: 5 bits for two bytes, 4 for three, 3 for four. For
    // C3 A9, 0xc3 & 0x1f is 3, and (3 << 6) | 0x29 gives U+00E9.
    char32_t r = c & (0x7f >> n);
    for (std::size_t k = 1; k < n; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xc0) != 0x80) return false;
      r = (r << 6) | (b & 0x3f);
    }
    // Refuses overlong forms, values past U+10FFFF, surrogates and the controls U+0080 to U+009F;
    // C2 85, for example, is well formed but decodes to U+0085.
    if ((n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10ffff)) ||
        (r >= 0xd800 && r <= 0xdfff) || (r >= 0x80 && r <= 0x9f)) {
      return false;
    }
    i += n;
  }
  return true;
}

// The reason from the body; on failure the answer has been given and nullopt is returned.
asio::awaitable<std::optional<std::string>> ReadReason(http::Request& req,
                                                       http::ResponseWriter& w) {
  // One byte more than the limit leaves room for the line feed after a reason of exactly 500
  // bytes.
  auto body = co_await http::ReadAll(*req.body, kMaxReasonBytes + 1);
  if (!body) {
    // Part of the body may still be unread, and its bytes would be taken for the next request if
    // the connection were kept.
    req.close_after_answer = true;
    if (body.error().kind == http::ReadAllError::kTooLarge) {
      co_await Answer(w, 413, "the reason is longer than 500 bytes");
    } else {
      co_await Answer(w, 400, body.error().text);
    }
    co_return std::nullopt;
  }
  std::string reason = std::move(*body);
  if (reason.ends_with('\n')) reason.pop_back();
  if (reason.ends_with('\r')) reason.pop_back();
  if (reason.empty()) {
    co_await Answer(w, 400, "a reason is required as the body");
    co_return std::nullopt;
  }
  if (reason.size() > kMaxReasonBytes) {
    co_await Answer(w, 413, "the reason is longer than 500 bytes");
    co_return std::nullopt;
  }
  if (!IsOneLineText(reason)) {
    co_await Answer(w, 400, "the reason must be UTF-8 text on one line");
    co_return std::nullopt;
  }
  co_return reason;
}

}  // namespace

asio::awaitable<void> TakedownApi::Disable(http::Request& req, http::ResponseWriter& w) const {
  std::string token(req.Var("token"));
  auto reason = co_await ReadReason(req, w);
  if (!reason) co_return;
  if (!CouldBeStored(token)) {
    co_await Answer(w, 404, "404 not found");
    co_return;
  }
  auto done = co_await store::DisableToken(db_, token, *reason);
  if (!done) {
    co_await Unavailable(w, done.error());
    co_return;
  }
  if (!*done) {
    co_await Answer(w, 404, "404 not found");
    co_return;
  }
  Bump(stats_.takedowns);
  // Called after the write, so that a lookup which asks the database once the hook has dropped the
  // token finds the takedown.
  if (on_disabled_) on_disabled_(token);
  const std::string shown = text::EscapeForLog(token);
  logging::Print("takedown: " + shown + " disabled: " + text::EscapeForLog(*reason));
  co_await Answer(w, 200, shown + " disabled");
}

asio::awaitable<void> TakedownApi::Enable(http::Request& req, http::ResponseWriter& w) const {
  std::string token(req.Var("token"));
  if (!CouldBeStored(token)) {
    co_await Answer(w, 404, "404 not found");
    co_return;
  }
  auto done = co_await EnableToken(db_, token);
  if (!done) {
    co_await Unavailable(w, done.error());
    co_return;
  }
  const std::string shown = text::EscapeForLog(token);
  // A stored link that is not down and an unknown token give the same 404, since the takedowns
  // table alone is asked.
  if (!*done) {
    co_await Answer(w, 404, shown + " is not disabled");
    co_return;
  }
  Bump(stats_.takedowns_lifted);
  logging::Print("takedown: " + shown + " enabled");
  co_await Answer(w, 200, shown + " enabled");
}

asio::awaitable<void> TakedownApi::DisableDomain(http::Request& req,
                                                 http::ResponseWriter& w) const {
  std::string given(req.Var("domain"));
  auto reason = co_await ReadReason(req, w);
  if (!reason) co_return;
  auto domain = NormaliseDomain(given);
  if (!domain) {
    co_await Answer(w, 400, "not a domain: " + text::Quote(given));
    co_return;
  }
  // Qualified, because inside the class the plain name finds this member instead of the store's
  // function.
  auto done = co_await abuse::DisableDomain(db_, *domain, *reason, on_disabled_);
  if (!done) {
    co_await Unavailable(w, done.error());
    co_return;
  }
  stats_.takedowns.fetch_add(*done, std::memory_order_relaxed);
  std::string summary = std::to_string(*done) + " links to " + *domain + " disabled";
  logging::Print("takedown: " + summary + ": " + text::EscapeForLog(*reason));
  co_await Answer(w, 200, summary);
}

asio::awaitable<void> TakedownApi::List(http::Request&, http::ResponseWriter& w) const {
  // The whole list is read before the status is sent, so a failure on a later page can still be
  // answered with 503.
  auto list = co_await ListTakedowns(db_);
  if (!list) {
    co_await Unavailable(w, list.error());
    co_return;
  }
  std::string body;
  for (const Takedown& t : *list) {
    body += text::EscapeForLog(t.token) + "\t" + t.created_at + "\t" +
            (t.domain.empty() ? std::string("-") : text::EscapeForLog(t.domain)) + "\t" +
            text::EscapeForLog(t.reason) + "\n";
  }
  // Repeats Answer's headers instead of calling it: the lines already end in line feeds, and
  // Answer would add an empty one.
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  co_await w.Write(body);
}

// The lambdas return the handler's awaitable and are not coroutines themselves, so the running
// handler does not depend on their captures.
void TakedownApi::AddRoutes(http::Router& router) const {
  router.Exact("/takedowns",
               [this](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
                 if (req.method == "GET" || req.method == "HEAD") return List(req, w);
                 return NotAllowed(w, "GET, HEAD");
               });
  router.Template("/takedowns/domain/{domain}",
                  [this](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
                    if (req.method == "POST") return DisableDomain(req, w);
                    return NotAllowed(w, "POST");
                  });
  router.Template("/takedowns/{token}",
                  [this](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
                    if (req.method == "POST") return Disable(req, w);
                    if (req.method == "DELETE") return Enable(req, w);
                    return NotAllowed(w, "POST, DELETE");
                  });
}

}  // namespace shortener::abuse
