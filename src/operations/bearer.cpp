/*
 * Keeps the SHA-256 digest of the configured token and lets a request through when the token in
 * its single Authorization field hashes to the same digest.
 */
#include "operations/bearer.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <vector>

namespace shortener::operations {
namespace {

std::array<unsigned char, 32> Sha256(std::string_view data) {
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

}  // namespace

BearerCheck::BearerCheck(std::string_view token) : enabled_(!token.empty()) {
  if (enabled_) digest_ = Sha256(token);
}

bool BearerCheck::Allows(const http::Headers& headers) const {
  if (!enabled_) return true;
  std::vector<std::string_view> values = headers.Values("Authorization");
  if (values.size() != 1) return false;
  std::string_view v = values[0];
  constexpr std::string_view kScheme = "bearer";
  // The <= also guarantees that a character follows the scheme, so front() below is valid: a bare
  // "Bearer", 6 characters, stops here.
  if (v.size() <= kScheme.size() || !http::EqualFold(v.substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  v.remove_prefix(kScheme.size());
  // Without this test "Bearerabc" would be read as the scheme followed by the token "abc".
  if (v.front() != ' ' && v.front() != '\t') return false;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  if (v.empty()) return false;
  const auto presented = Sha256(v);
  return CRYPTO_memcmp(presented.data(), digest_.data(), digest_.size()) == 0;
}

}  // namespace shortener::operations
