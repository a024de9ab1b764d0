/*
 * Writes a link's facts with one INSERT ... SELECT that takes the token and link id from the
 * `redirects` row itself, so the number of rows inserted also tells whether the token was there.
 */
#include "store/link_facts.h"

#include <vector>

namespace shortener::store {

namespace {

// Absent values are bound as "" and stored as NULL (created_at: now).
constexpr std::string_view kWriteFacts =
    "INSERT INTO link_facts (token, link_id, created_at, key_id, expires_at, max_visits, chosen) "
    "SELECT r.newLink, r.id, COALESCE(NULLIF(?, ''), UTC_TIMESTAMP(6)), NULLIF(?, ''), "
    "NULLIF(?, ''), NULLIF(?, ''), ? FROM redirects r WHERE r.newLink = BINARY ?";

}  // namespace

asio::awaitable<std::expected<void, mysql::Error>> WriteLinkFacts(mysql::Transaction& tx,
                                                                  std::string_view token,
                                                                  const LinkFacts& facts) {
  // Named strings, because `params` holds only views that must stay valid across the await. A cap
  // of 0 is bound as "0" and stored as 0; only an absent one becomes NULL.
  std::string key = facts.key_id ? std::to_string(*facts.key_id) : "";
  std::string cap = facts.max_visits ? std::to_string(*facts.max_visits) : "";
  auto view = [](const std::optional<std::string>& v) {
    return v ? std::string_view(*v) : std::string_view();
  };
  // The order must match the placeholders in kWriteFacts, with the token last for its WHERE
  // clause.
  std::vector<std::string_view> params = {
      view(facts.created_at), key, view(facts.expires_at), cap, facts.chosen ? "1" : "0", token};
  auto count = co_await tx.ExecCount(kWriteFacts, mysql::Params(params));
  if (!count) co_return std::unexpected(std::move(count.error()));
  if (*count != 1)
    co_return std::unexpected(
        mysql::Make(mysql::Error::Kind::kNoRows, "link_facts: the token is not stored"));
  co_return std::expected<void, mysql::Error>();
}

}  // namespace shortener::store
