#include "http/error_answer.h"

#include <string>

namespace http {

asio::awaitable<void> ErrorAnswer(ResponseWriter& w, int status, std::string_view message) {
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  // The body is put together on the stack when it is short, as it nearly always is.
  char line[256];
  if (message.size() < sizeof line) {
    message.copy(line, message.size());
    line[message.size()] = '\n';
    co_await w.Write(std::string_view(line, message.size() + 1));
    co_return;
  }
  std::string body(message);
  body.push_back('\n');
  co_await w.Write(body);
}

}  // namespace http
