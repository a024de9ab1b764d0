/*
 * Builds the accounts module at start-up and plugs it into the service. Make prepares what needs
 * no query (libsodium, the templates, a dummy hash, the hashing pool) and gathers it in one
 * Context; Start then asks the database whether the migration is applied and whether a stored link
 * collides with a page. The resolver uses TakedownLookup to read a link and its takedown together.
 * The create rules keep a bare pointer to the reuse rule owned here, and the routes keep a
 * reference to the Context, so the Accounts object has to live longer than both.
 */
#include "accounts/accounts_module.h"

#include "accounts/context.h"
#include "accounts/routes.h"
#include "accounts/secrets.h"
#include "core/page_template.h"
#include "store/links.h"
#include "store/migrations.h"
#include "store/random.h"

namespace shortener::accounts {

namespace {

// The link and its takedown's reason (NULL: not taken down).
constexpr std::string_view kLookUp =
    "SELECT r.oldLink, t.reason FROM redirects r LEFT JOIN takedowns t ON t.token = r.newLink "
    "WHERE r.newLink = BINARY ?";

// Stored short links named like a route of this module, which the route would hide.
constexpr std::string_view kHidden =
    "SELECT newLink FROM redirects WHERE newLink IN "
    "(BINARY 'login', BINARY 'logout', BINARY 'signup', BINARY 'invite', BINARY 'dashboard') "
    "ORDER BY newLink";

}  // namespace

// Judges the bytes alone, without a query: 1 to 64 of them, each in the token alphabet. A token of
// 65 bytes is refused before its characters are looked at.
bool TakedownLookup::Accepts(std::string_view token) const {
  if (token.empty() || token.size() > kMaxAliasBytes) return false;
  for (char c : token) {
    if (store::kTokenAlphabet.find(c) == std::string_view::npos) return false;
  }
  return true;
}

asio::awaitable<resolver::Lookup> TakedownLookup::Find(std::string_view token) const {
  auto rows = co_await db_.Query(kLookUp, {token}, 1);
  if (!rows) {
    // An unreachable database is kept apart from a missing link; any other query error is reported
    // as not found.
    co_return std::unexpected(store::IsUnavailable(rows.error())
                                  ? store::LookupFailure::kUnavailable
                                  : store::LookupFailure::kNotFound);
  }
  if (rows->size() != 1 || rows->columns() != 2 || !rows->at(0, 0)) {
    co_return std::unexpected(store::LookupFailure::kNotFound);
  }
  resolver::Record record;
  record.link = *rows->at(0, 0);
  // The LEFT JOIN gives NULL here when no takedown row matches. A stored reason that is empty is
  // still a value, so such a link counts as disabled too.
  if (rows->at(0, 1)) {
    record.disabled = true;
    record.reason = *rows->at(0, 1);
  }
  co_return record;
}

Accounts::Accounts(const App& app) : app_(app), lookup_(app.db) {}

// Defined here because Context is complete only where context.h is included; a unique_ptr cannot
// destroy an incomplete type.
Accounts::~Accounts() = default;

std::expected<std::unique_ptr<Accounts>, StartupError> Accounts::Make(const App& app,
                                                                      AccountsSettings settings,
                                                                      std::size_t workers,
                                                                      Neighbours neighbours,
                                                                      const PageFiles& files) {
  // Comes before NewSecret and HashPassword below, which need the library started.
  if (!InitSecrets()) {
    return std::unexpected(StartupError::Line("SHORTENER_ACCOUNTS: libsodium cannot start"));
  }
  Templates pages;
  // Each pair ties a member of pages to its path, so a new template needs an entry here as well as
  // in both structs. The first one that fails to load ends start-up.
  for (auto [slot, path] :
       {std::pair{&pages.login, &files.login}, std::pair{&pages.invite, &files.invite},
        std::pair{&pages.dashboard, &files.dashboard}, std::pair{&pages.link, &files.link},
        std::pair{&pages.notice, &files.notice}, std::pair{&pages.account, &files.account},
        std::pair{&pages.team, &files.team}, std::pair{&pages.audit, &files.audit},
        std::pair{&pages.admin, &files.admin}, std::pair{&pages.admin_team, &files.admin_team}}) {
    auto page = LoadTemplate(*path);
    if (!page) return std::unexpected(StartupError::Template(page.error()));
    *slot = std::move(*page);
  }
  // Hashes a fresh secret that is not kept. Being made by HashPassword like a real one, the hash
  // takes as long to check.
  auto dummy = HashPassword(NewSecret());
  if (!dummy) {
    return std::unexpected(StartupError::Line("SHORTENER_ACCOUNTS: cannot hash a password"));
  }
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<Accounts> a(new Accounts(app));
  const std::size_t threads = HashPool::ThreadsFor(workers);
  // The pool can be neither copied nor moved; it is built in place inside the Context. With 8
  // workers it gets 2 threads and room for 32 waiting jobs.
  a->context_.reset(new Context{
      .app = app,
      .settings = settings,
      .store = AccountStore(app.db),
      .cookies = Cookies(app.public_base.scheme == "https"),
      .pages = std::move(pages),
      .hashing = HashPool(threads, threads * kHashQueuePerThread),
      .dummy_hash = std::move(*dummy),
      .on_disabled = std::move(neighbours.on_disabled),
      .qr_codes = neighbours.qr_codes,
      .visits = neighbours.visits,
      .link_limits = neighbours.link_limits,
  });
  return a;
}

asio::awaitable<std::expected<void, StartupError>> Accounts::Start() {
  auto applied =
      co_await store::RequireMigration(app_.db, kMigration, kMigrationName, "SHORTENER_ACCOUNTS");
  if (!applied) co_return std::unexpected(StartupError::Line(std::move(applied.error())));
  // The words in kHidden are written out by hand, while the row limit comes from kRouteWords: a
  // new route word has to go into both. Just the first hit is named in the error.
  auto hidden = co_await app_.db.Query(kHidden, {}, kRouteWords.size());
  if (!hidden) co_return std::unexpected(StartupError::Line(hidden.error().text));
  if (!hidden->empty()) {
    const std::string token = hidden->at(0, 0).value_or("");
    co_return std::unexpected(StartupError::Line(
        "SHORTENER_ACCOUNTS: the short link /" + token +
        " would be hidden by the page of the same path; take it down or rename it first"));
  }
  co_return std::expected<void, StartupError>{};
}

void Accounts::AddCreateRules(store::CreateRules& rules) const {
  // The wrapper is given the rule set so far before the next statement replaces it; in the other
  // order it would wrap itself. This object owns the wrapper, hence the mutable member in a const
  // method.
  reuse_ = std::make_unique<NotOwnedReuse>(rules.reuse);
  rules.reuse = reuse_.get();
  // No front end may make a link that one of the pages would hide.
  rules.reserved_aliases = kRouteWords;
}

void Accounts::AddResolverParts(resolver::Parts& parts) const {
  // A team disables its link by taking it down.
  parts.takedowns = true;
  parts.OfferLookup(lookup_, resolver::kReadsTakedown);
}

void Accounts::AddPublicRoutes(http::Router& router, const RouteWrap&) const {
  AddAccountRoutes(router, *context_);
}

}  // namespace shortener::accounts
