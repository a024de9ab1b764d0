// How a request body is delimited and how far it has been read: by its Content-Length or by
// chunked coding, with the client's "Expect: 100-continue" in front of it. A state machine over
// bytes the connection already holds; it never touches a socket. The connection hands it the
// bytes received after the head, reads a Content-Length body straight into the handler's
// buffer when nothing is buffered, and sends the interim answer when ContinuePending says one
// is owed. Also what the connection asks of a body when the answer is done: whether it has
// ended, failed, or may still be arriving. One per connection, started afresh for each
// request; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "http/chunked.h"

namespace http {

class BodyFraming {
 public:
  // A new request's body: chunked, or `content_length` bytes long (0 when it has none).
  void Start(bool chunked, std::int64_t content_length);
  // The client asked for "100 Continue" before it sends the body.
  void ExpectContinue() { expect_continue_ = true; }

  bool Chunked() const { return chunked_; }
  // Every byte of the body has been read.
  bool Ended() const { return ended_; }
  // The body could not be read whole: the client closed early, or its chunked coding is
  // malformed. Every later read fails with Error().
  bool Failed() const { return failed_; }
  const std::string& Error() const { return error_; }
  // Marks the body failed with `text`; returns the failure, for the reader to pass on.
  std::unexpected<std::string> Fail(std::string text);

  // Whether "100 Continue" is owed: asked for and not yet sent.
  bool ContinuePending() const { return expect_continue_ && !continue_sent_; }
  void ContinueSent() { continue_sent_ = true; }

  // Whether bytes of the body may still be on their way: it has neither ended nor failed, and
  // the client is not waiting for "100 Continue" before sending it.
  bool MayBeArriving() const;
  // Whether more than `limit` bytes of a Content-Length body are still to come.
  bool MoreThanLeft(std::size_t limit) const;

  struct Step {
    std::size_t consumed = 0;  // bytes of `in` used (framing included)
    std::size_t produced = 0;  // body bytes written to `out`
  };
  // Takes body bytes from `in` (bytes received after the head) into `out`. A chunked body that
  // turns out malformed fails (Failed()); one that is complete ends (Ended()).
  Step Take(std::string_view in, std::span<char> out);

  // For a Content-Length body: how many of `want` bytes may be read straight from the socket
  // into the handler's buffer (none past the body's end); then Took(n) with what arrived.
  std::size_t DirectReadSize(std::size_t want) const;
  void Took(std::size_t n);

 private:
  bool chunked_ = false;
  std::int64_t remaining_ = 0;  // for a Content-Length body
  ChunkedDecoder decoder_;
  bool ended_ = true;
  bool failed_ = false;
  std::string error_;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
};

}  // namespace http
