/*
 * Bytes from the server collect in pending_, filled by ReceiveSome and, while a send is under way,
 * by Send; the read methods take them from its front. AnswerLength decides where an answer ends,
 * and ReadAnswer asks it again after each arrival until the length is above 0. ParseAnswer relies
 * on the same length before it splits the bytes into an Answer. fd_ is -1 when setting up the
 * connection failed, and closed_ is set once the stream has ended or broken; either makes a
 * further receive return at once.
 */
#include "raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped to 0 because poll takes a negative timeout as no limit; a deadline already passed
// becomes an immediate check.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

struct Head {
  std::size_t size = 0;  // through the empty line
  int status = 0;
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;
};

// An incomplete head and one that cannot be split both give nullopt, so callers see them alike.
std::optional<Head> ParseHead(std::string_view bytes) {
  std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  Head head;
  head.size = end + 4;
  // Without the closing empty line, the last header has no CRLF after it: nl becomes npos there
  // and ends the loop. With no headers at all, nl is npos from the start.
  std::string_view text = bytes.substr(0, end);
  std::size_t nl = text.find("\r\n");
  head.status_line = std::string(text.substr(0, nl));
  // "HTTP/1.1 200" has 12 characters: 9 up to the code, then 3 digits. The check keeps offset 9
  // inside the string.
  if (head.status_line.size() < 12) return std::nullopt;
  head.status = std::atoi(head.status_line.c_str() + 9);
  while (nl != std::string_view::npos) {
    std::size_t start = nl + 2;
    nl = text.find("\r\n", start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return head;
}

// A repeated header gives its first value. The pointer leads into head and is good only while head
// lives.
const std::string* Find(const Head& head, std::string_view name) {
  for (const auto& [k, v] : head.headers) {
    if (EqualFoldAscii(k, name)) return &v;
  }
  return nullptr;
}

// Decodes a chunked body starting at bytes[pos]; returns the end offset or 0 if incomplete.
std::size_t Dechunk(std::string_view bytes, std::size_t pos, std::string* out) {
  // Each round takes one chunk. With "5", CRLF, "hello", CRLF, "0", CRLF, CRLF from pos 0: the
  // data starts at 3 and needs 3 + 5 + 2 = 10 bytes, the zero size line moves pos to 13, and the
  // empty line there gives the end offset 15.
  for (;;) {
    std::size_t nl = bytes.find("\r\n", pos);
    if (nl == std::string_view::npos) return 0;
    // The copy supplies the terminating NUL that strtoul needs. Parsing stops at the first
    // character that is not a hex digit, so an extension after ';' is ignored.
    std::size_t size = std::strtoul(std::string(bytes.substr(pos, nl - pos)).c_str(), nullptr, 16);
    pos = nl + 2;
    if (size == 0) {
      // Trailer lines, then the empty line.
      for (;;) {
        std::size_t e = bytes.find("\r\n", pos);
        if (e == std::string_view::npos) return 0;
        bool empty = e == pos;
        pos = e + 2;
        if (empty) return pos;
      }
    }
    if (bytes.size() < pos + size + 2) return 0;
    // A null out only measures, as AnswerLength does; ParseAnswer passes the body to fill.
    if (out) out->append(bytes.substr(pos, size));
    pos += size + 2;
  }
}

}  // namespace

RawHttp::RawHttp(std::uint16_t port, const std::string& host, const std::string& source) {
  bool v6 = host.find(':') != std::string::npos;
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int rc;
  // The local address must be bound before connect. Its port stays 0, so the kernel picks one.
  if (!source.empty()) {
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      inet_pton(AF_INET6, source.c_str(), &a.sin6_addr);
      rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      inet_pton(AF_INET, source.c_str(), &a.sin_addr);
      rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
      ::close(fd_);
      // -1 makes Connected() false and keeps the destructor from closing the descriptor again.
      fd_ = -1;
      return;
    }
  }
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawHttp::~RawHttp() {
  if (fd_ >= 0) ::close(fd_);
}

void RawHttp::ShutdownSend() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// True means "try again", not that bytes came: a recv that found nothing or was interrupted also
// returns true.
bool RawHttp::ReceiveSome(Clock::time_point deadline) {
  if (fd_ < 0 || closed_) return false;
  pollfd p{fd_, POLLIN, 0};
  int rc = ::poll(&p, 1, RemainingMs(deadline));
  if (rc <= 0) return false;
  char buf[65536];
  // MSG_DONTWAIT keeps recv from blocking past the deadline if the readiness poll reported is
  // gone.
  ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
  if (n > 0) {
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  closed_ = true;  // end of stream or reset
  return false;
}

bool RawHttp::Send(std::string_view bytes, std::chrono::milliseconds timeout) {
  if (fd_ < 0) return false;
  // One deadline covers the whole send, however many rounds it takes.
  auto deadline = Clock::now() + timeout;
  while (!bytes.empty()) {
    // A socket at end of stream stays readable, so POLLIN is left out once closed_ is set;
    // otherwise poll would return at once every round.
    pollfd p{fd_, static_cast<short>(POLLOUT | (closed_ ? 0 : POLLIN)), 0};
    int rc = ::poll(&p, 1, RemainingMs(deadline));
    if (rc <= 0) return false;
    if (p.revents & POLLIN) {
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        pending_.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        closed_ = true;
      }
    }
    // Tested after the read, so bytes received in this round stay in pending_ even when the send
    // gives up.
    if (p.revents & (POLLERR | POLLHUP)) return false;
    if (p.revents & POLLOUT) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE. send
      // may take only part of the bytes; the loop goes on with the rest.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  return true;
}

std::string RawHttp::ReadUntilClose(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (ReceiveSome(deadline)) {
  }
  return std::exchange(pending_, std::string());
}

std::optional<std::string> RawHttp::ReadAnswer(bool no_body, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // The buffer is checked before waiting, since Send or an earlier read may already have
    // gathered a whole answer. Bytes after it stay for the next call.
    std::size_t n = AnswerLength(pending_, no_body, closed_);
    if (n > 0) {
      std::string answer = pending_.substr(0, n);
      pending_.erase(0, n);
      return answer;
    }
    if (!ReceiveSome(deadline)) {
      // closed_ may have just become true, and for an answer without framing that is what
      // completes it.
      n = AnswerLength(pending_, no_body, closed_);
      if (n == 0) return std::nullopt;
      std::string answer = pending_.substr(0, n);
      pending_.erase(0, n);
      return answer;
    }
  }
}

bool RawHttp::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (ReceiveSome(deadline)) {
  }
  // ReceiveSome leaves closed_ unset on a timeout, which tells a silent peer from one that closed.
  return closed_;
}

std::size_t AnswerLength(std::string_view bytes, bool no_body, bool at_end) {
  auto head = ParseHead(bytes);
  if (!head) return 0;
  // Tested before the framing headers, because an answer to HEAD or a 304 may announce the length
  // of a body that is not sent.
  if (no_body || (head->status >= 100 && head->status < 200) || head->status == 204 ||
      head->status == 304) {
    return head->size;
  }
  // Chunked coding takes precedence when a Content-Length is present too.
  if (const std::string* te = Find(*head, "Transfer-Encoding"); te && *te == "chunked") {
    return Dechunk(bytes, head->size, nullptr);
  }
  if (const std::string* cl = Find(*head, "Content-Length")) {
    std::size_t n = std::strtoul(cl->c_str(), nullptr, 10);
    // With a 40-byte head and Content-Length 5, 44 bytes give 0 and 45 or more give 45.
    return bytes.size() >= head->size + n ? head->size + n : 0;
  }
  return at_end ? bytes.size() : 0;
}

std::optional<Answer> ParseAnswer(std::string_view bytes, bool no_body, bool at_end) {
  std::size_t n = AnswerLength(bytes, no_body, at_end);
  if (n == 0) return std::nullopt;
  // A length above 0 means ParseHead has already succeeded on these bytes, so head is used
  // unchecked.
  auto head = ParseHead(bytes);
  Answer a;
  a.status_line = head->status_line;
  a.status = head->status;
  a.headers = head->headers;
  if (const std::string* te = Find(*head, "Transfer-Encoding");
      te && *te == "chunked" && !no_body) {
    a.chunked = true;
    Dechunk(bytes, head->size, &a.body);
  } else {
    a.body = std::string(bytes.substr(head->size, n - head->size));
  }
  return a;
}

std::string Answer::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return {};
}

// Tells an absent header from one with an empty value, which Header returns alike.
bool Answer::Has(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return true;
  }
  return false;
}

std::vector<std::string> Answer::Names() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) out.push_back(k);
  return out;
}

}  // namespace testing_support
