/*
 * Writes a takedown only after a probe has found the token stored, so an unknown token gets no
 * row.
 */
#include "store/takedowns.h"

#include "store/links.h"

namespace shortener::store {

namespace {
// A repeated takedown replaces the reason and leaves the first created_at.
constexpr std::string_view kDisable =
    "INSERT INTO takedowns (token, reason, created_at) VALUES (?, ?, UTC_TIMESTAMP(6)) "
    "ON DUPLICATE KEY UPDATE reason = VALUES(reason)";
}  // namespace

asio::awaitable<std::expected<bool, mysql::Error>> DisableToken(mysql::Pool& db,
                                                                std::string_view token,
                                                                std::string_view reason) {
  auto stored = co_await TokenProbe(db, token);
  if (!stored) {
    // Only a missing token answers false; a database failure stays an error.
    if (IsMissing(stored.error())) co_return false;
    co_return std::unexpected(std::move(stored.error()));
  }
  auto written = co_await db.Exec(kDisable, {token, reason});
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return true;
}

}  // namespace shortener::store
