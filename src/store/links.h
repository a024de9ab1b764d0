// The link store's statements against `redirects` and `TotalSaved`. Each runs on the shared pool
// and holds no lock of its own: concurrent requests may run them at once. Failures keep the
// database client's error, so callers can tell a missing row from a database in trouble.
#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <string>
#include <string_view>

#include "mysql/pool.h"

namespace shortener::store {

// The length of drawn tokens by default, and the longest SHORTENER_TOKEN_LENGTH may ask for.
inline constexpr int kTokenLength = 4;
inline constexpr int kMaxTokenLength = 12;

// Single-row reads: the one value, or the client's error (kNoRows, kNullValue and kColumns when
// the answer has no usable value).
asio::awaitable<std::expected<std::string, mysql::Error>> TokenForLongLink(mysql::Pool& db,
                                                                           std::string_view link);
asio::awaitable<std::expected<std::string, mysql::Error>> TokenProbe(mysql::Pool& db,
                                                                     std::string_view token);
asio::awaitable<std::expected<std::string, mysql::Error>> LongLinkForToken(mysql::Pool& db,
                                                                           std::string_view token);
asio::awaitable<std::expected<void, mysql::Error>> Insert(mysql::Pool& db, std::string_view link,
                                                          std::string_view token);
// The same INSERT inside a transaction (store/create.h writes a link with facts so).
asio::awaitable<std::expected<void, mysql::Error>> Insert(mysql::Transaction& tx,
                                                          std::string_view link,
                                                          std::string_view token);
asio::awaitable<std::expected<std::string, mysql::Error>> Total(mysql::Pool& db);

// How a failed statement reads to the store.
// A single-row read that found nothing usable: no row, a NULL, or a row of another shape.
bool IsMissing(const mysql::Error& e);
// The insert was refused because its token is already stored.
bool IsTokenTaken(const mysql::Error& e);
// The database itself is in trouble (cannot connect, connection lost or killed, too many
// connections, lock wait time-out, deadlock, a cluster node that is not ready, shut down),
// as opposed to a refusal of the data (a trigger, a constraint).
bool IsUnavailable(const mysql::Error& e);

}  // namespace shortener::store

namespace shortener::store {

enum class LookupFailure { kNotFound, kUnavailable };

// The long link stored for `token`. kNotFound for no row, a NULL or a row of another shape;
// kUnavailable for every failure of the database itself.
asio::awaitable<std::expected<std::string, LookupFailure>> LookUp(mysql::Pool& db,
                                                                  std::string_view token);

}  // namespace shortener::store
