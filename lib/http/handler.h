// A request handler: a coroutine that turns a request into an answer. Handlers run
// concurrently on many connections; each call has its own request and writer.
#pragma once

#include <asio/awaitable.hpp>
#include <functional>

#include "http/request.h"
#include "http/response.h"

namespace http {

using Handler = std::function<asio::awaitable<void>(Request&, ResponseWriter&)>;

}  // namespace http
