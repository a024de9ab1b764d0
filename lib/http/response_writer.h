// The concrete ResponseWriter behind every handler: it holds back the first 2,048 body bytes,
// then forms the head (status line, the handler's headers sorted by name, Date,
// Content-Length, a sniffed Content-Type, Connection, Transfer-Encoding) and frames the body
// with Content-Length, chunked coding or the connection's close. It never sees a socket: bytes
// go to an AnswerTransport, which the connection implements. One writer per connection, reused
// for each request; not thread-safe.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "http/headers.h"
#include "http/response.h"

namespace http {

// Body bytes held back before the head is formed.
inline constexpr std::size_t kHoldBackBytes = 2048;

// Each step has a form that does not wait, tried first: an answer that goes out whole at once
// then costs no coroutine of the transport's.
class AnswerTransport {
 public:
  virtual ~AnswerTransport() = default;
  // Sends what the connection takes of `bytes` at once, without waiting, and removes it from
  // `bytes`; false once the client is gone.
  virtual bool SendNow(std::string& bytes) = 0;
  // Sends every byte of `bytes` and clears it; false once the client is gone.
  virtual asio::awaitable<bool> Send(std::string& bytes) = 0;
  // Called once per answer just before its head is formed, unless the connection is already
  // known to close: reads and drops what is left of the request body. Returns true when the
  // connection must close after this answer.
  virtual asio::awaitable<bool> BeforeHead() = 0;
  // What BeforeHead would return, when that is known without reading; nullopt when the body
  // must be read first (BeforeHead is then called).
  virtual std::optional<bool> BeforeHeadNow() = 0;
};

// What the writer must know about the request it answers.
struct AnswerContext {
  bool head = false;           // a HEAD request: no body bytes go out
  bool http11 = true;          // else HTTP/1.0: no chunking, "HTTP/1.0" status line
  bool close = false;          // the connection closes after this answer whatever happens
  bool keep_alive_10 = false;  // an HTTP/1.0 request that asked for keep-alive
};

class AnswerWriter final : public ResponseWriter {
 public:
  explicit AnswerWriter(AnswerTransport& transport) : transport_(transport) {}

  // Starts a new answer.
  void Reset(const AnswerContext& context);

  Headers& Header() override { return headers_; }
  void WriteHeader(int status,
                   std::source_location where = std::source_location::current()) override;
  asio::awaitable<bool> Write(std::string_view data) override;
  int Status() const override { return status_; }

  // Write's form that does not wait: when Write would refuse `data` or only add it to the bytes
  // held back, does just that and returns Write's result; nullopt, having done nothing but set
  // the status 200 where none was set, when only Write can take it.
  std::optional<bool> WriteNow(std::string_view data);
  // Whether WriteNow takes `n` more bytes (when it does not refuse them).
  bool Holds(std::size_t n) const { return n <= kHoldBackBytes - held_.size(); }

  // Ends the answer once the handler has returned: sends the held-back bytes (with the head
  // when it has not gone out yet) and the last chunk. False when the client is gone.
  asio::awaitable<bool> Finish();
  // Finish's form that does not wait, tried first: its result when the answer went out whole
  // at once; nullopt when Finish must be awaited for the rest (which it then does, and only
  // that).
  std::optional<bool> FinishNow();

  // Drops every byte not yet sent; later writes are refused (a handler fault).
  void Abandon();

  // Between answers: gives back the storage an unusually big answer grew.
  void Trim();

  // Whether the head has been formed (and possibly sent).
  bool HeadFormed() const { return head_formed_; }
  // After Finish: the connection must close (Connection: close was sent, the body was
  // close-delimited, the handler wrote fewer bytes than its Content-Length, or a send failed).
  bool MustClose() const { return close_; }

 private:
  asio::awaitable<bool> FormHead(std::string_view first, bool done);
  // FormHead's steps: what needs no wait (nullopt when the transport must read what is left
  // of the body first), the rest after that read, and the end.
  std::optional<bool> TryFormHead(std::string_view first, bool done);
  asio::awaitable<bool> FormHeadAfterBody(std::string_view first, bool done);
  bool EndFormHead(std::string_view first, bool done);
  asio::awaitable<bool> Emit(std::string_view data);
  // Adds body bytes to out_ (framed) once the head is formed.
  void AppendBody(std::string_view data);
  // Hands out_ to the transport; when the client is gone the answer has failed and the
  // connection must close.
  asio::awaitable<bool> SendOut();
  // Finish's steps once the head is formed: the held-back bytes and the last chunk into out_.
  void EndBody();
  void AppendHead(std::string_view first, bool done);
  void AppendInterim(int status);

  AnswerTransport& transport_;
  AnswerContext context_;
  Headers headers_;
  int status_ = 0;
  bool head_formed_ = false;
  bool ended_ = false;  // EndBody has run
  bool chunking_ = false;
  bool close_ = false;
  bool failed_ = false;                // the client is gone or the answer was abandoned
  std::int64_t declared_length_ = -1;  // a Content-Length the handler set
  std::int64_t written_ = 0;           // body bytes the handler wrote
  std::string held_;                   // body bytes held back
  std::string out_;                    // bytes formed, not yet handed to the transport
  // A field to be written: its canonical name is names_[at, at + size).
  struct SortedName {
    std::size_t at;
    std::size_t size;
    std::size_t field;  // its index in headers_
  };
  std::string_view NameOf(const SortedName& n) const {
    return std::string_view(names_).substr(n.at, n.size);
  }
  std::vector<SortedName> order_;  // the fields to write, in sorted order (reused)
  std::string names_;              // their canonical names (reused)
};

// The awaitable of an answer that is complete already: what a handler that is not a coroutine
// (it returns the awaitable of the step that answers) returns when nothing is left to wait for.
asio::awaitable<void> Answered();

// The server's writer behind `w`, or nullptr (a test's recorder, say): for the forms of its steps
// that do not wait.
inline AnswerWriter* AnswerWriterOf(ResponseWriter& w) { return dynamic_cast<AnswerWriter*>(&w); }

// What w.Write(data) does, done at once when `w` is the server's AnswerWriter and
// AnswerWriter::WriteNow takes it; nullopt when w.Write must be awaited.
std::optional<bool> WriteNow(ResponseWriter& w, std::string_view data);

// "Content-Type" for "content-type": upper case at the start and after each "-", lower case
// elsewhere; a name with a byte that is not a token byte is returned unchanged.
std::string CanonicalHeaderName(std::string_view name);

}  // namespace http
