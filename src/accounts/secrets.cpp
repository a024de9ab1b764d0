/*
 * Makes and checks the random secrets and password hashes of accounts, all through libsodium.
 * Secrets are compared by digest or in constant time, while passwords go through Argon2id, whose
 * output string carries its own salt and cost, so verifying needs only that string. The functions
 * share no state of their own but rely on InitSecrets having succeeded first.
 */
#include "accounts/secrets.h"

#include <sodium.h>

namespace shortener::accounts {

// sodium_init gives 1 when it has already run, so a repeated call still counts as success.
bool InitSecrets() { return sodium_init() >= 0; }

std::string NewSecret() {
  unsigned char raw[kSecretBytes];
  randombytes_buf(raw, sizeof raw);
  // The length macro counts the terminating NUL: 43 characters for 32 bytes make a buffer of 44.
  char out[sodium_base64_ENCODED_LEN(kSecretBytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(out, sizeof out, raw, sizeof raw, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  sodium_memzero(raw, sizeof raw);
  return std::string(out);
}

bool IsSecretText(std::string_view text) {
  if (text.size() != kSecretChars) return false;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Digest Sha256(std::string_view text) {
  Digest d{};
  crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return d;
}

bool SameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An empty view may hold a null pointer, which must not reach sodium_memcmp.
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::string> PasswordProblem(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) {
    return "a password has at most " + std::to_string(kMaxPasswordBytes) + " bytes";
  }
  std::size_t chars = 0;
  for (unsigned char c : password) {
    // A two-byte "é" (C3 A9) counts once, because A9 & C0 is 80.
    if ((c & 0xC0) != 0x80) ++chars;  // not a continuation byte
  }
  if (chars < kMinPasswordChars) {
    return "a password has at least " + std::to_string(kMinPasswordChars) + " characters";
  }
  return std::nullopt;
}

std::optional<std::string> HashPassword(std::string_view password) {
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(),
                            crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return std::nullopt;
  }
  return std::string(out);
}

bool VerifyPassword(std::string_view stored, std::string_view password) {
  constexpr std::string_view kPrefix = "$argon2id$";
  // A valid string with its NUL fits in crypto_pwhash_STRBYTES, so anything that long is refused
  // before the copy.
  if (stored.size() >= crypto_pwhash_STRBYTES || stored.substr(0, kPrefix.size()) != kPrefix) {
    return false;
  }
  std::string z(stored);  // libsodium wants it NUL-terminated
  return crypto_pwhash_str_verify(z.c_str(), password.data(), password.size()) == 0;
}

}  // namespace shortener::accounts
