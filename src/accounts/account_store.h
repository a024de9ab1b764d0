// The statements of accounts against the tables of migration 0004_accounts (and reading
// redirects and takedowns for a team's links). Each runs on the shared pool; failures keep the
// client's error. Times are the database's UTC clock, so every instance agrees on time-outs.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mysql/pool.h"
#include "store/create.h"
#include "store/link_facts.h"

namespace shortener::accounts {

inline constexpr int kMigration = 4;
inline constexpr const char* kMigrationName = "0004_accounts";

// A session's idle and absolute time-outs, in the statements' own terms.
inline constexpr int kIdleHours = 12;
inline constexpr int kAbsoluteDays = 30;
// An invitation's life (scripts/users writes the same).
inline constexpr int kInvitationDays = 7;

enum class Role { kMember, kAdmin };

struct Person {
  std::uint64_t id = 0;
  std::optional<std::string> password_hash;  // none until an invitation is taken up
  bool disabled = false;
};

// The person behind a valid session, with the team they work in (their first, by id).
struct Session {
  std::uint64_t user_id = 0;
  std::string email;
  std::string name;
  bool site_admin = false;
  std::string csrf;
  std::optional<std::uint64_t> team_id;
  std::string team_name;
  Role role = Role::kMember;
};

struct Invitation {
  std::uint64_t user_id = 0;
  std::string email;
  bool has_name = false;  // the person has a name already (an existing account)
};

struct TeamLink {
  std::string token;
  std::string link;
  std::uint64_t link_id = 0;
  std::string created;  // "YYYY-MM-DD HH:MM UTC"
  bool disabled = false;
  std::uint64_t team_id = 0;
  bool visits_shown = false;  // its public page shows its visit counts
};

// A link's expiry and cap (its facts; both absent for a link without them).
struct LinkLimits {
  std::optional<std::string> expires_at;  // "YYYY-MM-DD HH:MM:SS UTC"
  std::optional<std::string> max_visits;  // decimal
};

struct LinkPage {
  std::vector<TeamLink> links;        // newest first, at most kPageSize
  std::optional<std::uint64_t> next;  // the link_id to page on from, when there are more
};
inline constexpr std::size_t kPageSize = 50;

class AccountStore {
 public:
  explicit AccountStore(mysql::Pool& db) : db_(db) {}

  // The person with `email` (letter case does not count); kNoRows when none.
  asio::awaitable<std::expected<Person, mysql::Error>> FindPerson(std::string_view email) const;

  // A new session for `user_id`: its cookie value (stored as SHA-256) and its CSRF token; the
  // login is recorded as the person's last.
  struct NewSession {
    std::string cookie;
    std::string csrf;
  };
  asio::awaitable<std::expected<NewSession, mysql::Error>> StartSession(
      std::uint64_t user_id) const;
  // The session whose cookie value is `cookie` while it is valid (not idle beyond 12 h, not
  // older than 30 days, its person not disabled); kNoRows otherwise. Marks it seen.
  asio::awaitable<std::expected<Session, mysql::Error>> FindSession(std::string_view cookie) const;
  asio::awaitable<std::expected<void, mysql::Error>> EndSession(std::string_view cookie) const;

  // The invitation with `code` while usable (not used, not expired); kNoRows otherwise.
  asio::awaitable<std::expected<Invitation, mysql::Error>> FindInvitation(
      std::string_view code) const;
  // Uses it up: the password is set (the old one stops working, every session ends), the name
  // when given, the membership it carries. False when it was used or expired meanwhile.
  asio::awaitable<std::expected<bool, mysql::Error>> TakeInvitation(std::string_view code,
                                                                    std::string_view hash,
                                                                    std::string_view name) const;

  // A new person who signed up, with a team of their own that they administer. False when the
  // email is taken.
  asio::awaitable<std::expected<std::optional<std::uint64_t>, mysql::Error>> SignUp(
      std::string_view email, std::string_view name, std::string_view hash) const;

  // The links of `team_id`, newest first, from before link `before` (none: the newest), whose
  // token or long link contains `query` (empty: all).
  asio::awaitable<std::expected<LinkPage, mysql::Error>> TeamLinks(
      std::uint64_t team_id, std::string_view query, std::optional<std::uint64_t> before) const;
  // The link with `token` that some team owns; kNoRows for a link no team owns.
  asio::awaitable<std::expected<TeamLink, mysql::Error>> OwnedLink(std::string_view token) const;
  // The expiry and cap of `token` (link_facts: only while the link API's migration is applied).
  asio::awaitable<std::expected<LinkLimits, mysql::Error>> LimitsOf(std::string_view token) const;
  // Whether the public page of the team's link `token` shows its visit counts.
  asio::awaitable<std::expected<void, mysql::Error>> ShowVisits(std::uint64_t team_id,
                                                                std::string_view token,
                                                                bool shown) const;

  // A person's own sessions, newest first: the hexadecimal SHA-256 of each (its name on the
  // account page), when it began and when it was last seen.
  struct SessionRow {
    std::string id, created, seen;
  };
  asio::awaitable<std::expected<std::vector<SessionRow>, mysql::Error>> SessionsOf(
      std::uint64_t user_id) const;
  // Ends the session named `id` (as SessionsOf names it) of `user_id`; false when it has none.
  asio::awaitable<std::expected<bool, mysql::Error>> EndSessionOf(std::uint64_t user_id,
                                                                  std::string_view id) const;
  // Ends every session of `user_id` but the one whose cookie value is `keep` (empty: all).
  asio::awaitable<std::expected<void, mysql::Error>> EndSessionsOf(std::uint64_t user_id,
                                                                   std::string_view keep) const;
  // The person's stored password (empty when none is set).
  asio::awaitable<std::expected<std::string, mysql::Error>> PasswordOf(std::uint64_t user_id) const;
  asio::awaitable<std::expected<void, mysql::Error>> SetPassword(std::uint64_t user_id,
                                                                 std::string_view hash) const;

  // The people of a team, admins first, then by email.
  struct Member {
    std::uint64_t user_id = 0;
    std::string email, name;
    Role role = Role::kMember;
    bool disabled = false;
  };
  asio::awaitable<std::expected<std::vector<Member>, mysql::Error>> Members(
      std::uint64_t team_id) const;
  // Brings `email` into the team with `role`: a person with a password joins at once; anyone
  // else (made when new) gets a one-time invitation, whose code is in `code`.
  struct Invited {
    enum class Kind { kJoined, kInvited, kAlreadyIn } kind = Kind::kInvited;
    std::string code;
  };
  // What became of it is written to `out` (the caller's, awaited at once).
  asio::awaitable<std::expected<void, mysql::Error>> InviteToTeam(std::uint64_t team_id,
                                                                  std::string_view email, Role role,
                                                                  Invited& out) const;
  // Changes a member's role, or (role nullopt) removes them; false when that would leave the
  // team without an admin, or they are no member (nothing changes then).
  asio::awaitable<std::expected<bool, mysql::Error>> ChangeMember(std::uint64_t team_id,
                                                                  std::uint64_t user_id,
                                                                  std::optional<Role> role) const;

  // Every team, for site administrators: newest first, 50 a page, from before team `before`.
  struct TeamRow {
    std::uint64_t id = 0;
    std::string name, members, links;  // the counts as decimal text
  };
  struct TeamPage {
    std::vector<TeamRow> teams;
    std::optional<std::uint64_t> next;
  };
  asio::awaitable<std::expected<TeamPage, mysql::Error>> Teams(
      std::optional<std::uint64_t> before) const;
  // The name of team `team_id`; kNoRows when there is none.
  asio::awaitable<std::expected<std::string, mysql::Error>> TeamName(std::uint64_t team_id) const;
  // Refuses the person's logins and ends their sessions at once (as scripts/users disable);
  // false when there is no such person.
  asio::awaitable<std::expected<bool, mysql::Error>> DisablePerson(std::uint64_t user_id) const;

  // A team's audit log, newest first, 50 a page, from before row `before` (none: the newest).
  struct AuditRow {
    std::uint64_t id = 0;
    std::string at, who, action, subject;  // who: the person's email ("" once they are gone)
  };
  struct AuditPage {
    std::vector<AuditRow> rows;
    std::optional<std::uint64_t> next;  // the id to page on from, when there are more
  };
  asio::awaitable<std::expected<AuditPage, mysql::Error>> AuditLog(
      std::uint64_t team_id, std::optional<std::uint64_t> before) const;

  asio::awaitable<std::expected<void, mysql::Error>> Audit(std::optional<std::uint64_t> team_id,
                                                           std::uint64_t user_id,
                                                           std::string_view action,
                                                           std::string_view subject) const;

 private:
  mysql::Pool& db_;
};

// Records the team that owns a new link, in the transaction that stores it (store/create.h):
// CreateRequest::owner is the team, `user_id` who made it. A link with an expiry or a cap has
// them written as its facts (store/link_facts.h) in the same transaction, with no key: the
// team's link is no API key's, whatever the team's id.
class OwnerWriter final : public store::FactsWriter {
 public:
  explicit OwnerWriter(std::uint64_t user_id) : user_id_(user_id) {}
  asio::awaitable<std::expected<void, mysql::Error>> Record(mysql::Transaction& tx,
                                                            std::string_view token,
                                                            const store::CreateRequest& request,
                                                            store::WritePart& part) const override;

 private:
  std::uint64_t user_id_;
};

// The create operation's reuse rule with accounts on: a team's link is never handed out to
// anyone else who shortens the same long link (it is the team's to disable). Wraps the rule
// installed before (the link API's), or any stored token.
class NotOwnedReuse final : public store::TokenReuse {
 public:
  explicit NotOwnedReuse(const store::TokenReuse* before) : before_(before) {}
  asio::awaitable<std::expected<std::string, mysql::Error>> Find(
      mysql::Pool& db, std::string_view link) const override;

 private:
  const store::TokenReuse* before_;
};

// "%" and "_" of `text` escaped for LIKE (with "\" as the escape), inside "%...%".
std::string ContainsPattern(std::string_view text);

}  // namespace shortener::accounts
