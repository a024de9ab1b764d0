/*
 * Supplies empty and in-memory bodies, and gathers any body into one string by reading until a
 * read returns 0 bytes, the sign of its end.
 */
#include <algorithm>
#include <cstring>

#include "http/request.h"

namespace http {

asio::awaitable<std::expected<std::size_t, std::string>> EmptyBody::Read(std::span<char>) {
  co_return std::size_t{0};
}

asio::awaitable<std::expected<std::size_t, std::string>> StringBody::Read(std::span<char> out) {
  std::size_t n = std::min(out.size(), data_.size() - pos_);
  if (n > 0) std::memcpy(out.data(), data_.data() + pos_, n);
  pos_ += n;
  co_return n;
}

asio::awaitable<std::expected<std::string, ReadAllFailure>> ReadAll(Body& body, std::size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    // Asks for at most one byte past the limit: with a limit of 10 and 10 bytes held it asks for
    // 1. If that byte comes the body is too large; if 0 comes it fits exactly.
    std::size_t want = std::min(sizeof buf, limit + 1 - out.size());
    auto n = co_await body.Read(std::span<char>(buf, want));
    if (!n) co_return std::unexpected(ReadAllFailure{ReadAllError::kRead, n.error()});
    if (*n == 0) co_return out;
    out.append(buf, *n);
    if (out.size() > limit) {
      co_return std::unexpected(ReadAllFailure{ReadAllError::kTooLarge, "request body too large"});
    }
  }
}

}  // namespace http
