/*
 * Builds the abuse checks that the settings ask for and answers for them while requests are
 * served. Make runs first and creates the limiter, blocklist, policy and lookups only where they
 * are wanted, so the later methods read a null pointer as "off". Start then checks the database
 * and begins the blocklist watch. Several parts hold pointers to the shared Stats and to the
 * blocklist, which is why those are built first.
 */
#include "abuse/defence.h"

#include <vector>

#include "abuse/redirect_checks.h"
#include "core/page_template.h"
#include "store/migrations.h"

namespace shortener::abuse {

// Members are initialised in declaration order, so settings_ is filled before clients_ reads the
// proxies from it; the parameter itself is already moved from by then.
Defence::Defence(const App& app, AbuseSettings settings)
    : app_(app),
      settings_(std::move(settings)),
      stats_(std::make_unique<Stats>()),
      clients_(settings_.trusted_proxies) {}

// Defined here because the header only forward-declares TakedownLookup and BlocklistCheck, and
// unique_ptr needs their full types to delete them.
Defence::~Defence() = default;

std::expected<std::unique_ptr<Defence>, StartupError> Defence::Make(
    const App& app, AbuseSettings settings, const std::string& gone_template) {
  std::unique_ptr<Defence> d(new Defence(app, std::move(settings)));
  const AbuseSettings& s = d->settings_;
  if (s.shorten_limit) d->limiter_ = std::make_unique<RateLimiter>(*s.shorten_limit);
  if (!s.blocklist_file.empty()) {
    // Stats lives on the heap from the constructor on, so this raw pointer stays good for as long
    // as the Defence does.
    auto list = Blocklist::Open(s.blocklist_file, d->stats_.get());
    if (!list) return std::unexpected(StartupError::Line(list.error()));
    d->blocklist_ = std::move(*list);
  }
  if (s.link_policy || d->blocklist_) {
    d->policy_ = std::make_unique<LinkPolicy>(s.link_policy, app.public_base.host,
                                              d->blocklist_.get(), d->stats_.get());
  }
  // ChecksRedirects looks at blocklist_, so this test gives the right answer only after the
  // blocklist has been opened.
  if (d->ChecksRedirects()) {
    auto page = LoadTemplate(gone_template);
    if (!page) return std::unexpected(StartupError::Template(page.error()));
    d->gone_ = std::move(*page);
  }
  if (s.takedowns) d->takedown_api_ = std::make_unique<TakedownApi>(app.db, *d->stats_);
  if (d->ChecksRedirects()) d->lookup_ = std::make_unique<TakedownLookup>(*d, app.db);
  if (d->blocklist_) d->blocklist_check_ = std::make_unique<BlocklistCheck>(*d);
  return d;
}

void Defence::AddResolverParts(resolver::Parts& parts) const {
  parts.takedowns_counted = &stats_->redirects_disabled;
  if (!ChecksRedirects()) return;
  parts.takedowns = true;
  parts.OfferLookup(*lookup_, resolver::kReadsTakedown);
  if (blocklist_check_) {
    parts.Put(resolver::Station::kBlocklist, *blocklist_check_, resolver::kReadsLink);
  }
}

asio::awaitable<std::expected<void, StartupError>> Defence::Start() {
  // Checked before the watch begins, so a start that fails here leaves no watching behind.
  if (settings_.takedowns) {
    auto applied = co_await store::RequireMigration(app_.db, kTakedownsMigration,
                                                    kTakedownsMigrationName, "SHORTENER_TAKEDOWNS");
    if (!applied) co_return std::unexpected(StartupError::Line(std::move(applied.error())));
  }
  if (blocklist_) blocklist_->StartWatching();
  co_return std::expected<void, StartupError>{};
}

std::optional<std::int64_t> Defence::AdmitCreate(const http::Request& req) const {
  if (!limiter_) return std::nullopt;
  std::vector<std::string_view> forwarded;
  // With no trusted proxies Client() ignores these fields, so the header is not even looked up.
  if (!settings_.trusted_proxies.empty()) forwarded = req.headers.Values("X-Forwarded-For");
  auto client = clients_.Client(req.remote_addr, forwarded);
  // A peer whose address cannot be read (none, in-process callers) shares one bucket.
  ClientKey key = client ? KeyOf(*client) : ClientKey{};
  auto wait = limiter_->Admit(key);
  if (!wait) return std::nullopt;
  Bump(stats_->limited);
  return RetryAfterSeconds(*wait);
}

asio::awaitable<std::expected<Resolved, store::LookupFailure>> Defence::Resolve(
    mysql::Pool& db, std::string_view token) const {
  if (settings_.takedowns) co_return co_await LookUpChecked(db, token);
  auto link = co_await store::LookUp(db, token);
  if (!link) co_return std::unexpected(link.error());
  co_return Resolved{false, std::move(*link), {}};
}

bool Defence::Blocked(std::string_view link) const {
  if (!blocklist_) return false;
  // Current() is asked on each call instead of being kept, so the answer follows the list in force
  // at that moment.
  return blocklist_->Current()->Blocks(link);
}

}  // namespace shortener::abuse
