// The statements behind takedowns (table `takedowns`, deploy/migrations/0002_takedowns.sql).
// A taken-down token keeps its row in `redirects`, so it is never drawn again; lifting the
// takedown deletes only its `takedowns` row. Asked only with SHORTENER_TAKEDOWNS=on.
//
// The pool reads one value per statement, so statements that need more than one column pack
// them into one text (hexadecimal fields separated by blanks, rows by commas), which no byte
// of a stored link or reason can break.
// Thread-safe like the rest of the store: each call runs on the shared pool, holding no lock.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mysql/pool.h"
#include "store/links.h"

namespace shortener::abuse {

inline constexpr int kTakedownsMigration = 2;
inline constexpr const char* kTakedownsMigrationName = "0002_takedowns";
// The longest reason kept, in bytes.
inline constexpr std::size_t kMaxReasonBytes = 500;
// The longest token any token column holds (VARBINARY(64) since migration 0003): a longer one
// cannot be stored, so it cannot be taken down either.
inline constexpr std::size_t kMaxTokenBytes = 64;

// A token's lookup with its takedown: the long link, or the takedown's reason.
struct Resolved {
  bool disabled = false;
  std::string link;    // when not disabled
  std::string reason;  // when disabled
};

// The redirect's lookup in one statement (the token's row joined with its takedown, if any).
// kNotFound and kUnavailable as store::LookUp.
asio::awaitable<std::expected<Resolved, store::LookupFailure>> LookUpChecked(
    mysql::Pool& db, std::string_view token);

// Lifts the takedown of `token`. False when it was not taken down.
asio::awaitable<std::expected<bool, mysql::Error>> EnableToken(mysql::Pool& db,
                                                               std::string_view token);

// Takes down every stored link whose host is `domain` (normalised, abuse/host.h) or a subdomain
// of it, recording the domain beside each; takedowns that exist keep their reason. The links
// are read in order of id, kScanBatch rows (their first kScanPrefix bytes) per statement, and
// matched here with the blocklist's own host rules, since taking the host out of a link in SQL
// cannot follow them (letter case, IDNA, user information, ports). `on_disabled` is called
// with each token matched. The number of links matched.
inline constexpr std::size_t kScanBatch = 500;
inline constexpr std::size_t kScanPrefix = 512;
asio::awaitable<std::expected<std::size_t, mysql::Error>> DisableDomain(
    mysql::Pool& db, std::string_view domain, std::string_view reason,
    const std::function<void(std::string_view token)>& on_disabled);

struct Takedown {
  std::string token;
  std::string created_at;  // "2024-05-01T12:00:00Z" (UTC)
  std::string domain;      // the domain takedown that made it, "" for a single one
  std::string reason;
};
// Every takedown, in token order (kListBatch per statement).
inline constexpr std::size_t kListBatch = 500;
asio::awaitable<std::expected<std::vector<Takedown>, mysql::Error>> ListTakedowns(mysql::Pool& db);

// The host of a stored link as takedowns and the blocklist compare it (abuse/host.h), taken
// from its scheme and authority only: "" when the text has none that parses.
std::string HostOfStoredLink(std::string_view link);

// Whether normalised `host` is `domain` or a subdomain of it.
bool InDomain(std::string_view host, std::string_view domain);

// The packed forms (exposed for tests).
std::string HexDecode(std::string_view hex);  // "" for text that is not hexadecimal

}  // namespace shortener::abuse
