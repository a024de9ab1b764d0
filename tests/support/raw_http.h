// A small blocking HTTP client over a raw loopback TCP socket, for tests that check the exact
// bytes a server sends: send any bytes (even malformed ones), read until the server closes or
// until one whole answer has arrived. Every wait has a deadline, so a test never hangs on a
// server that stays silent. One client per connection; not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

inline constexpr std::chrono::milliseconds kRawTimeout{5000};

class RawHttp {
 public:
  // Connects to host:port (an IPv4 or IPv6 literal on loopback), from `source` (an address of
  // the same family, e.g. "127.0.0.2", to appear as another client) when it is not empty.
  explicit RawHttp(std::uint16_t port, const std::string& host = "127.0.0.1",
                   const std::string& source = "");
  ~RawHttp();
  RawHttp(const RawHttp&) = delete;
  RawHttp& operator=(const RawHttp&) = delete;

  bool Connected() const { return fd_ >= 0; }

  // Sends every byte. While the peer does not read, whatever it sends is gathered, so a
  // server that answers early and stops reading cannot deadlock the test. False when the peer
  // closed or reset the connection before all bytes went out, or on timeout.
  bool Send(std::string_view bytes, std::chrono::milliseconds timeout = kRawTimeout);
  // Half-closes: the peer sees the end of the stream.
  void ShutdownSend();

  // Every byte received until the peer closes (or resets) the connection, or until the
  // timeout; bytes already gathered come first.
  std::string ReadUntilClose(std::chrono::milliseconds timeout = kRawTimeout);
  // The bytes of the next whole answer (head, then the body framed by Content-Length, chunked
  // coding, or the close), or nullopt when none is complete before the close or the timeout.
  // `no_body` is for answers to HEAD. An interim 1xx answer counts as an answer of its own.
  std::optional<std::string> ReadAnswer(bool no_body = false,
                                        std::chrono::milliseconds timeout = kRawTimeout);
  // Whether the peer closes (end of stream or reset) before the timeout; bytes that arrive
  // meanwhile are kept for the next read.
  bool WaitClosed(std::chrono::milliseconds timeout = kRawTimeout);
  // Bytes received but not yet returned by a read.
  const std::string& Pending() const { return pending_; }

 private:
  // Waits for bytes until `deadline`; false on end of stream, error or timeout.
  bool ReceiveSome(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  bool closed_ = false;
  std::string pending_;
};

// One answer taken apart.
struct Answer {
  std::string status_line;  // "HTTP/1.1 200 OK"
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;                                          // chunked coding removed
  bool chunked = false;

  // The first value of `name` (exact case), or "" when absent.
  std::string Header(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Names() const;
};

// The length of the first whole answer in `bytes`, or 0 when it is not complete yet.
// `at_end`: the stream has ended, so a body without framing ends here.
std::size_t AnswerLength(std::string_view bytes, bool no_body, bool at_end);

// Parses the first whole answer in `bytes`; nullopt when it is incomplete or malformed.
std::optional<Answer> ParseAnswer(std::string_view bytes, bool no_body = false, bool at_end = true);

}  // namespace testing_support
