// The request-head parser: a pure state machine over the bytes of one request head (request
// line and header block), with the head budget built in. It never touches a socket: the
// connection hands it every byte received so far for the current request and gets back "need
// more", "done" (with the head's size) or the refusal to send. Also the exact bytes of each
// raw refusal. Used by the connection; one parser per connection, not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/request.h"

namespace http {

// Request line plus header block: 1 MiB plus 4 KiB.
inline constexpr std::size_t kMaxHeadBytes = 1052672;

// Why a head was refused; each has its own raw answer (RefusalAnswer).
enum class HeadError {
  kNone,
  kTooLarge,                     // 431
  kUnsupportedTransferEncoding,  // 501
  kUnsupportedVersion,           // 505 "unsupported protocol version"
  kMissingHost,                  // 400 "missing required Host header"
  kMalformedHost,                // 400 "malformed Host header"
  kInvalidHeaderName,            // 400 "invalid header name"
  kInvalidHeaderValue,           // 400 "invalid header value"
  kBadRequest,                   // 400 without detail
};

// The bytes written for a refused request: an HTTP/1.1 status line, Content-Type and
// "Connection: close", an empty line and the body; no Date and no Content-Length.
std::string RefusalAnswer(HeadError error);

class RequestParser {
 public:
  enum class Status { kNeedMore, kDone, kError };

  explicit RequestParser(std::size_t limit = kMaxHeadBytes) : limit_(limit) {}

  // Forgets the previous request.
  void Reset();

  // `data` holds every byte received so far for this request, from its first byte (it may
  // hold bytes beyond the head, e.g. the body). Each call must pass the bytes of the previous
  // call followed by any new ones; bytes already scanned are not scanned again. On kDone the
  // head is parsed into `req` (method, target and its parts, proto, headers, host,
  // content_length); the fields the connection owns (remote_addr, body, vars, ...) are left
  // alone.
  Status Parse(std::string_view data, Request& req);

  HeadError Error() const { return error_; }
  // After kDone: the bytes of the head, its final empty line included.
  std::size_t HeadSize() const { return head_size_; }
  // After kDone: the body is chunked (else it has req.content_length bytes).
  bool Chunked() const { return chunked_; }
  // After kDone: the connection must close after the answer: a "close" token in any
  // Connection field (it wins over every other token), HTTP/1.0 without "keep-alive", or a
  // head whose framing a peer might read differently (Content-Length beside Transfer-Encoding,
  // or Transfer-Encoding on HTTP/1.0), so that no byte after this request is taken as the next.
  bool WantsClose() const { return wants_close_; }
  // After kDone: an HTTP/1.0 request that stays open by keep-alive: it asked for keep-alive and
  // WantsClose() is false (the two are never both true).
  bool WantsKeepAlive10() const { return wants_keep_alive_10_; }

 private:
  Status Fail(HeadError e) {
    error_ = e;
    return Status::kError;
  }
  HeadError ParseHead(std::string_view head, Request& req);
  HeadError ParseRequestLine(std::string_view line, Request& req);
  HeadError ParseFraming(Request& req);

  std::size_t limit_;
  std::size_t scanned_ = 0;     // bytes of data already looked at
  std::size_t line_start_ = 0;  // where the line being scanned begins
  bool have_request_line_ = false;
  std::size_t head_size_ = 0;
  HeadError error_ = HeadError::kNone;
  bool chunked_ = false;
  bool framing_suspect_ = false;  // see WantsClose
  bool wants_close_ = false;
  bool wants_keep_alive_10_ = false;
};

// Whether the comma-separated list `list` (one header value, e.g. of "Expect") holds `token`:
// an element that, without its blanks, equals it without regard to ASCII case.
bool ListHasToken(std::string_view list, std::string_view token);
// Whether any field `name` (e.g. every "Connection" field) holds `token`, as ListHasToken.
bool HeaderValuesContainToken(const Headers& headers, std::string_view name,
                              std::string_view token);

// Whether `name` is a non-empty token (RFC 9110): the header-name check shared by the parser
// and the answer writer.
bool ValidHeaderName(std::string_view name);

}  // namespace http
