/*
 * Authenticates API requests by their bearer key and decides what a key's scope allows.
 * Authenticate takes the key from the headers, hashes it, and tries the cache before the api_keys
 * row; a row that passes the checks is cached for the ttl. The mutex guards only the cache and is
 * released before the query is awaited, so requests that miss together each ask the database.
 */
#include "linkapi/keys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "store/links.h"
#include "text/decimal.h"

namespace shortener::linkapi {

namespace {

// The digest itself is compared again in constant time below; the index only finds the row.
constexpr std::string_view kLookUp =
    "SELECT id, name, scope, key_hash FROM api_keys WHERE key_hash = ? AND revoked_at IS NULL";

}  // namespace

std::optional<Scope> ParseScope(std::string_view name) {
  if (name == "create") return Scope::kCreate;
  if (name == "manage") return Scope::kManage;
  if (name == "admin") return Scope::kAdmin;
  return std::nullopt;
}

std::string_view ScopeName(Scope scope) {
  switch (scope) {
    case Scope::kCreate:
      return "create";
    case Scope::kManage:
      return "manage";
    case Scope::kAdmin:
      return "admin";
  }
  return "create";
}

bool MayRead(const ApiKey& key, std::optional<std::uint64_t> owner) {
  return key.scope == Scope::kAdmin || (owner && *owner == key.id);
}

// Owning the link is not enough here: a create key can read its own link but not disable it.
bool MayDisable(const ApiKey& key, std::optional<std::uint64_t> owner) {
  if (key.scope == Scope::kAdmin) return true;
  return key.scope == Scope::kManage && owner && *owner == key.id;
}

KeyDigest HashKey(std::string_view key) {
  KeyDigest out{};
  unsigned int len = 0;
  EVP_Digest(key.data(), key.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::optional<std::string_view> BearerKey(const http::Headers& headers) {
  std::vector<std::string_view> values = headers.Values("Authorization");
  if (values.size() != 1) return std::nullopt;
  std::string_view v = values[0];
  constexpr std::string_view kScheme = "bearer";
  // Refusing a bare scheme also makes sure that v.front() below has a character to read.
  if (v.size() <= kScheme.size() || !http::EqualFold(v.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  v.remove_prefix(kScheme.size());
  // A blank must end the scheme, so "Bearerabc" is refused while "Bearer  abc " gives "abc".
  if (v.front() != ' ' && v.front() != '\t') return std::nullopt;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  return v;
}

std::size_t KeyAuthenticator::DigestHash::operator()(const KeyDigest& d) const {
  std::size_t h;
  std::memcpy(&h, d.data(), sizeof h);  // the digest is uniform already
  return h;
}

KeyAuthenticator::KeyAuthenticator(mysql::Pool& db, std::chrono::seconds ttl)
    : db_(db), ttl_(ttl) {}

asio::awaitable<std::expected<ApiKey, AuthFailure>> KeyAuthenticator::Authenticate(
    const http::Headers& headers) const {
  auto presented = BearerKey(headers);
  if (!presented) co_return std::unexpected(AuthFailure::kMissing);
  const KeyDigest digest = HashKey(*presented);
  // Taken before the query, so a slow answer cannot stretch the time a row is remembered.
  const auto now = Clock::now();
  {
    std::lock_guard lock(mu_);
    auto it = cache_.find(digest);
    if (it != cache_.end()) {
      // An entry is stale from the exact moment of its expiry. It is erased only when its key is
      // presented again, or when a full cache is cleared.
      if (it->second.expires > now) co_return it->second.key;
      cache_.erase(it);
    }
  }
  // Binds the 32 raw bytes, not hex; the view borrows `digest`, which stays in the coroutine frame
  // across the await.
  std::string_view bound(reinterpret_cast<const char*>(digest.data()), digest.size());
  auto rows = co_await db_.Query(kLookUp, {bound}, 2);
  if (!rows) {
    co_return std::unexpected(store::IsUnavailable(rows.error()) ? AuthFailure::kUnavailable
                                                                 : AuthFailure::kRejected);
  }
  // No row means an unknown or revoked key; several rows are refused rather than one being picked.
  if (rows->size() != 1 || rows->columns() != 4) co_return std::unexpected(AuthFailure::kRejected);
  const auto& stored = rows->at(0, 3);
  // The length is checked first, since CRYPTO_memcmp reads kDigestBytes from both sides.
  if (!stored || stored->size() != kDigestBytes ||
      CRYPTO_memcmp(stored->data(), digest.data(), kDigestBytes) != 0) {
    co_return std::unexpected(AuthFailure::kRejected);
  }
  auto id = text::ParseDecimal(rows->at(0, 0).value_or(""), 1, INT64_MAX);
  auto scope = ParseScope(rows->at(0, 2).value_or(""));
  if (!id || !scope) co_return std::unexpected(AuthFailure::kRejected);
  ApiKey key{static_cast<std::uint64_t>(*id), rows->at(0, 1).value_or(""), *scope};
  {
    std::lock_guard lock(mu_);
    // A full cache starts over rather than tracking ages: it holds valid keys only, so it
    // fills only on a deployment with that many keys in use.
    if (cache_.size() >= kKeyCacheEntries) cache_.clear();
    // Also replaces an entry that another request stored during the await.
    cache_[digest] = Entry{key, now + ttl_};
  }
  co_return key;
}

}  // namespace shortener::linkapi
