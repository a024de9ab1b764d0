/*
 * Turns a half-prepared answer into a short text error.
 */
#include "http/error_answer.h"

#include <string>

namespace http {

asio::awaitable<void> ErrorAnswer(ResponseWriter& w, int status, std::string_view message) {
  // A length set earlier for another body would not fit this one.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  co_await w.Write(body);
}

}  // namespace http
