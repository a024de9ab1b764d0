/*
 * Sends raw bytes over one TCP connection and cuts whole HTTP answers out of what comes back.
 * Connect, Send and Read each race a socket operation against a timer, and the first to finish
 * decides the result. Read gathers bytes in pending_ and parses them from the start until an
 * answer is whole, then erases just that answer, so bytes after it serve the next Read. Connect
 * has to come first; it also clears what an earlier connection left behind.
 */
#include "http_client.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <charconv>
#include <variant>

namespace soak {
namespace {

using namespace asio::experimental::awaitable_operators;
// Errors come back as values, not exceptions. The || operator waits for a first success and does
// not count an exception as one, so a throwing socket operation would leave it waiting for the
// timer.
constexpr auto kTok = asio::experimental::as_tuple(asio::use_awaitable);

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Only leading blanks: a Location may end in a blank that belongs to the link.
std::string_view TrimFront(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// Decodes a chunked body starting at `bytes[pos]`; kDone leaves `pos` after the last CRLF.
ParseState Dechunk(std::string_view bytes, std::size_t& pos, std::string& body) {
  // Each turn takes one chunk: size line, data, CRLF. For "5\r\nhello\r\n0\r\n\r\n" pos moves by
  // 3, then by 7, and the zero size ends the body. On kNeedMore pos and body may be half advanced;
  // ParseAnswer drops both and a later call starts afresh.
  for (;;) {
    std::size_t eol = bytes.find("\r\n", pos);
    if (eol == std::string_view::npos) return ParseState::kNeedMore;
    std::string_view line = bytes.substr(pos, eol - pos);
    // Drops a chunk extension; without a semicolon find gives npos and the line stays whole.
    line = line.substr(0, line.find(';'));
    std::size_t size = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
    // from_chars stops at the first character that is not a hex digit without reporting an error,
    // so the end check is what rejects a size such as "1g".
    if (ec != std::errc() || end != line.data() + line.size() || line.empty()) {
      return ParseState::kBad;
    }
    pos = eol + 2;
    if (size == 0) {
      // Trailers, if any, up to the empty line.
      for (;;) {
        std::size_t t = bytes.find("\r\n", pos);
        if (t == std::string_view::npos) return ParseState::kNeedMore;
        bool empty = t == pos;
        pos = t + 2;
        if (empty) return ParseState::kDone;
      }
    }
    if (bytes.size() < pos + size + 2) return ParseState::kNeedMore;
    if (bytes.substr(pos + size, 2) != "\r\n") return ParseState::kBad;
    body.append(bytes.substr(pos, size));
    pos += size + 2;
  }
}

}  // namespace

std::string Answer::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (SameFold(n, name)) return v;
  }
  return "";
}

bool Answer::Has(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (SameFold(n, name)) return true;
  }
  return false;
}

bool Answer::Closes() const { return framed_by_close || SameFold(Header("Connection"), "close"); }

// Keeps no state between calls: it parses all bytes given, and writes out and consumed only on the
// way to kDone, so a partial answer never reaches the caller.
ParseState ParseAnswer(std::string_view bytes, bool no_body, bool at_end, Answer& out,
                       std::size_t& consumed) {
  std::size_t head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string_view::npos) {
    return at_end ? ParseState::kBad : ParseState::kNeedMore;
  }
  Answer a;
  // The extra 2 keeps the last header's CRLF, so each line in head has an end and the searches
  // below always find one.
  std::string_view head = bytes.substr(0, head_end + 2);
  std::size_t eol = head.find("\r\n");
  std::string_view status_line = head.substr(0, eol);
  // "HTTP/1.1 200" is 12 characters: the version in 0 to 7, a blank at 8, the code in 9 to 11. The
  // length is tested before index 8 is read.
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ') {
    return ParseState::kBad;
  }
  auto [p, ec] = std::from_chars(status_line.data() + 9, status_line.data() + 12, a.status);
  if (ec != std::errc() || p != status_line.data() + 12) return ParseState::kBad;
  if (status_line.size() > 13) a.reason = std::string(status_line.substr(13));
  std::size_t pos = eol + 2;
  while (pos < head.size()) {
    std::size_t line_end = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, line_end - pos);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return ParseState::kBad;
    a.headers.emplace_back(std::string(line.substr(0, colon)),
                           std::string(TrimFront(line.substr(colon + 1))));
    pos = line_end + 2;
  }
  std::size_t body_start = head_end + 4;
  // Such answers have no body whatever their headers say. This must be decided before
  // Content-Length, or a HEAD answer would wait for bytes that never come.
  bool bodiless = no_body || a.status / 100 == 1 || a.status == 204 || a.status == 304;
  if (bodiless) {
    consumed = body_start;
  } else if (SameFold(a.Header("Transfer-Encoding"), "chunked")) {
    a.chunked = true;
    std::size_t at = body_start;
    ParseState s = Dechunk(bytes, at, a.body);
    if (s == ParseState::kNeedMore && at_end) return ParseState::kBad;
    if (s != ParseState::kDone) return s;
    consumed = at;
  } else if (a.Has("Content-Length")) {
    std::string length_text = a.Header("Content-Length");
    std::size_t length = 0;
    auto [e, ec2] =
        std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
    if (ec2 != std::errc() || e != length_text.data() + length_text.size()) {
      return ParseState::kBad;
    }
    // body_start is never past the end of bytes, so this subtraction cannot wrap, while adding a
    // huge length to body_start could.
    if (bytes.size() - body_start < length) {
      return at_end ? ParseState::kBad : ParseState::kNeedMore;
    }
    a.body = std::string(bytes.substr(body_start, length));
    consumed = body_start + length;
  } else {
    if (!at_end) return ParseState::kNeedMore;
    a.framed_by_close = true;
    a.body = std::string(bytes.substr(body_start));
    consumed = bytes.size();
  }
  out = std::move(a);
  return ParseState::kDone;
}

const char* FailureName(Failure f) {
  switch (f) {
    case Failure::kNone:
      return "none";
    case Failure::kConnectRefused:
      return "connection refused";
    case Failure::kConnectOther:
      return "connect failed";
    case Failure::kTimeout:
      return "timeout";
    case Failure::kClosed:
      return "closed before an answer";
    case Failure::kReset:
      return "connection reset";
    case Failure::kMalformed:
      return "malformed answer";
  }
  return "?";
}

asio::awaitable<Failure> Conn::Connect(std::uint16_t port, Clock::time_point deadline) {
  Close();
  pending_.clear();
  eof_ = false;
  asio::steady_timer timer(socket_.get_executor());
  timer.expires_at(deadline);
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  auto r = co_await (socket_.async_connect(endpoint, kTok) || timer.async_wait(kTok));
  if (r.index() == 1) {
    Close();
    co_return Failure::kTimeout;
  }
  auto [ec] = std::get<0>(r);
  if (ec) {
    Close();
    co_return ec == asio::error::connection_refused ? Failure::kConnectRefused
                                                    : Failure::kConnectOther;
  }
  asio::error_code ignored;
  // Sends small requests at once instead of holding them back for an acknowledgement; a failure
  // here is ignored, as the connection still works.
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  co_return Failure::kNone;
}

asio::awaitable<Failure> Conn::Send(std::string_view bytes, Clock::time_point deadline) {
  if (!socket_.is_open()) co_return Failure::kClosed;
  asio::steady_timer timer(socket_.get_executor());
  timer.expires_at(deadline);
  auto r = co_await (asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), kTok) ||
                     timer.async_wait(kTok));
  // Part of the bytes may already be out and the socket stays open, so the caller should not send
  // another request on it.
  if (r.index() == 1) co_return Failure::kTimeout;
  auto [ec, n] = std::get<0>(r);
  if (!ec) co_return Failure::kNone;
  co_return ec == asio::error::connection_reset ? Failure::kReset : Failure::kClosed;
}

asio::awaitable<Failure> Conn::Read(bool no_body, Clock::time_point deadline, Answer& out) {
  if (!socket_.is_open()) co_return Failure::kClosed;
  asio::steady_timer timer(socket_.get_executor());
  char buf[16384];
  for (;;) {
    std::size_t consumed = 0;
    // Parsing comes before reading because pending_ may already hold the next answer.
    ParseState s = ParseAnswer(pending_, no_body, eof_, out, consumed);
    if (s == ParseState::kDone) {
      pending_.erase(0, consumed);
      co_return Failure::kNone;
    }
    if (s == ParseState::kBad) {
      // A stream that ended with nothing pending is a plain close; leftover bytes are a cut or
      // garbled answer.
      if (eof_ && pending_.empty()) co_return Failure::kClosed;
      co_return Failure::kMalformed;
    }
    if (eof_) co_return Failure::kClosed;
    // The deadline is a fixed point in time, so bytes trickling in do not extend the wait.
    timer.expires_at(deadline);
    auto r = co_await (socket_.async_read_some(asio::buffer(buf), kTok) || timer.async_wait(kTok));
    if (r.index() == 1) co_return Failure::kTimeout;
    auto [ec, n] = std::get<0>(r);
    pending_.append(buf, n);
    if (ec == asio::error::eof) {
      eof_ = true;
    } else if (ec) {
      // Whatever arrived before a reset still counts; the parse above decides.
      std::size_t used = 0;
      if (ParseAnswer(pending_, no_body, true, out, used) == ParseState::kDone) {
        pending_.erase(0, used);
        co_return Failure::kNone;
      }
      co_return ec == asio::error::connection_reset ? Failure::kReset : Failure::kClosed;
    }
  }
}

void Conn::Close() {
  asio::error_code ignored;
  if (socket_.is_open()) socket_.close(ignored);
}

void Conn::Reset() {
  asio::error_code ignored;
  if (!socket_.is_open()) return;
  // Must precede close, which is when the linger setting takes effect.
  socket_.set_option(asio::socket_base::linger(true, 0), ignored);
  socket_.close(ignored);
}

}  // namespace soak
