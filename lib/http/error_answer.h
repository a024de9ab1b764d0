// The plain-text error answer: the status, Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", and the message plus one line feed as body.
#pragma once

#include <asio/awaitable.hpp>
#include <string_view>

#include "http/response.h"

namespace http {

asio::awaitable<void> ErrorAnswer(ResponseWriter& w, int status, std::string_view message);

}  // namespace http
