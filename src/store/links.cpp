#include "store/links.h"

#include <algorithm>
#include <array>

namespace shortener::store {

namespace {
// Every parameter is bound on the server; nothing is ever spliced into these texts.
constexpr std::string_view kLookupByLongLink = "SELECT newLink FROM redirects where oldLink = ?";
constexpr std::string_view kTokenProbe = "SELECT newLink FROM redirects where newLink = BINARY ?";
constexpr std::string_view kLookupByToken =
    "SELECT oldLink FROM redirects where newLink = BINARY ?";
constexpr std::string_view kInsert = "INSERT INTO redirects(oldLink, newLink) VALUES (?, ?)";
constexpr std::string_view kTotal = "SELECT * FROM TotalSaved";

// Server errors that say the server (or cluster) could not do the work right now, whatever the
// statement: the same statement may well succeed a moment later.
constexpr std::array<uint16_t, 17> kTransientServerErrors = {
    1021,  // disk full
    1037,  // out of memory
    1040,  // too many connections
    1041,  // out of memory (thread stack)
    1047,  // unknown command: a Galera node that is not part of the primary component
    1053,  // server shutdown in progress
    1158, 1159, 1160, 1161,  // network errors between client and server
    1180,                    // error during commit
    1203,                    // too many connections for the user
    1205,                    // lock wait time-out
    1206,                    // lock table full
    1213,                    // deadlock
    1290,                    // server running with --read-only
    1927,                    // connection killed
};
}  // namespace

asio::awaitable<std::expected<std::string, mysql::Error>> TokenForLongLink(mysql::Pool& db,
                                                                           std::string_view link) {
  co_return co_await db.QueryRow(kLookupByLongLink, {link});
}

asio::awaitable<std::expected<std::string, mysql::Error>> TokenProbe(mysql::Pool& db,
                                                                     std::string_view token) {
  co_return co_await db.QueryRow(kTokenProbe, {token});
}

asio::awaitable<std::expected<std::string, mysql::Error>> LongLinkForToken(mysql::Pool& db,
                                                                           std::string_view token) {
  co_return co_await db.QueryRow(kLookupByToken, {token});
}

asio::awaitable<std::expected<void, mysql::Error>> Insert(mysql::Pool& db, std::string_view link,
                                                          std::string_view token) {
  co_return co_await db.Exec(kInsert, {link, token});
}

asio::awaitable<std::expected<void, mysql::Error>> Insert(mysql::Transaction& tx,
                                                          std::string_view link,
                                                          std::string_view token) {
  co_return co_await tx.Exec(kInsert, {link, token});
}

asio::awaitable<std::expected<std::string, mysql::Error>> Total(mysql::Pool& db) {
  co_return co_await db.QueryRowText(kTotal);
}

bool IsMissing(const mysql::Error& e) {
  using K = mysql::Error::Kind;
  return e.kind == K::kNoRows || e.kind == K::kNullValue || e.kind == K::kColumns;
}

bool IsTokenTaken(const mysql::Error& e) {
  // Only the unique key on the token: a duplicate of anything else is a refusal of the data.
  return e.kind == mysql::Error::Kind::kServer && e.code == mysql::er::kDuplicateEntry &&
         e.text.find("for key 'newLink'") != std::string::npos;
}

bool IsUnavailable(const mysql::Error& e) {
  using K = mysql::Error::Kind;
  switch (e.kind) {
    case K::kBadConn:
    case K::kInvalid:
    case K::kConnect:
    case K::kClosed:
    case K::kBusy:
      return true;
    case K::kServer:
      return std::ranges::find(kTransientServerErrors, e.code) != kTransientServerErrors.end();
    case K::kNoRows:
    case K::kNullValue:
    case K::kColumns:
    case K::kOther:
      return false;
  }
  return false;
}

}  // namespace shortener::store

namespace shortener::store {

asio::awaitable<std::expected<std::string, LookupFailure>> LookUp(mysql::Pool& db,
                                                                  std::string_view token) {
  auto link = co_await LongLinkForToken(db, token);
  if (link) co_return std::move(*link);
  co_return std::unexpected(IsMissing(link.error()) ? LookupFailure::kNotFound
                                                    : LookupFailure::kUnavailable);
}

}  // namespace shortener::store
