// The statements of the link-management API: the per-link facts (table `link_facts`, migration
// 0003_link_api: when a link was made, by which key, until when, for how many visits) beside
// the link's row in `redirects`, which is never rewritten; and the reads that join them.
//
// Every read joins `redirects` (the link), `takedowns` (migration 0002: whether it is down) and
// `link_facts` on the token's keys. A link made by the plain API has no facts row: its
// created_at, key, expiry and cap are all absent. Visit counts (`visits`, migration 0001) are
// read only when asked for (SHORTENER_VISITS=on), as the sum over every day and slot, people and
// bots together; counts still in some process's memory are not in it yet.
//
// Times go into the database as UTC text "YYYY-MM-DD HH:MM:SS.ffffff" and come out in the
// client's RFC 3339 form ("2024-01-02T03:04:05.5Z"). Thread-safe like the rest of the store:
// each call runs on the shared pool, holding no lock.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mysql/pool.h"
#include "store/create.h"
#include "store/link_facts.h"
#include "store/links.h"

namespace shortener::linkapi {

inline constexpr int kLinkApiMigration = 3;
inline constexpr const char* kLinkApiMigrationName = "0003_link_api";
// The longest token a link can have (VARBINARY(64)).
inline constexpr std::size_t kMaxTokenBytes = 64;

// One link as the API shows it.
struct LinkRecord {
  std::uint64_t id = 0;  // redirects.id: the order of creation
  std::string token;
  std::string long_link;
  std::optional<std::string> created_at;  // RFC 3339; absent for links of the plain API
  std::optional<std::uint64_t> key_id;    // the key that made it
  std::optional<std::string> expires_at;  // RFC 3339
  std::optional<std::uint64_t> max_visits;
  bool disabled = false;                // taken down
  std::optional<std::uint64_t> visits;  // when counted (people and bots)
};

// The facts recorded for a link made through the API (key_id: the key that made it).
using NewFacts = store::LinkFacts;

// What the API records beside a new link, in the transaction that stores its row
// (store::FactsWriter, store/create.h): its facts, taken from the request (the owner, expiry,
// cap and creation time; chosen when it has an alias), unless `facts` is false; and a takedown
// with `takedown_reason` when that is given (a link that was down where it was exported).
// Either all of it is stored with the link or none of it, so no failure leaves a link without
// the expiry or cap it was made with, nor a token used up by a link that answers nothing.
class LinkFactsWriter final : public store::FactsWriter {
 public:
  explicit LinkFactsWriter(bool facts,
                           std::optional<std::string_view> takedown_reason = std::nullopt)
      : facts_(facts), takedown_reason_(takedown_reason) {}
  asio::awaitable<std::expected<void, mysql::Error>> Record(mysql::Transaction& tx,
                                                            std::string_view token,
                                                            const store::CreateRequest& request,
                                                            store::WritePart& part) const override;

 private:
  bool facts_;
  std::optional<std::string_view> takedown_reason_;
};

// Records `facts` for `token`, stored in the same transaction before: store::WriteLinkFacts.
asio::awaitable<std::expected<void, mysql::Error>> RecordFacts(mysql::Transaction& tx,
                                                               std::string_view token,
                                                               const NewFacts& facts);

// Takedowns of `tokens` with `reason`, in one statement of the transaction.
asio::awaitable<std::expected<void, mysql::Error>> RecordTakedowns(
    mysql::Transaction& tx, std::span<const std::string_view> tokens, std::string_view reason);

// The token of a stored `link` that anyone may be handed for it: made by the plain API, or by
// the API without a chosen token, an expiry or a cap. kNoRows when there is none.
asio::awaitable<std::expected<std::string, mysql::Error>> ReusableToken(mysql::Pool& db,
                                                                        std::string_view link);

// The create operation's reuse rule while the API is on (CreateRules::reuse): ReusableToken, so
// that /api/shorten and the home page never hand out an alias, an expiring or a capped link.
class ApiTokenReuse final : public store::TokenReuse {
 public:
  asio::awaitable<std::expected<std::string, mysql::Error>> Find(
      mysql::Pool& db, std::string_view link) const override;
};

// The create rules of the API's own creates (POST /api/v1/links, the import): the deployment's
// (`deployment`, App::create; null: none) with ApiTokenReuse as the reuse rule.
store::CreateRules ApiCreateRules(const store::CreateRules* deployment);

// One link by its token; kNoRows when it is not stored.
asio::awaitable<std::expected<LinkRecord, mysql::Error>> ReadLink(mysql::Pool& db,
                                                                  std::string_view token,
                                                                  bool with_visits);

// A page of links, newest first (by id): those with an id below `before` (none: from the
// newest), at most `limit` (1 to kMaxPage + 1: one more than a page tells whether another
// follows); only those made by `key_id` when it is given.
inline constexpr std::size_t kMaxPage = 1000;
asio::awaitable<std::expected<std::vector<LinkRecord>, mysql::Error>> ListLinks(
    mysql::Pool& db, std::optional<std::uint64_t> before, std::size_t limit,
    std::optional<std::uint64_t> key_id, bool with_visits);

// What "/{token}" and "/api/unshorten/{token}" need to know, read in one statement.
struct Resolution {
  std::string link;
  bool disabled = false;
  std::string reason;    // the takedown's, when disabled
  bool expired = false;  // expires_at has passed (by the database's clock)
  bool capped = false;   // the counted visits reached max_visits (only when asked for)
  // The expiry, as seconds since the epoch (UTC); absent when the link has none.
  std::optional<std::int64_t> expires_epoch;
  bool has_cap = false;
};
// kNotFound and kUnavailable as store::LookUp. `count_visits`: compare the counted visits with
// the cap (without it a cap never applies).
asio::awaitable<std::expected<Resolution, store::LookupFailure>> Resolve(mysql::Pool& db,
                                                                         std::string_view token,
                                                                         bool count_visits);

}  // namespace shortener::linkapi
