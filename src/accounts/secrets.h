// The secrets of accounts: session ids, invitation codes and CSRF tokens (32 random bytes,
// written as 43 base64url characters, kept on the server only as their SHA-256), and passwords
// (libsodium's Argon2id string, "$argon2id$v=19$m=...").
//
// Thread-safe once InitSecrets has run (the module's Make calls it before anything else).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace shortener::accounts {

// libsodium's own set-up; false when it cannot run (no random source).
bool InitSecrets();

inline constexpr std::size_t kSecretBytes = 32;
inline constexpr std::size_t kSecretChars = 43;  // base64url of 32 bytes, no padding

// 32 fresh random bytes as base64url.
std::string NewSecret();
// Whether `text` has the shape NewSecret gives (so nothing else is looked up).
bool IsSecretText(std::string_view text);

using Digest = std::array<unsigned char, 32>;
Digest Sha256(std::string_view text);
// The digest's bytes as a statement parameter (BINARY(32)).
inline std::string_view Bytes(const Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}
// Equal lengths and bytes, in time that depends only on the length.
bool SameBytes(std::string_view a, std::string_view b);

// Passwords: at least kMinPasswordChars characters (code points of UTF-8; bytes that are not
// UTF-8 count one each), at most kMaxPasswordBytes bytes (hashing more would only cost time).
inline constexpr std::size_t kMinPasswordChars = 10;
inline constexpr std::size_t kMaxPasswordBytes = 1024;
// Why `password` is refused, or nullopt.
std::optional<std::string> PasswordProblem(std::string_view password);

// Argon2id at libsodium's "interactive" cost (2 passes over 64 MiB); nullopt when out of
// memory. Slow on purpose (tens of milliseconds): call it on the hashing pool, never on an
// event loop.
std::optional<std::string> HashPassword(std::string_view password);
// Whether `password` matches `stored`; false for anything that is not an Argon2id string.
bool VerifyPassword(std::string_view stored, std::string_view password);

}  // namespace shortener::accounts
