// Creating a short link: the one operation behind every front end that makes links (the
// plain-text API, the home-page form, POST /api/v1/links and the import). Its steps, in the one
// order they run in:
//
//   gate        Admit: a module may turn the client away (the abuse defence's rate limit). The
//               front end calls it before it reads the body: a limited client's body is never
//               read, and every attempt counts against the limit, a link or not.
//   acceptance  Accept: the link must be a request target (url::ParseRequestUri).
//   policy      Accept: the rules a module adds (the abuse defence's link policy, blocklist).
//   reuse       Store: the token already stored for the link that may be handed out again.
//   draw        Store: the client's alias, or fresh random tokens (at most kMaxDraws).
//   write       Store: the link's row, and with facts the facts in the same transaction.
//
// Create is Accept, then Store; a front end that has something to do between the two (the link
// API logs the accepted link before the database is asked) calls them itself. Nothing here
// logs, counts or answers: each front end maps a CreateError (its kind, and the stage it came
// from) to answers, log lines and counts of its own, and tells the observer (Observe).
// Thread-safe: concurrent requests may create at once (it holds no lock).
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "http/request.h"
#include "mysql/pool.h"
#include "store/links.h"
#include "store/random.h"
#include "url/url.h"

namespace shortener::store {

// The longest long link stored, through any front end.
inline constexpr std::size_t kMaxLinkBytes = 1 << 20;
// Consecutive taken tokens after which a draw gives up.
inline constexpr int kMaxDraws = 1000;

// The gate a module puts in front of creating (the abuse defence's rate limit, abuse/
// defence.h). Implementations must be safe to call from any number of threads at once.
class CreateGate {
 public:
  virtual ~CreateGate() = default;
  // nullopt to go on; else the client is over its limit and the value is the Retry-After in
  // whole seconds (at least 1).
  virtual std::optional<std::int64_t> Admit(const http::Request& req) const = 0;
};

// Rules a deployment may add to the acceptance rule (the abuse defence's link policy and
// blocklist, abuse/policy.h). Checked after the parser accepted the link, before the database
// is asked. Implementations must be safe to call from any number of threads at once.
class LinkPolicy {
 public:
  virtual ~LinkPolicy() = default;
  // The reason `link` (parsed as `parsed`) is refused, or nullopt when it may be shortened.
  virtual std::optional<std::string> Check(std::string_view link, const url::Url& parsed) const = 0;
};

// Which token already stored for a long link may be handed out again instead of drawing a new
// one. Without a rule installed, any token stored for the link is (TokenForLongLink, store/
// links.h). A feature whose links are somebody's in particular (the link-management API's
// aliases, expiring and capped links) installs its own rule. Implementations must be safe to
// call from any number of threads at once.
class TokenReuse {
 public:
  virtual ~TokenReuse() = default;
  // The token `link` may be handed out under, or the client's error: kNoRows (or another kind
  // IsMissing accepts) when none may be, anything else when the database could not answer.
  virtual asio::awaitable<std::expected<std::string, mysql::Error>> Find(
      mysql::Pool& db, std::string_view link) const = 0;
};

// How a create ended, as a module counts it (the operator metrics' shortener_shorten_total).
enum class CreateOutcome : std::uint8_t {
  kNew,           // a new short link was stored
  kExisting,      // the link was stored before; its short link was returned
  kRefused,       // not a link, or not allowed; the database was not asked
  kDrawFailed,    // no free token could be drawn
  kInsertFailed,  // the database refused the row
  kUnavailable,   // the database could not be asked or could not answer
};

// Told each outcome a front end counts. Must be safe to call from any number of threads.
class CreateObserver {
 public:
  virtual ~CreateObserver() = default;
  virtual void CountCreate(CreateOutcome outcome) const = 0;
  // A drawn token that was stored already, so the draw went on with another.
  virtual void CountTakenDraw() const {}
};

// What the modules of a deployment contribute to creating, filled at start-up (App::create)
// and only read afterwards. Every member may be null (false): nothing is added.
struct CreateRules {
  const CreateGate* gate = nullptr;
  const LinkPolicy* policy = nullptr;
  // The policy takes only web links, so a form's hint must not suggest anything else.
  bool web_links_only = false;
  const TokenReuse* reuse = nullptr;  // null: any stored token
  const CreateObserver* observer = nullptr;
  // The length of drawn tokens (SHORTENER_TOKEN_LENGTH); aliases and stored tokens keep theirs.
  int token_length = kTokenLength;
  // Where drawn tokens come from; null: ReadRandom (store/random.h). Tests script it.
  const RandomSource* random = nullptr;
  // Aliases refused as taken, compared without letter case: the first path segments of a
  // module's own pages (accounts' "login", "dashboard", ...), which would hide such a link.
  std::span<const std::string_view> reserved_aliases{};
};

// Which row a failed write was writing.
enum class WritePart {
  kLink,         // the row in `redirects`
  kFacts,        // the link's facts (the link API's `link_facts`)
  kTakedown,     // a takedown stored with the link (an imported link that was down)
  kTransaction,  // getting a connection, START TRANSACTION or COMMIT
};

struct CreateRequest;

// What a module records beside a new link, in the transaction that stores the link (the link
// API's facts and takedowns, linkapi/link_store.h). Implementations must be safe to call from
// any number of threads at once.
class FactsWriter {
 public:
  virtual ~FactsWriter() = default;
  // Records what `request` asks for beside `token`, whose row the same transaction has just
  // stored. Sets `part` before each statement to what that statement writes.
  virtual asio::awaitable<std::expected<void, mysql::Error>> Record(mysql::Transaction& tx,
                                                                    std::string_view token,
                                                                    const CreateRequest& request,
                                                                    WritePart& part) const = 0;
};

// One link to create. Views must outlive the operation (the callers await it at once).
struct CreateRequest {
  std::string_view link{};
  std::optional<std::string> alias{};  // the token the client chose: nothing is reused or drawn
  std::optional<std::string> expires_at{};  // database form, UTC ("YYYY-MM-DD HH:MM:SS.ffffff")
  std::optional<std::uint64_t> max_visits{};
  std::optional<std::uint64_t> owner{};     // the link API's key id
  std::optional<std::string> created_at{};  // database form, UTC; absent: now (an import keeps it)
  // A capability that records more per link (a password, targets, the link's domain) adds its
  // field here and records it in its FactsWriter.

  // What the caller says: whether a token already stored for the link may be handed out
  // (CreateRules::reuse decides which), and how the link is written. Without `facts` the row is
  // written with the plain statements of store/links.h, each drawn token probed before the
  // INSERT and no transaction; with it the row and what `facts` records go in one transaction
  // (START TRANSACTION, INSERT, the facts, COMMIT), the unique key deciding between draws.
  bool reuse = true;
  const FactsWriter* facts = nullptr;
};

// The step a CreateError came from, in the order above.
enum class CreateStage { kAccept, kPolicy, kReuse, kDraw, kWrite };

struct ShortLink {
  std::string shown;  // the long link's normalised form, as pages show it
  std::string token;
  std::string text;  // the short link: the public host, "/" and the token
  bool created = false;
};

struct CreateError {
  enum class Kind {
    kRefused,       // not a link by the acceptance rule; `text` is the parser's message
    kNotAllowed,    // a link, but refused by the policy; `text` is its reason
    kAliasTaken,    // the alias is stored already
    kDrawFailed,    // the random source failed; `text` is its error
    kNoFreeToken,   // kMaxDraws drawn tokens were all taken
    kInsertFailed,  // the database refused a row itself (a trigger, a constraint); see `part`
    kUnavailable,   // the database could not be asked or could not answer
  };
  Kind kind;
  CreateStage stage;
  std::string text{};   // what went wrong, as logged
  std::string shown{};  // the normalised form, for every kind but kRefused
  // A failed write: what it was writing, and the token it wrote under.
  WritePart part = WritePart::kLink;
  std::string token{};
  // A failure of the database's own (IsUnavailable): the same may well succeed a moment later.
  // Also set for a failed reuse lookup, which is kUnavailable whatever the error.
  bool transient = false;
};

using CreateResult = std::expected<ShortLink, CreateError>;

// A link that passed the acceptance rule and the policy; made only by Accept, so that Store
// never runs on a link that did not.
class Accepted {
 public:
  const std::string& shown() const { return shown_; }
  std::string TakeShown() && { return std::move(shown_); }

 private:
  explicit Accepted(std::string shown) : shown_(std::move(shown)) {}
  friend std::expected<Accepted, CreateError> Accept(const CreateRules& rules,
                                                     std::string_view link);
  std::string shown_;
};

// The gate: nullopt when there is none or it lets the request through.
std::optional<std::int64_t> Admit(const CreateRules& rules, const http::Request& req);

// The acceptance rule, then the policy. Asks nothing of the database.
std::expected<Accepted, CreateError> Accept(const CreateRules& rules, std::string_view link);

// Reuse, draw and write for an accepted link. A lookup or probe that fails never counts as
// "not stored" or "free": the operation ends as kUnavailable and nothing is written. Without a
// transaction two racing requests for one new link may each store it under its own token.
asio::awaitable<CreateResult> Store(mysql::Pool& db, std::string_view public_host,
                                    const CreateRules& rules, const CreateRequest& request,
                                    Accepted accepted);

// Accept, then Store.
asio::awaitable<CreateResult> Create(mysql::Pool& db, std::string_view public_host,
                                     const CreateRules& rules, const CreateRequest& request);

// How a result counts: a stored link is new or existing; a refusal of either kind is refused;
// a random source that failed or a draw that found no free token is a failed draw.
CreateOutcome OutcomeOf(const CreateResult& result);
// Tells the observer, when there is one.
void Observe(const CreateRules& rules, CreateOutcome outcome);

// The batch form of the write step, for the import: many new rows in one statement of a
// transaction the caller holds (their facts follow in the same transaction, written by the
// caller). `rows` are (link, token) pairs; the unique key refuses the whole statement when any
// token is stored already.
asio::awaitable<std::expected<void, mysql::Error>> WriteLinks(
    mysql::Transaction& tx, std::span<const std::pair<std::string_view, std::string_view>> rows);

// The short link shown to users: the base, "/" and the token (no scheme).
std::string ShortLinkText(std::string_view base, std::string_view token);

}  // namespace shortener::store
