// The link store: the statements run against `redirects` and `TotalSaved`, and find-or-create,
// which returns the token stored for a long link or allocates and stores a new one.
// Every operation runs on the shared pool and holds no lock of its own: concurrent requests
// may run them at once.
#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <string>
#include <string_view>

#include "mysql/pool.h"

namespace shortener::store {

// Consecutive taken tokens after which find-or-create gives up.
inline constexpr int kMaxDraws = 1000;
inline constexpr int kTokenLength = 4;

// Single-row reads fail on no row, a database error, or an unusable value alike; callers
// never tell these apart.
asio::awaitable<std::expected<std::string, std::string>> TokenForLongLink(mysql::Pool& db,
                                                                          std::string_view link);
asio::awaitable<bool> TokenTaken(mysql::Pool& db, std::string_view token);
asio::awaitable<std::expected<std::string, std::string>> LongLinkForToken(mysql::Pool& db,
                                                                          std::string_view token);
asio::awaitable<std::expected<void, std::string>> Insert(mysql::Pool& db, std::string_view link,
                                                         std::string_view token);
asio::awaitable<std::expected<std::string, std::string>> Total(mysql::Pool& db);

enum class Outcome { kExistingToken, kNewToken, kDrawFailed, kInsertFailed };

struct Allocation {
  Outcome outcome;
  std::string token;  // for kExistingToken and kNewToken
  std::string error;  // for kDrawFailed and kInsertFailed
};

// Looks up `link`; if it is not stored yet, draws tokens until one is free and inserts the pair.
// No lock and no transaction: two racing requests for one new link may store it twice.
asio::awaitable<Allocation> FindOrCreate(mysql::Pool& db, std::string_view link);

// The short link shown to users: the base, "/" and the token (no scheme).
std::string ShortLink(std::string_view base, std::string_view token);

}  // namespace shortener::store
