/*
 * The first WriteHeader or Write settles the status and copies the headers, and RunHandler drives
 * a handler coroutine against a Recorder until the io_context has no work left.
 */
#include "recorder.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>

namespace testing_support {

void Recorder::WriteHeader(int code, std::source_location) {
  ++write_header_calls;
  if (status != 0) return;
  status = code;
  head_headers = headers;
}

asio::awaitable<bool> Recorder::Write(std::string_view data) {
  ++write_calls;
  if (data.size() > largest_write) largest_write = data.size();
  if (status == 0) {
    status = 200;
    head_headers = headers;
  }
  body.append(data);
  co_return true;
}

void RunHandler(const http::Handler& handler, http::Request& req, Recorder& rec) {
  asio::io_context io;
  asio::co_spawn(io, handler(req, rec), [](std::exception_ptr e) {
    // Thrown inside io.run(), which lets it pass on to RunHandler's caller.
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

}  // namespace testing_support
