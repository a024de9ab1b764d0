// The answer side of a request, as a handler sees it. The server behind it decides the framing
// (Content-Length, chunked, or close-delimited), adds Date, sniffs a missing Content-Type and
// drops the body of a HEAD answer.
#pragma once

#include <asio/awaitable.hpp>
#include <source_location>
#include <string_view>

#include "http/headers.h"

namespace http {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The headers the handler sets; changes after the head has gone out have no effect.
  virtual Headers& Header() = 0;

  // Sets the status. Only the first call counts; a later one logs a warning naming `where`.
  virtual void WriteHeader(int status,
                           std::source_location where = std::source_location::current()) = 0;

  // Appends body bytes; the first write without a status sets 200. Returns false once the
  // client is gone (later writes are dropped), which handlers may ignore.
  virtual asio::awaitable<bool> Write(std::string_view data) = 0;

  // The status set so far, 0 if none.
  virtual int Status() const = 0;
};

}  // namespace http
