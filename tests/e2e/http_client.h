// A minimal asynchronous HTTP/1.1 client for the soak: one loopback TCP connection, raw bytes
// out, whole answers in. Every operation takes a deadline, so no client of the soak can wait
// forever on a service that stops answering. Used only by soak.cpp; one io_context thread, so
// nothing here is thread-safe.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace soak {

using Clock = std::chrono::steady_clock;

// One answer taken apart.
struct Answer {
  int status = 0;
  std::string reason;  // the status line after the code: "OK", "Bad Request: ..."
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // chunked coding removed
  bool chunked = false;
  bool framed_by_close = false;

  // The first value of `name` (letters compared without case), or "" when absent.
  std::string Header(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Whether the service said it closes the connection after this answer.
  bool Closes() const;
};

enum class ParseState { kNeedMore, kDone, kBad };

// Parses the first answer in `bytes`. `no_body`: the answer to a HEAD request. `at_end`: the
// stream has ended, so a body framed by the close ends here. On kDone `consumed` is its length.
ParseState ParseAnswer(std::string_view bytes, bool no_body, bool at_end, Answer& out,
                       std::size_t& consumed);

// How an exchange ended when it did not end with an answer.
enum class Failure {
  kNone,
  kConnectRefused,  // nothing listens: the service is gone
  kConnectOther,
  kTimeout,   // the deadline passed
  kClosed,    // the service closed before a whole answer
  kReset,     // the connection was reset
  kMalformed  // bytes that are not an HTTP answer
};
const char* FailureName(Failure f);

class Conn {
 public:
  explicit Conn(asio::io_context& io) : socket_(io) {}

  bool IsOpen() const { return socket_.is_open(); }

  // Connects to 127.0.0.1:port.
  asio::awaitable<Failure> Connect(std::uint16_t port, Clock::time_point deadline);
  // Writes every byte of `bytes`.
  asio::awaitable<Failure> Send(std::string_view bytes, Clock::time_point deadline);
  // Reads the next whole answer.
  asio::awaitable<Failure> Read(bool no_body, Clock::time_point deadline, Answer& out);

  // An orderly close (FIN), or an abortive one (RST: linger with zero time).
  void Close();
  void Reset();

 private:
  asio::ip::tcp::socket socket_;
  std::string pending_;  // bytes received beyond the last answer
  bool eof_ = false;
};

}  // namespace soak
