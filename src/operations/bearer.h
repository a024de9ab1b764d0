// The operator endpoints' access check: with a token configured, a request passes only with
// "Authorization: Bearer <token>" (the scheme in any letter case, one or more blanks, then the
// token exactly). The presented token is compared by its SHA-256 digest with CRYPTO_memcmp, so
// neither the time taken nor the comparison depends on where the texts differ or on their
// lengths. A request with several Authorization fields does not pass. Immutable after
// construction; thread-safe.
#pragma once

#include <array>
#include <string_view>

#include "http/headers.h"

namespace shortener::operations {

class BearerCheck {
 public:
  // An empty token lets every request pass.
  explicit BearerCheck(std::string_view token);

  bool Enabled() const { return enabled_; }
  bool Allows(const http::Headers& headers) const;

 private:
  bool enabled_;
  std::array<unsigned char, 32> digest_{};
};

}  // namespace shortener::operations
