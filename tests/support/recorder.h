// A ResponseWriter that keeps the answer in memory, for handler unit tests: the status, the
// headers (live, as the handler sets them, and as they stood when the head "went out"), and the
// body bytes. Follows the writer's contract: the first status counts, the first Write without
// a status sets 200. Not thread-safe; one per request.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <source_location>
#include <string>
#include <string_view>

#include "http/handler.h"
#include "http/headers.h"
#include "http/request.h"
#include "http/response.h"

namespace testing_support {

class Recorder final : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return headers; }
  void WriteHeader(int code, std::source_location where = std::source_location::current()) override;
  asio::awaitable<bool> Write(std::string_view data) override;
  int Status() const override { return status; }

  int status = 0;              // 0 until WriteHeader or Write
  http::Headers headers;       // what Header() returns
  http::Headers head_headers;  // snapshot taken when the status was first set
  std::string body;
  int write_header_calls = 0;  // every WriteHeader call, the ignored ones too
  int write_calls = 0;         // Write calls, empty ones included
  std::size_t largest_write = 0;
};

// Runs handler(req, rec) to its end on a private io_context; an exception thrown by the
// handler propagates to the caller.
void RunHandler(const http::Handler& handler, http::Request& req, Recorder& rec);

}  // namespace testing_support
