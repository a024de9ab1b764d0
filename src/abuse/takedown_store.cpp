/*
 * Reads and writes takedowns in the database. The redirect's lookup answers from one statement
 * whose first letter tells a link from a takedown. The domain scan and the list page through their
 * tables by key: a query packs up to 500 rows into one text, Rows splits it and checks the count,
 * the fields are decoded from hexadecimal, and the last key seen starts the next query until a
 * page comes back short. Domains are matched here by HostOfStoredLink and InDomain, not in SQL.
 */
#include "abuse/takedown_store.h"

#include <charconv>

#include "abuse/host.h"
#include "url/url.h"

namespace shortener::abuse {

namespace {

// Every parameter is bound on the server; nothing is ever spliced into these texts.
// "L" and the link, or "G" and the takedown's reason: one value, whichever the row holds.
constexpr std::string_view kLookUpChecked =
    "SELECT IF(t.token IS NULL, CONCAT('L', r.oldLink), CONCAT('G', t.reason)) "
    "FROM redirects r LEFT JOIN takedowns t ON t.token = r.newLink "
    "WHERE r.newLink = BINARY ?";
constexpr std::string_view kIsDisabled = "SELECT 1 FROM takedowns WHERE token = BINARY ?";
constexpr std::string_view kEnable = "DELETE FROM takedowns WHERE token = BINARY ?";
// The row count first, so that a result cut short by group_concat_max_len is noticed.
constexpr std::string_view kScan =
    "SELECT CONCAT(COUNT(*), ';', COALESCE(GROUP_CONCAT(CONCAT_WS(' ', id, HEX(newLink), n, "
    "HEX(head)) ORDER BY id SEPARATOR ','), '')) FROM (SELECT id, newLink, LENGTH(oldLink) AS n, "
    "SUBSTRING(oldLink, 1, 512) AS head FROM redirects WHERE id > ? ORDER BY id LIMIT 500) AS b";
// CONCAT_WS skips NULL but keeps an empty text, so COALESCE is what holds a row without a domain
// at four fields: HEX('') leaves two blanks in a row, and Split returns the empty field between
// them.
constexpr std::string_view kList =
    "SELECT CONCAT(COUNT(*), ';', COALESCE(GROUP_CONCAT(CONCAT_WS(' ', HEX(token), "
    "DATE_FORMAT(created_at, '%Y-%m-%dT%H:%i:%sZ'), HEX(COALESCE(domain, '')), HEX(reason)) "
    "ORDER BY token SEPARATOR ','), '')) FROM (SELECT token, created_at, domain, reason "
    "FROM takedowns WHERE token > ? ORDER BY token LIMIT 500) AS p";
// The statements spell these numbers out while the loops compare page sizes with the constants; if
// they drifted apart, a full page could look like the last one and end the loop early.
static_assert(kScanBatch == 500 && kScanPrefix == 512 && kListBatch == 500);

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Empty parts are kept, also at the end, so that empty columns stay in place; an empty text gives
// no parts, which makes "0;" zero rows.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  if (s.empty()) return out;
  while (true) {
    std::size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s = s.substr(at + 1);
  }
  return out;
}

// "COUNT;ROWS": the rows, checked against the count.
std::expected<std::vector<std::string_view>, mysql::Error> Rows(std::string_view value) {
  std::size_t semi = value.find(';');
  std::size_t count = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + semi, count);
  if (semi == std::string_view::npos || ec != std::errc() || end != value.data() + semi) {
    return std::unexpected(mysql::Other("takedowns: unreadable answer"));
  }
  auto rows = Split(value.substr(semi + 1), ',');
  // A wrong number of rows is an error and not a short page, since the callers would take a short
  // page for the end of the table.
  if (rows.size() != count) {
    return std::unexpected(
        mysql::Other("takedowns: answer cut short (raise group_concat_max_len)"));
  }
  return rows;
}

}  // namespace

// An odd length or a bad digit gives "" for the whole text; "4A" becomes 4 * 16 + 10 = 74, the
// letter J.
std::string HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return {};
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexDigit(hex[i]);
    int lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::string HostOfStoredLink(std::string_view link) {
  std::size_t colon = link.find(':');
  if (colon == std::string_view::npos || link.substr(colon + 1, 2) != "//") return {};
  std::size_t end = link.find_first_of("/?", colon + 3);
  auto parsed = url::ParseRequestUri(link.substr(0, end));
  if (!parsed || !parsed->has_host_part) return {};
  std::string_view host = HostWithoutPort(parsed->host);
  if (host.empty()) return {};
  return NormaliseHost(host);
}

// The byte before the suffix must be a dot: "a.example.com" has one at 13 - 11 - 1 = 1, while
// "notexample.com" has a "t" at 14 - 11 - 1 = 2 and is another domain. An IP address has no
// subdomains and matches itself alone.
bool InDomain(std::string_view host, std::string_view domain) {
  if (host.empty() || domain.empty()) return false;
  if (host == domain) return true;
  if (IsIpLiteral(domain)) return false;
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

namespace {

// One batch of the scan: the tokens whose link is in the domain, and those whose authority ran
// past the bytes read.
struct ScanBatch {
  std::size_t rows = 0;
  std::string last_id;
  std::vector<std::string> tokens;
  std::vector<std::string> unsure;
};

std::expected<ScanBatch, mysql::Error> ReadScan(std::string_view value, std::string_view domain) {
  auto rows = Rows(value);
  if (!rows) return std::unexpected(std::move(rows.error()));
  ScanBatch batch;
  batch.rows = rows->size();
  for (std::string_view row : *rows) {
    auto fields = Split(row, ' ');
    if (fields.size() != 4) return std::unexpected(mysql::Other("takedowns: unreadable row"));
    batch.last_id = std::string(fields[0]);
    std::string token = HexDecode(fields[1]);
    std::string head = HexDecode(fields[3]);
    std::size_t length = 0;
    std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), length);
    std::size_t colon = head.find(':');
    // The host cannot be told when the link is longer than the prefix and nothing in the prefix
    // ends the authority. A 600-byte link with no slash or question mark between "://" and byte
    // 512 goes to `unsure`; with a slash at 24 the prefix is enough.
    bool cut = length > head.size() && colon != std::string::npos &&
               head.find_first_of("/?", colon + 3) == std::string::npos;
    if (cut) {
      batch.unsure.push_back(std::move(token));
    } else if (InDomain(HostOfStoredLink(head), domain)) {
      batch.tokens.push_back(std::move(token));
    }
  }
  return batch;
}

// Needs at least one token, or the statement would end at VALUES. IGNORE leaves an existing
// takedown with its own reason and domain. A full batch of 500 tokens binds 1500 values.
asio::awaitable<std::expected<void, mysql::Error>> InsertDomainTakedowns(
    mysql::Pool& db, const std::vector<std::string>& tokens, std::string_view domain,
    std::string_view reason) {
  std::string sql = "INSERT IGNORE INTO takedowns (token, reason, domain, created_at) VALUES ";
  std::vector<std::string_view> params;
  params.reserve(tokens.size() * 3);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    sql += i == 0 ? "(?, ?, ?, UTC_TIMESTAMP(6))" : ", (?, ?, ?, UTC_TIMESTAMP(6))";
    params.push_back(tokens[i]);
    params.push_back(reason);
    params.push_back(domain);
  }
  mysql::Params bound(params);
  co_return co_await db.Exec(sql, bound);
}

}  // namespace

asio::awaitable<std::expected<Resolved, store::LookupFailure>> LookUpChecked(
    mysql::Pool& db, std::string_view token) {
  auto value = co_await db.QueryRow(kLookUpChecked, {token});
  if (!value) {
    co_return std::unexpected(store::IsMissing(value.error()) ? store::LookupFailure::kNotFound
                                                              : store::LookupFailure::kUnavailable);
  }
  Resolved r;
  std::string& v = *value;
  if (v.starts_with('G')) {
    r.disabled = true;
    r.reason = v.substr(1);
  } else if (v.starts_with('L')) {
    v.erase(0, 1);
    r.link = std::move(v);
  } else {
    co_return std::unexpected(store::LookupFailure::kUnavailable);
  }
  co_return r;
}

asio::awaitable<std::expected<bool, mysql::Error>> EnableToken(mysql::Pool& db,
                                                               std::string_view token) {
  // Asked first because a DELETE that matches nothing succeeds as well, and Exec's result does not
  // tell the two apart here.
  auto disabled = co_await db.QueryRow(kIsDisabled, {token});
  if (!disabled) {
    if (store::IsMissing(disabled.error())) co_return false;
    co_return std::unexpected(std::move(disabled.error()));
  }
  auto deleted = co_await db.Exec(kEnable, {token});
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  co_return true;
}

// Batches are written one by one, without a transaction around them: after an error the earlier
// batches stay down. Calling again keeps their takedowns, but counts them and passes them to
// `on_disabled` once more.
asio::awaitable<std::expected<std::size_t, mysql::Error>> DisableDomain(
    mysql::Pool& db, std::string_view domain, std::string_view reason,
    const std::function<void(std::string_view token)>& on_disabled) {
  std::size_t matched = 0;
  std::string after = "0";
  for (;;) {
    auto value = co_await db.QueryRow(kScan, {after});
    if (!value) co_return std::unexpected(std::move(value.error()));
    auto batch = ReadScan(*value, domain);
    if (!batch) co_return std::unexpected(std::move(batch.error()));
    if (batch->rows == 0) break;
    after = std::move(batch->last_id);
    for (const std::string& token : batch->unsure) {
      // The authority runs past the bytes read: read the whole link.
      auto full = co_await store::LongLinkForToken(db, token);
      // A link removed since the scan is passed over; other errors end the call.
      if (!full && !store::IsMissing(full.error())) {
        co_return std::unexpected(std::move(full.error()));
      }
      if (full && InDomain(HostOfStoredLink(*full), domain)) batch->tokens.push_back(token);
    }
    if (!batch->tokens.empty()) {
      auto written = co_await InsertDomainTakedowns(db, batch->tokens, domain, reason);
      if (!written) co_return std::unexpected(std::move(written.error()));
      for (const std::string& t : batch->tokens) {
        if (on_disabled) on_disabled(t);
      }
      matched += batch->tokens.size();
    }
    if (batch->rows < kScanBatch) break;
  }
  co_return matched;
}

// Each page starts after the last token of the page before. A page of exactly 500 cannot be told
// from a middle one, so 1000 takedowns take three statements, the last one empty.
asio::awaitable<std::expected<std::vector<Takedown>, mysql::Error>> ListTakedowns(mysql::Pool& db) {
  std::vector<Takedown> out;
  std::string after;
  for (;;) {
    auto value = co_await db.QueryRow(kList, {after});
    if (!value) co_return std::unexpected(std::move(value.error()));
    auto rows = Rows(*value);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    for (std::string_view row : *rows) {
      auto fields = Split(row, ' ');
      if (fields.size() != 4) co_return std::unexpected(mysql::Other("takedowns: unreadable row"));
      Takedown t{HexDecode(fields[0]), std::string(fields[1]), HexDecode(fields[2]),
                 HexDecode(fields[3])};
      after = t.token;
      out.push_back(std::move(t));
    }
    if (rows->size() < kListBatch) break;
  }
  co_return out;
}

}  // namespace shortener::abuse
