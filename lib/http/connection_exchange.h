// What one request of a connection needs, an Exchange: the read buffer, the head parser, the
// request, the answer writer and the body's framing. A persistent connection spends most of
// its life waiting for its next request, so it holds an exchange only while a request is read
// or answered (or bytes of the next one are buffered); in between the exchange waits in a small
// per-thread cache, for whichever connection of the thread gets bytes next.
// Used by the connection only (connection*.cpp): the wait for the first bytes takes an
// exchange from the cache, and the connection gives it back once nothing more is buffered.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "http/body_framing.h"
#include "http/connection.h"
#include "http/read_buffer.h"
#include "http/request.h"
#include "http/request_parser.h"
#include "http/response_writer.h"

namespace http {

// The first buffer of every exchange, enough for the usual head.
inline constexpr std::size_t kInitialBuffer = 4096;

struct Connection::Exchange final : AnswerTransport {
  // The body of the current request as the handler reads it.
  class ConnectionBody final : public Body {
   public:
    explicit ConnectionBody(Exchange& x) : x_(x) {}
    asio::awaitable<std::expected<std::size_t, std::string>> Read(std::span<char> out) override {
      return x_.conn->ReadBody(out, true);
    }

   private:
    Exchange& x_;
  };

  Exchange() { request.body = &body; }

  bool SendNow(std::string& bytes) override { return conn->SendNow(bytes); }
  asio::awaitable<bool> Send(std::string& bytes) override { return conn->Send(bytes); }
  asio::awaitable<bool> BeforeHead() override { return conn->BeforeHead(); }
  std::optional<bool> BeforeHeadNow() override { return conn->BeforeHeadNow(); }

  // What a cached exchange must not keep: the last request and answer, and a buffer grown
  // past the usual size.
  void Clear();

  Connection* conn = nullptr;

  // Bytes received and not yet used are buf[rpos, wpos).
  ReadBuffer buf;
  std::size_t cap = 0;
  std::size_t rpos = 0;
  std::size_t wpos = 0;

  RequestParser parser;
  Request request;
  ConnectionBody body{*this};
  AnswerWriter writer{*this};
  BodyFraming framing;              // the current request's body
  std::unique_ptr<char[]> scratch;  // where drained bytes go
  bool big_head = false;            // a head longer than the first buffer was read
};

// An exchange from this thread's cache, or a new one, with its first buffer; null when memory
// runs out. Never throws: the reactor calls it.
Connection::Exchange* TakeCachedExchange() noexcept;

// Gives back a cleared exchange (one fresh from TakeCachedExchange, or after Clear()).
void GiveBackExchange(Connection::Exchange* x) noexcept;

}  // namespace http
