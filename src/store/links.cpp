#include "store/links.h"

#include "store/random.h"

namespace shortener::store {

namespace {
// Every parameter is bound on the server; nothing is ever spliced into these texts.
constexpr std::string_view kLookupByLongLink = "SELECT newLink FROM redirects where oldLink = ?";
constexpr std::string_view kTokenProbe = "SELECT newLink FROM redirects where newLink = BINARY ?";
constexpr std::string_view kLookupByToken =
    "SELECT oldLink FROM redirects where newLink = BINARY ?";
constexpr std::string_view kInsert = "INSERT INTO redirects(oldLink, newLink) VALUES (?, ?)";
constexpr std::string_view kTotal = "SELECT * FROM TotalSaved";
}  // namespace

asio::awaitable<std::expected<std::string, std::string>> TokenForLongLink(mysql::Pool& db,
                                                                          std::string_view link) {
  co_return co_await db.QueryRow(kLookupByLongLink, {link});
}

asio::awaitable<bool> TokenTaken(mysql::Pool& db, std::string_view token) {
  auto row = co_await db.QueryRow(kTokenProbe, {token});
  co_return row.has_value();
}

asio::awaitable<std::expected<std::string, std::string>> LongLinkForToken(mysql::Pool& db,
                                                                          std::string_view token) {
  co_return co_await db.QueryRow(kLookupByToken, {token});
}

asio::awaitable<std::expected<void, std::string>> Insert(mysql::Pool& db, std::string_view link,
                                                         std::string_view token) {
  co_return co_await db.Exec(kInsert, {link, token});
}

asio::awaitable<std::expected<std::string, std::string>> Total(mysql::Pool& db) {
  co_return co_await db.QueryRowText(kTotal);
}

asio::awaitable<Allocation> FindOrCreate(mysql::Pool& db, std::string_view link) {
  if (auto existing = co_await TokenForLongLink(db, link)) {
    co_return Allocation{Outcome::kExistingToken, std::move(*existing), {}};
  }
  for (int draw = 0;; ++draw) {
    if (draw == kMaxDraws) {
      co_return Allocation{Outcome::kDrawFailed,
                           {},
                           "no free short token after " + std::to_string(kMaxDraws) + " draws"};
    }
    auto token = GenerateRandomString(kTokenLength);
    if (!token) co_return Allocation{Outcome::kDrawFailed, {}, token.error()};
    // A failed probe counts as free: the insert then reports the database's trouble.
    if (co_await TokenTaken(db, *token)) continue;
    auto inserted = co_await Insert(db, link, *token);
    if (!inserted) co_return Allocation{Outcome::kInsertFailed, {}, inserted.error()};
    co_return Allocation{Outcome::kNewToken, std::move(*token), {}};
  }
}

std::string ShortLink(std::string_view base, std::string_view token) {
  std::string out;
  out.reserve(base.size() + 1 + token.size());
  out.append(base).push_back('/');
  out.append(token);
  return out;
}

}  // namespace shortener::store
