/*
 * Puts a bearer check in front of a router whose three built-in handlers answer with a fixed text,
 * the readiness probe's result or the rendered registry. Serve is the way in, and AsHandler only
 * wraps it. The check runs before routing, so a caller without the token cannot tell known paths
 * from unknown ones.
 */
#include "operations/endpoints.h"

#include <string>

#include "http/error_answer.h"
#include "metrics/text_format.h"

namespace shortener::operations {
namespace {

asio::awaitable<void> Answer(http::ResponseWriter& w, int status, std::string_view content_type,
                             std::string_view body) {
  w.Header().Set("Content-Type", std::string(content_type));
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  co_await w.Write(body);
}

constexpr std::string_view kPlain = "text/plain; charset=utf-8";

// Answers anything but GET and HEAD with 405.
http::Handler GetOnly(http::Handler h) {
  // h lives in the closure, not in the coroutine's frame, so the returned Handler must stay alive
  // until the awaitable it gave has finished.
  return [h = std::move(h)](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    if (req.method != "GET" && req.method != "HEAD") {
      w.Header().Set("Allow", "GET, HEAD");
      co_await http::ErrorAnswer(w, 405, "405 method not allowed");
      co_return;
    }
    co_await h(req, w);
  };
}

}  // namespace

OperatorEndpoints::OperatorEndpoints(const metrics::Registry& registry, mysql::Pool& pool,
                                     const DrainFlag& drain, std::string_view token,
                                     std::chrono::milliseconds ready_timeout)
    : registry_(registry), probe_(pool, drain, ready_timeout), bearer_(token) {
  // These lambdas are bound to this object through this; in a copied object the router would still
  // call into the first one, hence the deleted copy operations.
  router_.Exact("/healthz", GetOnly([this](http::Request& r, http::ResponseWriter& w) {
                  return Healthz(r, w);
                }));
  router_.Exact("/readyz", GetOnly([this](http::Request& r, http::ResponseWriter& w) {
                  return Readyz(r, w);
                }));
  router_.Exact("/metrics", GetOnly([this](http::Request& r, http::ResponseWriter& w) {
                  return Exposition(r, w);
                }));
}

asio::awaitable<void> OperatorEndpoints::Serve(http::Request& req, http::ResponseWriter& w) {
  if (!bearer_.Allows(req.headers)) {
    w.Header().Set("WWW-Authenticate", "Bearer");
    w.Header().Set("Cache-Control", "no-store");
    co_await http::ErrorAnswer(w, 401, "401 unauthorized");
    co_return;
  }
  // Covers the answers the router gives itself, such as 404, and routes added through router();
  // the built-in handlers set the same value again in Answer.
  w.Header().Set("Cache-Control", "no-store");
  co_await router_.Serve(req, w);
}

http::Handler OperatorEndpoints::AsHandler() {
  return [this](http::Request& r, http::ResponseWriter& w) { return Serve(r, w); };
}

asio::awaitable<void> OperatorEndpoints::Healthz(http::Request&, http::ResponseWriter& w) {
  co_await Answer(w, 200, kPlain, "ok");
}

asio::awaitable<void> OperatorEndpoints::Readyz(http::Request&, http::ResponseWriter& w) {
  auto ready = co_await probe_.Check();
  if (ready) {
    co_await Answer(w, 200, kPlain, "ok");
  } else {
    co_await Answer(w, 503, kPlain, ready.error());
  }
}

asio::awaitable<void> OperatorEndpoints::Exposition(http::Request&, http::ResponseWriter& w) {
  // Held in a local because Answer takes only a view, and the text must last until the write has
  // finished.
  std::string body = registry_.Render();
  co_await Answer(w, 200, metrics::kTextContentType, body);
}

}  // namespace shortener::operations
