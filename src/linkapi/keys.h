// API keys of the link-management API (table `api_keys`, migration 0003_link_api). A key is 32
// random bytes that scripts/keys prints once, as "shk_" and 43 base64url characters; the
// database keeps only its SHA-256 digest, its name and its scope. The service only reads keys:
// scripts/keys adds and revokes them as the database's administrator.
//
// Every request of the API carries "Authorization: Bearer <key>" (the scheme in any letter
// case, then blanks, then the key exactly). The presented key is hashed, the row is looked up by
// its digest, and the digest the row holds is compared with CRYPTO_memcmp, so neither the time
// taken nor the answer depends on where two keys differ.
//
// Scopes, each allowing what the one before it does:
//   create   make links, and read back (GET, list) the links it made
//   manage   also disable (DELETE) the links it made
//   admin    everything, on every link (also those made by the plain API or by other keys)
//
// Lookups of valid keys are kept in memory for kKeyCacheSeconds, so a revocation takes effect
// within that time on every instance; unknown and revoked keys are never remembered (a new key
// works at once, and guessing keys fills no memory). Thread-safe.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/headers.h"
#include "mysql/pool.h"

namespace shortener::linkapi {

enum class Scope { kCreate, kManage, kAdmin };

// "create", "manage", "admin" (exactly, lower case).
std::optional<Scope> ParseScope(std::string_view name);
std::string_view ScopeName(Scope scope);

struct ApiKey {
  std::uint64_t id = 0;  // api_keys.id, recorded with each link the key makes
  std::string name;
  Scope scope = Scope::kCreate;
};

// What a key may do with a link made by the key `owner` (nullopt: the plain API, or a key
// since removed from link_facts' point of view).
bool MayRead(const ApiKey& key, std::optional<std::uint64_t> owner);
bool MayDisable(const ApiKey& key, std::optional<std::uint64_t> owner);
// Whether the key sees every link (lists are otherwise limited to its own).
inline bool SeesAll(const ApiKey& key) { return key.scope == Scope::kAdmin; }

inline constexpr std::size_t kDigestBytes = 32;
using KeyDigest = std::array<unsigned char, kDigestBytes>;

// SHA-256 of the key's text as presented (OpenSSL's, as the operator listener's bearer check).
KeyDigest HashKey(std::string_view key);

// The key of the one Authorization field "Bearer <key>"; nullopt when there is none, several,
// another scheme, or no key after the scheme.
std::optional<std::string_view> BearerKey(const http::Headers& headers);

enum class AuthFailure {
  kMissing,      // no usable Authorization field: 401
  kRejected,     // no such key, or revoked: 401
  kUnavailable,  // the database could not be asked: 503
};

inline constexpr std::chrono::seconds kKeyCacheSeconds{5};
inline constexpr std::size_t kKeyCacheEntries = 10000;

class KeyAuthenticator {
 public:
  using Clock = std::chrono::steady_clock;

  // `db` must outlive the authenticator; `ttl` is how long a valid key's row is remembered.
  explicit KeyAuthenticator(mysql::Pool& db, std::chrono::seconds ttl = kKeyCacheSeconds);

  // The key the request presents, if it is valid now (or was, within the ttl).
  asio::awaitable<std::expected<ApiKey, AuthFailure>> Authenticate(
      const http::Headers& headers) const;

 private:
  struct Entry {
    ApiKey key;
    Clock::time_point expires;
  };
  struct DigestHash {
    std::size_t operator()(const KeyDigest& d) const;
  };

  mysql::Pool& db_;
  std::chrono::seconds ttl_;
  mutable std::mutex mu_;
  mutable std::unordered_map<KeyDigest, Entry, DigestHash> cache_;
};

}  // namespace shortener::linkapi
