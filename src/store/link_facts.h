// A link's facts (table `link_facts`, migration 0003_link_api): when it was made, by which API
// key, until when and for how many visits it answers, and whether its token was chosen. Written
// beside the link's row in `redirects` (never rewritten), in the transaction that stores it, by
// every front end that makes links with an expiry or a cap: the link API (its key's id) and the
// dashboard (no key: its links belong to a team, link_owners of migration 0004_accounts).
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "mysql/pool.h"

namespace shortener::store {

struct LinkFacts {
  // The link API's key that made the link; none (NULL) for a link made without a key, which
  // then is no key's to list or manage.
  std::optional<std::uint64_t> key_id;
  std::optional<std::string> expires_at;  // database form, UTC
  std::optional<std::uint64_t> max_visits;
  // The token was chosen by the client (an alias, or a token kept by an import): such a link is
  // never handed out for the same long link to someone else.
  bool chosen = false;
  std::optional<std::string> created_at;  // database form, UTC; absent: now
};

// Records `facts` for `token`, stored in the same transaction before (its link_id read from
// `redirects` in the same statement). A token that has facts already keeps them: the duplicate
// is an error, and so is a token that is not stored (kNoRows).
asio::awaitable<std::expected<void, mysql::Error>> WriteLinkFacts(mysql::Transaction& tx,
                                                                  std::string_view token,
                                                                  const LinkFacts& facts);

}  // namespace shortener::store
