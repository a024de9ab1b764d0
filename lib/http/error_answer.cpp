#include "http/error_answer.h"

#include <optional>
#include <string>
#include <utility>

#include "http/response_writer.h"

namespace http {
namespace {

// The body written through the server's writer without a coroutine of its own, put together on
// the stack: the usual case. nullopt when w.Write must be awaited.
std::optional<bool> WriteBodyNow(ResponseWriter& w, std::string_view message) {
  char line[kHoldBackBytes];
  if (message.size() >= sizeof line) return std::nullopt;
  message.copy(line, message.size());
  line[message.size()] = '\n';
  return WriteNow(w, std::string_view(line, message.size() + 1));
}

// The body when it must be awaited.
asio::awaitable<void> WriteBody(ResponseWriter& w, std::string body) { co_await w.Write(body); }

}  // namespace

// Not a coroutine: with the server's writer the whole answer is done before it returns.
asio::awaitable<void> ErrorAnswer(ResponseWriter& w, int status, std::string_view message) {
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  if (WriteBodyNow(w, message).has_value()) return Answered();
  std::string body(message);
  body.push_back('\n');
  return WriteBody(w, std::move(body));
}

}  // namespace http
