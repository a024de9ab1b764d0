/*
 * Keeps people, sessions, invitations, teams, link ownership and the audit log in MySQL. Cookies
 * and invitation codes are stored as SHA-256 digests, so a lookup hashes the given text and
 * compares digests. Changes that must hold together run as a transaction body: an error returned
 * from it rolls the work back, and results reach the caller through captured locals that are read
 * after the commit. Links, teams and audit entries are paged by descending id. The classes at the
 * end record the owner of a new link and keep owned links from being reused.
 */
#include "accounts/account_store.h"

#include "accounts/secrets.h"
#include "text/decimal.h"

namespace shortener::accounts {

namespace {

mysql::Error NoRows() {
  return mysql::Error{mysql::Error::Kind::kNoRows, std::string(mysql::kNoRows)};
}

// Gives 0 for NULL and for text that is no number from 0 to INT64_MAX; a caller that must tell
// NULL from an id, as FindSession does for the team, tests the column first.
std::uint64_t Id(const std::optional<std::string>& v) {
  if (!v) return 0;
  auto n = text::ParseDecimal(*v, 0, INT64_MAX);
  return n ? static_cast<std::uint64_t>(*n) : 0;
}

constexpr std::string_view kFindPerson =
    "SELECT id, password_hash, disabled_at IS NOT NULL FROM users WHERE email = ?";

// id_hash is the digest of the cookie; the csrf value is stored as it is, since FindSession has to
// hand it back.
constexpr std::string_view kInsertSession =
    "INSERT INTO sessions (id_hash, user_id, csrf, created_at, seen_at) "
    "VALUES (?, ?, ?, UTC_TIMESTAMP(6), UTC_TIMESTAMP(6))";
constexpr std::string_view kLoggedIn =
    "UPDATE users SET last_login_at = UTC_TIMESTAMP(6) WHERE id = ?";

// The session, its person and their first team; the time-outs are the database's.
constexpr std::string_view kFindSession =
    "SELECT u.id, u.email, u.name, u.site_admin, s.csrf, m.team_id, t.name, m.role "
    "FROM sessions s JOIN users u ON u.id = s.user_id "
    "LEFT JOIN memberships m ON m.user_id = u.id AND m.team_id = "
    "(SELECT MIN(team_id) FROM memberships WHERE user_id = u.id) "
    "LEFT JOIN teams t ON t.id = m.team_id "
    "WHERE s.id_hash = ? AND u.disabled_at IS NULL "
    "AND s.seen_at > UTC_TIMESTAMP(6) - INTERVAL 12 HOUR "
    "AND s.created_at > UTC_TIMESTAMP(6) - INTERVAL 30 DAY";
// Seen again: written at most once a minute per session, not on every page.
constexpr std::string_view kSeen =
    "UPDATE sessions SET seen_at = UTC_TIMESTAMP(6) WHERE id_hash = ? "
    "AND seen_at < UTC_TIMESTAMP(6) - INTERVAL 1 MINUTE";
constexpr std::string_view kEndSession = "DELETE FROM sessions WHERE id_hash = ?";

constexpr std::string_view kFindInvitation =
    "SELECT u.id, u.email, u.name <> '' FROM invitations i JOIN users u ON u.id = i.user_id "
    "WHERE i.code_hash = ? AND i.used_at IS NULL AND i.expires_at > UTC_TIMESTAMP(6) "
    "AND u.disabled_at IS NULL";
// Of two calls with the same code, the row lock lets one set used_at; the other then finds it set
// and changes no row.
constexpr std::string_view kUseInvitation =
    "UPDATE invitations SET used_at = UTC_TIMESTAMP(6) WHERE code_hash = ? AND used_at IS NULL "
    "AND expires_at > UTC_TIMESTAMP(6)";
constexpr std::string_view kInvitationRow =
    "SELECT user_id, COALESCE(team_id, 0), COALESCE(role, 'member') FROM invitations "
    "WHERE code_hash = ?";
// The name is bound twice, once for the test and once as the value. An empty one keeps the name
// stored.
constexpr std::string_view kSetPassword =
    "UPDATE users SET password_hash = ?, name = IF(? = '', name, ?) WHERE id = ?";
// `role = role` makes a second join change nothing, so an existing member keeps the role they
// have.
constexpr std::string_view kJoinTeam =
    "INSERT INTO memberships (team_id, user_id, role, created_at) "
    "VALUES (?, ?, ?, UTC_TIMESTAMP(6)) ON DUPLICATE KEY UPDATE role = role";
constexpr std::string_view kEndAllSessions = "DELETE FROM sessions WHERE user_id = ?";

constexpr std::string_view kEmailTaken = "SELECT COUNT(*) FROM users WHERE email = ?";
constexpr std::string_view kInsertPerson =
    "INSERT INTO users (email, name, password_hash, created_at) "
    "VALUES (?, ?, ?, UTC_TIMESTAMP(6))";
// The value belongs to the connection, so it is asked in the transaction that made the row, before
// another insert replaces it.
constexpr std::string_view kLastId = "SELECT LAST_INSERT_ID()";
constexpr std::string_view kInsertTeam =
    "INSERT INTO teams (name, created_at) VALUES (?, UTC_TIMESTAMP(6))";

// LinkOf reads these columns by position, so the two change together. The inner join drops an
// ownership whose redirect is gone; the left join tells whether a takedown exists. Callers append
// their WHERE after the trailing blank.
constexpr std::string_view kLinkColumns =
    "SELECT o.token, r.oldLink, o.link_id, DATE_FORMAT(o.created_at, '%Y-%m-%d %H:%i UTC'), "
    "t.token IS NOT NULL, o.team_id, o.visits_shown FROM link_owners o "
    "JOIN redirects r ON r.id = o.link_id "
    "LEFT JOIN takedowns t ON t.token = o.token ";

// Copies token and id from the stored redirect; without such a row nothing is inserted and the
// count is 0, which OwnerWriter::Record tests.
constexpr std::string_view kInsertOwner =
    "INSERT INTO link_owners (token, link_id, team_id, user_id, created_at) "
    "SELECT newLink, id, ?, ?, UTC_TIMESTAMP(6) FROM redirects WHERE newLink = BINARY ?";

constexpr std::string_view kOwned = "SELECT COUNT(*) FROM link_owners WHERE token = BINARY ?";

// Team "0" is stored as NULL, for actions that belong to no team; AuditLog selects by team and so
// leaves those out.
constexpr std::string_view kAudit =
    "INSERT INTO audit_log (at, team_id, user_id, action, subject) "
    "VALUES (UTC_TIMESTAMP(6), NULLIF(?, '0'), ?, ?, ?)";

TeamLink LinkOf(const mysql::Rows& rows, std::size_t i) {
  TeamLink l;
  l.token = rows.at(i, 0).value_or("");
  l.link = rows.at(i, 1).value_or("");
  l.link_id = Id(rows.at(i, 2));
  l.created = rows.at(i, 3).value_or("");
  l.disabled = rows.at(i, 4).value_or("0") == "1";
  l.team_id = Id(rows.at(i, 5));
  l.visits_shown = rows.at(i, 6).value_or("0") == "1";
  return l;
}

}  // namespace

// Escapes the LIKE wildcards and the backslash so that they match themselves: "50%_a" becomes
// "%50\%\_a%". An empty text gives "%%", a filter that TeamLinks leaves out of its query.
std::string ContainsPattern(std::string_view text) {
  std::string out = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

// Returns a disabled person too, with the flag set, and keeps a NULL password hash as nullopt, for
// people invited who have not chosen a password yet.
asio::awaitable<std::expected<Person, mysql::Error>> AccountStore::FindPerson(
    std::string_view email) const {
  auto rows = co_await db_.Query(kFindPerson, {email}, 1);
  if (!rows) co_return std::unexpected(rows.error());
  if (rows->size() != 1 || rows->columns() != 3) co_return std::unexpected(NoRows());
  Person p;
  p.id = Id(rows->at(0, 0));
  p.password_hash = rows->at(0, 1);
  // Anything but a plain "0", NULL included, counts as disabled.
  p.disabled = rows->at(0, 2).value_or("1") != "0";
  co_return p;
}

// The caller must pass the cookie on from this result: the table gets its digest, so the cookie
// cannot be read back later.
asio::awaitable<std::expected<AccountStore::NewSession, mysql::Error>> AccountStore::StartSession(
    std::uint64_t user_id) const {
  NewSession s{NewSecret(), NewSecret()};
  const Digest id = Sha256(s.cookie);
  const std::string user = std::to_string(user_id);
  auto made = co_await db_.Exec(kInsertSession, {Bytes(id), user, s.csrf});
  if (!made) co_return std::unexpected(made.error());
  auto noted = co_await db_.Exec(kLoggedIn, {user});
  if (!noted) co_return std::unexpected(noted.error());
  co_return s;
}

// Unknown and timed-out sessions and those of disabled people are filtered out by kFindSession, so
// they come back as the same missing row as a malformed cookie.
asio::awaitable<std::expected<Session, mysql::Error>> AccountStore::FindSession(
    std::string_view cookie) const {
  if (!IsSecretText(cookie)) co_return std::unexpected(NoRows());
  const Digest id = Sha256(cookie);
  auto rows = co_await db_.Query(kFindSession, {Bytes(id)}, 1);
  if (!rows) co_return std::unexpected(rows.error());
  if (rows->size() != 1 || rows->columns() != 8) co_return std::unexpected(NoRows());
  Session s;
  s.user_id = Id(rows->at(0, 0));
  s.email = rows->at(0, 1).value_or("");
  s.name = rows->at(0, 2).value_or("");
  s.site_admin = rows->at(0, 3).value_or("0") == "1";
  s.csrf = rows->at(0, 4).value_or("");
  // The left join gives NULL for a person in no team; team_id then stays unset instead of becoming
  // 0.
  if (rows->at(0, 5)) s.team_id = Id(rows->at(0, 5));
  s.team_name = rows->at(0, 6).value_or("");
  s.role = rows->at(0, 7).value_or("") == "admin" ? Role::kAdmin : Role::kMember;
  // Moves the 12-hour idle limit forward. kSeen matches no row when the last mark is under a
  // minute old, which is no error. The 30-day limit runs from created_at and is not moved.
  auto seen = co_await db_.Exec(kSeen, {Bytes(id)});
  if (!seen) co_return std::unexpected(seen.error());
  co_return s;
}

asio::awaitable<std::expected<void, mysql::Error>> AccountStore::EndSession(
    std::string_view cookie) const {
  // Text that cannot be a cookie names no session, so there is nothing to end and the call
  // succeeds without a query.
  if (!IsSecretText(cookie)) co_return std::expected<void, mysql::Error>();
  const Digest id = Sha256(cookie);
  co_return co_await db_.Exec(kEndSession, {Bytes(id)});
}

asio::awaitable<std::expected<Invitation, mysql::Error>> AccountStore::FindInvitation(
    std::string_view code) const {
  if (!IsSecretText(code)) co_return std::unexpected(NoRows());
  const Digest h = Sha256(code);
  auto rows = co_await db_.Query(kFindInvitation, {Bytes(h)}, 1);
  if (!rows) co_return std::unexpected(rows.error());
  if (rows->size() != 1 || rows->columns() != 3) co_return std::unexpected(NoRows());
  Invitation inv;
  inv.user_id = Id(rows->at(0, 0));
  inv.email = rows->at(0, 1).value_or("");
  inv.has_name = rows->at(0, 2).value_or("0") == "1";
  co_return inv;
}

// Spends the code, sets the password, joins the team if one is named and ends the person's
// sessions, as one unit. False means that the code was malformed, unknown, used or expired.
asio::awaitable<std::expected<bool, mysql::Error>> AccountStore::TakeInvitation(
    std::string_view code, std::string_view hash, std::string_view name) const {
  if (!IsSecretText(code)) co_return false;
  const Digest h = Sha256(code);
  const std::string hash_text(hash), name_text(name);
  bool taken = false;
  // Named before it is awaited: a temporary std::function in the co_await would be
  // destroyed twice by g++ 12. Its captures are references to this frame's locals.
  mysql::TransactionBody body =
      [&](mysql::Transaction& tx) -> asio::awaitable<std::expected<void, mysql::Error>> {
    // The code is spent first, so that a second call with it stops here before touching the
    // password; that call returns without an error and leaves `taken` false.
    auto used = co_await tx.ExecCount(kUseInvitation, {Bytes(h)});
    if (!used) co_return std::unexpected(used.error());
    if (*used != 1) co_return std::expected<void, mysql::Error>();
    auto row = co_await tx.Query(kInvitationRow, {Bytes(h)}, 1);
    if (!row) co_return std::unexpected(row.error());
    if (row->size() != 1) co_return std::unexpected(NoRows());
    const std::string user = row->at(0, 0).value_or("0");
    const std::string team = row->at(0, 1).value_or("0");
    const std::string role = row->at(0, 2).value_or("member");
    auto set = co_await tx.Exec(kSetPassword, {hash_text, name_text, name_text, user});
    if (!set) co_return std::unexpected(set.error());
    if (team != "0") {
      auto joined = co_await tx.Exec(kJoinTeam, {team, user, role});
      if (!joined) co_return std::unexpected(joined.error());
    }
    auto ended = co_await tx.Exec(kEndAllSessions, {user});
    if (!ended) co_return std::unexpected(ended.error());
    // Set last and read after the commit; a failure on the way returns the error instead.
    taken = true;
    co_return std::expected<void, mysql::Error>();
  };
  auto done = co_await db_.RunInTransaction(std::move(body));
  if (!done) co_return std::unexpected(done.error());
  co_return taken;
}

asio::awaitable<std::expected<std::optional<std::uint64_t>, mysql::Error>> AccountStore::SignUp(
    std::string_view email, std::string_view name, std::string_view hash) const {
  const std::string email_text(email), name_text(name), hash_text(hash);
  std::optional<std::uint64_t> made;
  // Named before it is awaited: a temporary std::function in the co_await would be
  // destroyed twice by g++ 12. Its captures are references to this frame's locals.
  mysql::TransactionBody body =
      [&](mysql::Transaction& tx) -> asio::awaitable<std::expected<void, mysql::Error>> {
    // Catches the usual duplicate. Two sign-ups at the same moment can both read 0 here, and then
    // the unique key stops the second one's insert.
    auto taken = co_await tx.QueryRow(kEmailTaken, {email_text});
    if (!taken) co_return std::unexpected(taken.error());
    if (*taken != "0") co_return std::expected<void, mysql::Error>();
    auto person = co_await tx.Exec(kInsertPerson, {email_text, name_text, hash_text});
    if (!person) co_return std::unexpected(person.error());
    // Asked before the team is inserted, since that insert replaces the connection's last id.
    auto user = co_await tx.QueryRow(kLastId, {});
    if (!user) co_return std::unexpected(user.error());
    // A team of one's own, named after the person (the email is unique, so is the name).
    auto team_made = co_await tx.Exec(kInsertTeam, {email_text});
    if (!team_made) co_return std::unexpected(team_made.error());
    auto team = co_await tx.QueryRow(kLastId, {});
    if (!team) co_return std::unexpected(team.error());
    std::string_view admin = "admin";
    auto joined = co_await tx.Exec(kJoinTeam, {*team, *user, admin});
    if (!joined) co_return std::unexpected(joined.error());
    made = Id(*user);
    co_return std::expected<void, mysql::Error>();
  };
  auto done = co_await db_.RunInTransaction(std::move(body));
  if (!done) {
    // The transaction has been rolled back, so losing the race for an email looks the same as
    // finding it taken.
    if (done.error().code == mysql::er::kDuplicateEntry) co_return std::nullopt;
    co_return std::unexpected(done.error());
  }
  co_return made;
}

// Pages by link id and not by offset: `before` is the `next` of the page before, so rows added or
// removed above that id do not shift the pages below it.
asio::awaitable<std::expected<LinkPage, mysql::Error>> AccountStore::TeamLinks(
    std::uint64_t team_id, std::string_view query, std::optional<std::uint64_t> before) const {
  std::string sql(kLinkColumns);
  sql += "WHERE o.team_id = ?";
  const std::string team = std::to_string(team_id);
  std::string from;
  if (before) from = std::to_string(*before);
  const std::string pattern = ContainsPattern(query);
  // Holds views, so `team`, `from` and `pattern` have to stay unchanged until the query is done.
  // The pushes follow the order of the question marks.
  std::vector<std::string_view> params{team};
  if (before) {
    sql += " AND o.link_id < ?";
    params.push_back(from);
  }
  if (!query.empty()) {
    sql += " AND (o.token LIKE ? OR r.oldLink LIKE ?)";
    params.push_back(pattern);
    params.push_back(pattern);
  }
  // Asks for one row more than a page shows; the extra one is not returned and tells that more
  // follow. With a page size of 2 and links 9, 7 and 4, the page holds 9 and 7 and `next` is 7, so
  // the following call asks for ids below 7.
  sql += " ORDER BY o.link_id DESC LIMIT " + std::to_string(kPageSize + 1);
  auto rows = co_await db_.Query(sql, params, kPageSize + 1);
  if (!rows) co_return std::unexpected(rows.error());
  LinkPage page;
  for (std::size_t i = 0; i < rows->size() && i < kPageSize; ++i) {
    page.links.push_back(LinkOf(*rows, i));
  }
  if (rows->size() > kPageSize && !page.links.empty()) page.next = page.links.back().link_id;
  co_return page;
}

asio::awaitable<std::expected<TeamLink, mysql::Error>> AccountStore::OwnedLink(
    std::string_view token) const {
  std::string sql(kLinkColumns);
  sql += "WHERE o.token = BINARY ?";
  auto rows = co_await db_.Query(sql, {token}, 1);
  if (!rows) co_return std::unexpected(rows.error());
  if (rows->size() != 1) co_return std::unexpected(NoRows());
  co_return LinkOf(*rows, 0);
}

// A token without a link_facts row has no limits, so both fields stay empty and no error is given.
asio::awaitable<std::expected<LinkLimits, mysql::Error>> AccountStore::LimitsOf(
    std::string_view token) const {
  auto rows = co_await db_.Query(
      "SELECT DATE_FORMAT(expires_at, '%Y-%m-%d %H:%i:%s UTC'), max_visits FROM link_facts "
      "WHERE token = BINARY ?",
      {token}, 1);
  if (!rows) co_return std::unexpected(rows.error());
  LinkLimits limits;
  if (rows->size() == 1) {
    limits.expires_at = rows->at(0, 0);
    limits.max_visits = rows->at(0, 1);
  }
  co_return limits;
}

// The team in the WHERE clause keeps one team from changing another's link. A token the team does
// not own changes nothing and is still reported as success.
asio::awaitable<std::expected<void, mysql::Error>> AccountStore::ShowVisits(std::uint64_t team_id,
                                                                            std::string_view token,
                                                                            bool shown) const {
  const std::string team = std::to_string(team_id);
  const std::string_view flag = shown ? "1" : "0";
  co_return co_await db_.Exec(
      "UPDATE link_owners SET visits_shown = ? WHERE token = BINARY ? AND team_id = ?",
      {flag, token, team});
}

// Applies the same 12-hour and 30-day limits as kFindSession, so that timed-out sessions are not
// listed; the two must change together. The id is the stored digest in hexadecimal, not the
// cookie, and EndSessionOf takes it back in that form.
asio::awaitable<std::expected<std::vector<AccountStore::SessionRow>, mysql::Error>>
AccountStore::SessionsOf(std::uint64_t user_id) const {
  const std::string user = std::to_string(user_id);
  auto rows = co_await db_.Query(
      "SELECT LOWER(HEX(id_hash)), DATE_FORMAT(created_at, '%Y-%m-%d %H:%i UTC'), "
      "DATE_FORMAT(seen_at, '%Y-%m-%d %H:%i UTC') FROM sessions WHERE user_id = ? "
      "AND seen_at > UTC_TIMESTAMP(6) - INTERVAL 12 HOUR "
      "AND created_at > UTC_TIMESTAMP(6) - INTERVAL 30 DAY ORDER BY created_at DESC LIMIT 100",
      {user}, 100);
  if (!rows) co_return std::unexpected(rows.error());
  std::vector<SessionRow> out;
  for (std::size_t i = 0; i < rows->size(); ++i) {
    out.push_back(
        {rows->at(i, 0).value_or(""), rows->at(i, 1).value_or(""), rows->at(i, 2).value_or("")});
  }
  co_return out;
}

// The person's id is part of the condition, so an id from someone else's list ends nothing. UNHEX
// gives NULL for text that is not hexadecimal, which equals no row, so that returns false too.
asio::awaitable<std::expected<bool, mysql::Error>> AccountStore::EndSessionOf(
    std::uint64_t user_id, std::string_view id) const {
  const std::string user = std::to_string(user_id);
  auto n = co_await db_.ExecCount("DELETE FROM sessions WHERE user_id = ? AND id_hash = UNHEX(?)",
                                  {user, id});
  if (!n) co_return std::unexpected(n.error());
  co_return *n == 1;
}

// `keep` is the cookie of the session to spare, hashed here to compare with id_hash. One that
// matches no session of the person spares none.
asio::awaitable<std::expected<void, mysql::Error>> AccountStore::EndSessionsOf(
    std::uint64_t user_id, std::string_view keep) const {
  const std::string user = std::to_string(user_id);
  const Digest kept = Sha256(keep);
  co_return co_await db_.Exec("DELETE FROM sessions WHERE user_id = ? AND id_hash <> ?",
                              {user, Bytes(kept)});
}

// A person who has not set a password gives an empty text in place of NULL, so callers have to
// treat empty as no password.
asio::awaitable<std::expected<std::string, mysql::Error>> AccountStore::PasswordOf(
    std::uint64_t user_id) const {
  const std::string user = std::to_string(user_id);
  co_return co_await db_.QueryRow("SELECT COALESCE(password_hash, '') FROM users WHERE id = ?",
                                  {user});
}

// Leaves the person's sessions as they are, unlike TakeInvitation; EndSessionsOf is the call that
// ends the others.
asio::awaitable<std::expected<void, mysql::Error>> AccountStore::SetPassword(
    std::uint64_t user_id, std::string_view hash) const {
  const std::string user = std::to_string(user_id);
  co_return co_await db_.Exec("UPDATE users SET password_hash = ? WHERE id = ?", {hash, user});
}

// Admins come first because the comparison yields 1 for them and is sorted downwards; each group
// is in order of email. The list stops at 1000 people.
asio::awaitable<std::expected<std::vector<AccountStore::Member>, mysql::Error>>
AccountStore::Members(std::uint64_t team_id) const {
  const std::string team = std::to_string(team_id);
  auto rows = co_await db_.Query(
      "SELECT u.id, u.email, u.name, m.role, u.disabled_at IS NOT NULL FROM memberships m "
      "JOIN users u ON u.id = m.user_id "
      "WHERE m.team_id = ? ORDER BY m.role = 'admin' DESC, u.email LIMIT 1000",
      {team}, 1000);
  if (!rows) co_return std::unexpected(rows.error());
  std::vector<Member> out;
  for (std::size_t i = 0; i < rows->size(); ++i) {
    Member m;
    m.user_id = Id(rows->at(i, 0));
    m.email = rows->at(i, 1).value_or("");
    m.name = rows->at(i, 2).value_or("");
    m.role = rows->at(i, 3).value_or("") == "admin" ? Role::kAdmin : Role::kMember;
    m.disabled = rows->at(i, 4).value_or("0") == "1";
    out.push_back(std::move(m));
  }
  co_return out;
}

namespace {

std::string_view RoleName(Role role) { return role == Role::kAdmin ? "admin" : "member"; }

// The error that rolls a transaction back when a change would leave a team without an admin.
constexpr std::string_view kLastAdmin = "the team would have no admin";

}  // namespace

// Has three outcomes, told by `result.kind`: already a member, joined at once when the person has
// a password, or invited with a code when not. `result` is written after the commit, so on an
// error it is untouched and no code of a rolled-back invitation gets out.
asio::awaitable<std::expected<void, mysql::Error>> AccountStore::InviteToTeam(
    std::uint64_t team_id, std::string_view email, Role role, Invited& result) const {
  const std::string team = std::to_string(team_id), email_text(email);
  const std::string_view role_name = RoleName(role);
  Invited out;
  // Named before it is awaited: a temporary std::function in the co_await would be
  // destroyed twice by g++ 12. Its captures are references to this frame's locals.
  mysql::TransactionBody body =
      [&](mysql::Transaction& tx) -> asio::awaitable<std::expected<void, mysql::Error>> {
    // Locks the person's row if there is one, so that a password being set at the same time waits:
    // whether to join or to invite is decided on a state that holds until the commit.
    auto found = co_await tx.Query(
        "SELECT id, password_hash IS NOT NULL FROM users WHERE email = ? FOR UPDATE", {email_text},
        1);
    if (!found) co_return std::unexpected(found.error());
    std::string user;
    bool has_password = false;
    if (found->size() == 1) {
      user = found->at(0, 0).value_or("0");
      has_password = found->at(0, 1).value_or("0") == "1";
    } else {
      auto made = co_await tx.Exec(
          "INSERT INTO users (email, created_at) VALUES (?, UTC_TIMESTAMP(6))", {email_text});
      if (!made) co_return std::unexpected(made.error());
      auto id = co_await tx.QueryRow(kLastId, {});
      if (!id) co_return std::unexpected(id.error());
      user = *id;
    }
    // Checked before the password, so that inviting a member again changes nothing. An invited
    // person becomes a member when the code is used, so a second invitation before that makes a
    // further code.
    auto member = co_await tx.QueryRow(
        "SELECT COUNT(*) FROM memberships WHERE team_id = ? AND user_id = ?", {team, user});
    if (!member) co_return std::unexpected(member.error());
    if (*member != "0") {
      out.kind = Invited::Kind::kAlreadyIn;
      co_return std::expected<void, mysql::Error>();
    }
    if (has_password) {
      auto joined = co_await tx.Exec(kJoinTeam, {team, user, role_name});
      if (!joined) co_return std::unexpected(joined.error());
      out.kind = Invited::Kind::kJoined;
      co_return std::expected<void, mysql::Error>();
    }
    // The table gets the digest, so the code has to reach the person through this result.
    out.code = NewSecret();
    const Digest h = Sha256(out.code);
    const std::vector<std::string_view> values{Bytes(h), user, team, role_name};
    auto invited = co_await tx.Exec(
        "INSERT INTO invitations (code_hash, user_id, team_id, role, created_at, expires_at) "
        "VALUES (?, ?, ?, ?, UTC_TIMESTAMP(6), UTC_TIMESTAMP(6) + INTERVAL 7 DAY)",
        values);
    if (!invited) co_return std::unexpected(invited.error());
    out.kind = Invited::Kind::kInvited;
    co_return std::expected<void, mysql::Error>();
  };
  auto done = co_await db_.RunInTransaction(std::move(body));
  if (!done) co_return std::unexpected(done.error());
  result = std::move(out);
  co_return std::expected<void, mysql::Error>();
}

// Sets a member's role, or removes them when `role` is empty. False covers two cases: the person
// is not in the team, or the team would be left without an admin.
asio::awaitable<std::expected<bool, mysql::Error>> AccountStore::ChangeMember(
    std::uint64_t team_id, std::uint64_t user_id, std::optional<Role> role) const {
  const std::string team = std::to_string(team_id), user = std::to_string(user_id);
  std::string role_name;
  if (role) role_name = std::string(RoleName(*role));
  bool found = false;
  mysql::TransactionBody body =
      [&](mysql::Transaction& tx) -> asio::awaitable<std::expected<void, mysql::Error>> {
    // The team's memberships locked, so that two admins demoting each other cannot both
    // succeed.
    auto admins = co_await tx.Query(
        "SELECT user_id, role FROM memberships WHERE team_id = ? FOR UPDATE", {team}, 100000);
    if (!admins) co_return std::unexpected(admins.error());
    for (std::size_t i = 0; i < admins->size(); ++i) {
      if (admins->at(i, 0).value_or("") == user) found = true;
    }
    if (!found) co_return std::expected<void, mysql::Error>();
    std::expected<std::uint64_t, mysql::Error> changed;
    if (role_name.empty()) {
      changed = co_await tx.ExecCount("DELETE FROM memberships WHERE team_id = ? AND user_id = ?",
                                      {team, user});
    } else {
      changed =
          co_await tx.ExecCount("UPDATE memberships SET role = ? WHERE team_id = ? AND user_id = ?",
                                {role_name, team, user});
    }
    if (!changed) co_return std::unexpected(changed.error());
    // Counted after the change and inside the transaction, so one test covers demotion and
    // removal. With admins 3 and 5, demoting 3 leaves 1 and commits; demoting 5 next leaves 0 and
    // rolls back.
    auto left = co_await tx.QueryRow(
        "SELECT COUNT(*) FROM memberships WHERE team_id = ? AND role = 'admin'", {team});
    if (!left) co_return std::unexpected(left.error());
    if (*left == "0") {
      co_return std::unexpected(mysql::Error{mysql::Error::Kind::kOther, std::string(kLastAdmin)});
    }
    co_return std::expected<void, mysql::Error>();
  };
  auto done = co_await db_.RunInTransaction(std::move(body));
  if (!done) {
    // The refusal has the general kind kOther, so its text is what tells it from a database error.
    if (done.error().text == kLastAdmin) co_return false;
    co_return std::unexpected(done.error());
  }
  co_return found;
}

// Pages like TeamLinks. The subqueries count per team, so a team without members or links is still
// listed, with 0; joining both tables instead would multiply the two counts.
asio::awaitable<std::expected<AccountStore::TeamPage, mysql::Error>> AccountStore::Teams(
    std::optional<std::uint64_t> before) const {
  std::string sql =
      "SELECT t.id, t.name, (SELECT COUNT(*) FROM memberships m WHERE m.team_id = t.id), "
      "(SELECT COUNT(*) FROM link_owners o WHERE o.team_id = t.id) FROM teams t";
  std::string from;
  std::vector<std::string_view> params;
  if (before) {
    from = std::to_string(*before);
    sql += " WHERE t.id < ?";
    params.push_back(from);
  }
  sql += " ORDER BY t.id DESC LIMIT " + std::to_string(kPageSize + 1);
  auto rows = co_await db_.Query(sql, params, kPageSize + 1);
  if (!rows) co_return std::unexpected(rows.error());
  TeamPage page;
  for (std::size_t i = 0; i < rows->size() && i < kPageSize; ++i) {
    page.teams.push_back({Id(rows->at(i, 0)), rows->at(i, 1).value_or(""),
                          rows->at(i, 2).value_or("0"), rows->at(i, 3).value_or("0")});
  }
  if (rows->size() > kPageSize && !page.teams.empty()) page.next = page.teams.back().id;
  co_return page;
}

asio::awaitable<std::expected<std::string, mysql::Error>> AccountStore::TeamName(
    std::uint64_t team_id) const {
  const std::string team = std::to_string(team_id);
  co_return co_await db_.QueryRow("SELECT name FROM teams WHERE id = ?", {team});
}

// Marks the person and ends their sessions in one transaction. True when the person exists, also
// if they were disabled before.
asio::awaitable<std::expected<bool, mysql::Error>> AccountStore::DisablePerson(
    std::uint64_t user_id) const {
  const std::string user = std::to_string(user_id);
  bool found = false;
  // Named before it is awaited: a temporary std::function in the co_await would be
  // destroyed twice by g++ 12. Its captures are references to this frame's locals.
  mysql::TransactionBody body =
      [&](mysql::Transaction& tx) -> asio::awaitable<std::expected<void, mysql::Error>> {
    // COALESCE keeps the time of the first disabling on a repeat.
    auto n = co_await tx.ExecCount(
        "UPDATE users SET disabled_at = COALESCE(disabled_at, UTC_TIMESTAMP(6)) WHERE id = ?",
        {user});
    if (!n) co_return std::unexpected(n.error());
    // Asked on its own because MySQL by default counts changed rows, not matched ones: for a
    // person already disabled the update can report 0 although they exist.
    auto exists = co_await tx.QueryRow("SELECT COUNT(*) FROM users WHERE id = ?", {user});
    if (!exists) co_return std::unexpected(exists.error());
    found = *exists != "0";
    auto ended = co_await tx.Exec(kEndAllSessions, {user});
    if (!ended) co_return std::unexpected(ended.error());
    co_return std::expected<void, mysql::Error>();
  };
  auto done = co_await db_.RunInTransaction(std::move(body));
  if (!done) co_return std::unexpected(done.error());
  co_return found;
}

// The left join keeps entries whose person is gone from users, with an empty email. `before` and
// `next` work as in TeamLinks, on the entry's id.
asio::awaitable<std::expected<AccountStore::AuditPage, mysql::Error>> AccountStore::AuditLog(
    std::uint64_t team_id, std::optional<std::uint64_t> before) const {
  std::string sql =
      "SELECT a.id, DATE_FORMAT(a.at, '%Y-%m-%d %H:%i:%s UTC'), COALESCE(u.email, ''), a.action, "
      "a.subject FROM audit_log a LEFT JOIN users u ON u.id = a.user_id WHERE a.team_id = ?";
  const std::string team = std::to_string(team_id);
  std::string from;
  std::vector<std::string_view> params{team};
  if (before) {
    from = std::to_string(*before);
    sql += " AND a.id < ?";
    params.push_back(from);
  }
  sql += " ORDER BY a.id DESC LIMIT " + std::to_string(kPageSize + 1);
  auto rows = co_await db_.Query(sql, params, kPageSize + 1);
  if (!rows) co_return std::unexpected(rows.error());
  AuditPage page;
  for (std::size_t i = 0; i < rows->size() && i < kPageSize; ++i) {
    page.rows.push_back({Id(rows->at(i, 0)), rows->at(i, 1).value_or(""),
                         rows->at(i, 2).value_or(""), rows->at(i, 3).value_or(""),
                         rows->at(i, 4).value_or("")});
  }
  if (rows->size() > kPageSize && !page.rows.empty()) page.next = page.rows.back().id;
  co_return page;
}

asio::awaitable<std::expected<void, mysql::Error>> AccountStore::Audit(
    std::optional<std::uint64_t> team_id, std::uint64_t user_id, std::string_view action,
    std::string_view subject) const {
  const std::string team = std::to_string(team_id.value_or(0));
  const std::string user = std::to_string(user_id);
  co_return co_await db_.Exec(kAudit, {team, user, action, subject});
}

// Runs inside the caller's transaction and needs the token's redirects row to be there already,
// since kInsertOwner selects from it.
asio::awaitable<std::expected<void, mysql::Error>> OwnerWriter::Record(
    mysql::Transaction& tx, std::string_view token, const store::CreateRequest& request,
    store::WritePart& part) const {
  // Set before the first statement, so that the caller has it when a write below fails.
  part = store::WritePart::kFacts;
  const std::string team = std::to_string(request.owner.value_or(0));
  const std::string user = std::to_string(user_id_);
  auto n = co_await tx.ExecCount(kInsertOwner, {team, user, token});
  if (!n) co_return std::unexpected(n.error());
  // Inserting no row is not an error to the database, so it is made one here; otherwise the call
  // would succeed with no owner recorded.
  if (*n != 1) {
    co_return std::unexpected(mysql::Error{mysql::Error::Kind::kOther, "link owner not written"});
  }
  // Facts are written here for a link with an expiry or a visit limit; either one is enough.
  if (!request.expires_at && !request.max_visits) co_return std::expected<void, mysql::Error>();
  store::LinkFacts facts;
  facts.expires_at = request.expires_at;
  facts.max_visits = request.max_visits;
  facts.chosen = request.alias.has_value();
  co_return co_await store::WriteLinkFacts(tx, token, facts);
}

// Looks for an existing token of the link, through `before_` when one is set and directly
// otherwise, and hides it if it has an owner. The caller then gets the same missing row as for a
// link without a token, so an owned token is not handed out for reuse.
asio::awaitable<std::expected<std::string, mysql::Error>> NotOwnedReuse::Find(
    mysql::Pool& db, std::string_view link) const {
  std::expected<std::string, mysql::Error> token;
  if (before_ != nullptr) {
    token = co_await before_->Find(db, link);
  } else {
    token = co_await store::TokenForLongLink(db, link);
  }
  if (!token) co_return token;
  auto owned = co_await db.QueryRow(kOwned, {*token});
  if (!owned) co_return std::unexpected(owned.error());
  if (*owned != "0") co_return std::unexpected(NoRows());
  co_return token;
}

}  // namespace shortener::accounts
