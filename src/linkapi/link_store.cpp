/*
 * Builds and runs the SQL that stores a link's facts and takedown and reads links back with both
 * joined in. The writes run in the caller's transaction and leave the commit to it; the reads go
 * to the pool. ReadLink and ListLinks share one column list, which Records reads by position, so
 * the select text, RecordColumns and the indexes in Records must change together. Resolve has a
 * column list of its own, tied to its indexes in the same way.
 */
#include "linkapi/link_store.h"

#include <charconv>
#include <vector>

#include "text/decimal.h"

namespace shortener::linkapi {

namespace {

// Every parameter is bound on the server; only the page size (a number checked here) is part
// of a statement's text. Ids are compared as numbers: a bound parameter is a string, and a
// string compared with an integer column would be compared as a double.
constexpr std::string_view kRecordColumns =
    "SELECT r.id, r.newLink, r.oldLink, f.created_at, f.key_id, f.expires_at, f.max_visits, "
    "t.token IS NOT NULL";
// Comes last so that the first eight columns keep their positions with or without it. COALESCE
// turns the NULL sum of a link with no visit rows into 0.
constexpr std::string_view kVisitsColumn =
    ", (SELECT COALESCE(SUM(v.visits + v.bot_visits), 0) FROM visits v WHERE v.token = r.newLink)";
// Left joins, because a link without a facts row or a takedown must still be returned, with NULL
// in those columns.
constexpr std::string_view kJoins =
    " LEFT JOIN link_facts f ON f.token = r.newLink LEFT JOIN takedowns t ON t.token = r.newLink";

// As the abuse defence's takedown (abuse/takedown_store.cpp), for links stored down.
constexpr std::string_view kTakedownHead =
    "INSERT INTO takedowns (token, reason, created_at) VALUES ";
constexpr std::string_view kTakedownRow = "(?, ?, UTC_TIMESTAMP(6))";
// A token that is already down takes the new reason and keeps its first created_at, so repeating a
// takedown is no error.
constexpr std::string_view kTakedownTail = " ON DUPLICATE KEY UPDATE reason = VALUES(reason)";

// A link with a chosen token, an expiry, a cap or a takedown is somebody's in particular.
constexpr std::string_view kReusable =
    "SELECT r.newLink FROM redirects r"
    " LEFT JOIN link_facts f ON f.token = r.newLink LEFT JOIN takedowns t ON t.token = r.newLink"
    " WHERE r.oldLink = ? AND t.token IS NULL AND (f.token IS NULL OR (f.chosen = 0 AND"
    " f.expires_at IS NULL AND f.max_visits IS NULL)) ORDER BY r.id LIMIT 1";

// The expiry in seconds since the epoch by arithmetic on the stored UTC value, not through the
// session's time zone.
constexpr std::string_view kResolveHead =
    "SELECT r.oldLink, t.reason, COALESCE(f.expires_at <= UTC_TIMESTAMP(6), 0), "
    "TIMESTAMPDIFF(SECOND, '1970-01-01 00:00:00', f.expires_at), f.max_visits IS NOT NULL";
// Gives 1 once the sum reaches the cap: with max_visits 3, a sum of 2 gives 0 and a sum of 3 gives
// 1. The IF answers 0 for a link without a cap, where the comparison would be NULL.
constexpr std::string_view kResolveCap =
    ", IF(f.max_visits IS NULL, 0, (SELECT COALESCE(SUM(v.visits + v.bot_visits), 0) FROM visits "
    "v WHERE v.token = r.newLink) >= f.max_visits)";
constexpr std::string_view kResolveTail =
    " FROM redirects r"
    " LEFT JOIN link_facts f ON f.token = r.newLink LEFT JOIN takedowns t ON t.token = r.newLink"
    " WHERE r.newLink = BINARY ?";

// Accepts only a whole unsigned decimal: NULL, empty text, a sign, trailing characters as in
// "12.5" and overflow all give nullopt.
std::optional<std::uint64_t> Number(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || end != v->data() + v->size()) return std::nullopt;
  return n;
}

// Comparisons arrive as the text "1" or "0"; NULL counts as false.
bool Truth(const std::optional<std::string>& v) { return v && *v != "0" && !v->empty(); }

// The caller appends the FROM clause, which must define the aliases r, f and t that these columns
// use.
std::string RecordSelect(bool with_visits) {
  std::string sql(kRecordColumns);
  if (with_visits) sql += kVisitsColumn;
  return sql;
}

// Callers check the column count of a result with rows before this indexes into it. `visits` stays
// nullopt when it was not asked for, which is different from a counted 0.
std::vector<LinkRecord> Records(const mysql::Rows& rows, bool with_visits) {
  std::vector<LinkRecord> out;
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    LinkRecord r;
    r.id = Number(rows.at(i, 0)).value_or(0);
    r.token = rows.at(i, 1).value_or("");
    r.long_link = rows.at(i, 2).value_or("");
    r.created_at = rows.at(i, 3);
    r.key_id = Number(rows.at(i, 4));
    r.expires_at = rows.at(i, 5);
    r.max_visits = Number(rows.at(i, 6));
    r.disabled = Truth(rows.at(i, 7));
    if (with_visits) r.visits = Number(rows.at(i, 8)).value_or(0);
    out.push_back(std::move(r));
  }
  return out;
}

std::size_t RecordColumns(bool with_visits) { return with_visits ? 9 : 8; }

}  // namespace

// Stops at the first write that fails and returns its error. With neither facts nor a takedown to
// store it succeeds, leaving `part` as it was.
asio::awaitable<std::expected<void, mysql::Error>> LinkFactsWriter::Record(
    mysql::Transaction& tx, std::string_view token, const store::CreateRequest& request,
    store::WritePart& part) const {
  if (facts_) {
    // Set before the write, so that after a failure it names the step that failed.
    part = store::WritePart::kFacts;
    NewFacts facts;
    facts.key_id = request.owner;
    facts.expires_at = request.expires_at;
    facts.max_visits = request.max_visits;
    facts.chosen = request.alias.has_value();
    facts.created_at = request.created_at;
    auto recorded = co_await RecordFacts(tx, token, facts);
    if (!recorded) co_return recorded;
  }
  if (takedown_reason_) {
    part = store::WritePart::kTakedown;
    // A span of one over the parameter itself, which lives in this coroutine's frame until the
    // call is done.
    auto down = co_await RecordTakedowns(tx, std::span<const std::string_view>(&token, 1),
                                         *takedown_reason_);
    if (!down) co_return down;
  }
  co_return std::expected<void, mysql::Error>();
}

// Each token adds one row and two parameters in the same order, so two tokens bind token, reason,
// token, reason. `tokens` must not be empty: the statement would have no row after VALUES.
asio::awaitable<std::expected<void, mysql::Error>> RecordTakedowns(
    mysql::Transaction& tx, std::span<const std::string_view> tokens, std::string_view reason) {
  std::string sql(kTakedownHead);
  // Holds views only, so the callers' texts must stay alive until the statement has run.
  std::vector<std::string_view> params;
  params.reserve(2 * tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += kTakedownRow;
    params.push_back(tokens[i]);
    params.push_back(reason);
  }
  sql += kTakedownTail;
  co_return co_await tx.Exec(sql, mysql::Params(params));
}

asio::awaitable<std::expected<void, mysql::Error>> RecordFacts(mysql::Transaction& tx,
                                                               std::string_view token,
                                                               const NewFacts& facts) {
  co_return co_await store::WriteLinkFacts(tx, token, facts);
}

// The lowest id wins, so repeated requests for one long link get the same token while it stays
// eligible.
asio::awaitable<std::expected<std::string, mysql::Error>> ReusableToken(mysql::Pool& db,
                                                                        std::string_view link) {
  co_return co_await db.QueryRow(kReusable, {link});
}

asio::awaitable<std::expected<std::string, mysql::Error>> ApiTokenReuse::Find(
    mysql::Pool& db, std::string_view link) const {
  co_return co_await ReusableToken(db, link);
}

store::CreateRules ApiCreateRules(const store::CreateRules* deployment) {
  // Static because the returned rules keep its address after this call ends.
  static const ApiTokenReuse kAnyonesToken{};
  store::CreateRules rules;
  if (deployment != nullptr) rules = *deployment;
  // Set after the copy, so the deployment's other rules stay and only its reuse rule is replaced.
  rules.reuse = &kAnyonesToken;
  return rules;
}

asio::awaitable<std::expected<LinkRecord, mysql::Error>> ReadLink(mysql::Pool& db,
                                                                  std::string_view token,
                                                                  bool with_visits) {
  std::string sql = RecordSelect(with_visits);
  sql += " FROM redirects r";
  sql += kJoins;
  // BINARY compares byte by byte, so tokens that differ only in letter case remain different
  // links.
  sql += " WHERE r.newLink = BINARY ?";
  auto rows = co_await db.Query(sql, {token}, 1);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  if (rows->columns() != RecordColumns(with_visits)) {
    co_return std::unexpected(mysql::Make(mysql::Error::Kind::kColumns, "link_facts: bad shape"));
  }
  if (rows->empty()) {
    // A token that is not stored gets its own error kind, apart from a failed query; past this
    // point front() has a row.
    co_return std::unexpected(mysql::Make(mysql::Error::Kind::kNoRows, mysql::kNoRows));
  }
  co_return std::move(Records(*rows, with_visits).front());
}

asio::awaitable<std::expected<std::vector<LinkRecord>, mysql::Error>> ListLinks(
    mysql::Pool& db, std::optional<std::uint64_t> before, std::size_t limit,
    std::optional<std::uint64_t> key_id, bool with_visits) {
  // Both 0 and anything above 1001 become 1001, the largest page plus the one extra row.
  if (limit == 0 || limit > kMaxPage + 1) limit = kMaxPage + 1;
  // Without `before` the bound is the largest unsigned 64-bit value, so the first page uses the
  // same condition as the others.
  std::string below = before ? std::to_string(*before) : "18446744073709551615";
  std::string sql = RecordSelect(with_visits);
  // Declared outside the branch because `params` only views it until the query is done.
  std::string key;
  std::vector<std::string_view> params;
  if (key_id) {
    // The key's own links through link_facts' (key_id, link_id) index.
    key = std::to_string(*key_id);
    // The join makes f.link_id equal to r.id, so `before` means the same in both branches. An
    // inner join loses nothing here, since a link without facts has no key.
    sql +=
        " FROM link_facts f JOIN redirects r ON r.id = f.link_id"
        " LEFT JOIN takedowns t ON t.token = r.newLink"
        " WHERE f.key_id = CAST(? AS UNSIGNED) AND f.link_id < CAST(? AS UNSIGNED)"
        " ORDER BY f.link_id DESC";
    params = {key, below};
  } else {
    sql += " FROM redirects r";
    sql += kJoins;
    sql += " WHERE r.id < CAST(? AS UNSIGNED) ORDER BY r.id DESC";
    params = {below};
  }
  sql += " LIMIT " + std::to_string(limit);
  auto rows = co_await db.Query(sql, mysql::Params(params), limit);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  // An empty page is a normal answer and skips the column check.
  if (!rows->empty() && rows->columns() != RecordColumns(with_visits)) {
    co_return std::unexpected(mysql::Make(mysql::Error::Kind::kColumns, "link_facts: bad shape"));
  }
  co_return Records(*rows, with_visits);
}

// Reports a link's state without acting on it: a disabled, expired or capped link is still a
// successful Resolution, and the caller decides what to answer.
asio::awaitable<std::expected<Resolution, store::LookupFailure>> Resolve(mysql::Pool& db,
                                                                         std::string_view token,
                                                                         bool count_visits) {
  std::string sql(kResolveHead);
  if (count_visits) sql += kResolveCap;
  sql += kResolveTail;
  auto rows = co_await db.Query(sql, {token}, 1);
  if (!rows) {
    co_return std::unexpected(store::IsMissing(rows.error()) ? store::LookupFailure::kNotFound
                                                             : store::LookupFailure::kUnavailable);
  }
  if (rows->empty()) co_return std::unexpected(store::LookupFailure::kNotFound);
  // A wrong shape or a NULL link counts as unavailable, so it is not mistaken for a token that
  // does not exist.
  if (rows->columns() != (count_visits ? 6u : 5u) || !rows->at(0, 0)) {
    co_return std::unexpected(store::LookupFailure::kUnavailable);
  }
  Resolution r;
  r.link = *rows->at(0, 0);
  // The reason column doubles as the sign of a takedown: any text that is not NULL, even an empty
  // one, marks the link disabled.
  if (rows->at(0, 1)) {
    r.disabled = true;
    r.reason = *rows->at(0, 1);
  }
  // An expiry equal to the database's current time already counts as expired; a link without one
  // gives 0.
  r.expired = Truth(rows->at(0, 2));
  if (const auto& e = rows->at(0, 3)) {
    // Signed, because an expiry before 1970 gives a negative number. TIMESTAMPDIFF counts whole
    // seconds, so 5.9 seconds after the epoch gives 5.
    if (auto n = text::ParseDecimal(*e, INT64_MIN, INT64_MAX)) r.expires_epoch = *n;
  }
  r.has_cap = Truth(rows->at(0, 4));
  // has_cap is known either way, but without counting `capped` stays false.
  if (count_visits) r.capped = Truth(rows->at(0, 5));
  co_return r;
}

}  // namespace shortener::linkapi
