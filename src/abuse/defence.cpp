/*
 * Turns the abuse settings into live parts and answers the request-time questions through them.
 * Make builds the parts in dependency order and leaves the pointer of a part that is switched off
 * null; AdmitCreate and Blocked test those pointers, while Start and Resolve also go by the
 * takedown setting. FromEnvironment wraps Make and turns its failures into printed text and an
 * exit status. Start has to follow a successful Make, since only it sets the blocklist file being
 * watched.
 */
#include "abuse/defence.h"

#include <cstdlib>
#include <vector>

#include "log/log.h"
#include "pages/templates.h"
#include "visits/schema.h"

namespace shortener::abuse {

// clients_ reads settings_, not the parameter, which has been moved from by then; this relies on
// settings_ being declared before clients_ in the class.
Defence::Defence(const App& app, AbuseSettings settings)
    : app_(app),
      settings_(std::move(settings)),
      stats_(std::make_unique<Stats>()),
      clients_(settings_.trusted_proxies) {}

Defence::~Defence() = default;

std::expected<std::unique_ptr<Defence>, int> Defence::FromEnvironment(const App& app) {
  return FromEnvironment(app, [](const char* name) { return std::getenv(name); });
}

std::expected<std::unique_ptr<Defence>, int> Defence::FromEnvironment(const App& app,
                                                                      const Environment& env) {
  auto settings = LoadAbuseSettings(env);
  if (!settings) {
    logging::Print(settings.error());
    return std::unexpected(1);
  }
  // A null pointer here is a success value, so callers must test for the error first and for null
  // second.
  if (!settings->Any()) return nullptr;
  auto made = Make(app, std::move(*settings));
  if (!made) {
    // A template failure reads like the other templates' (exit status 2).
    if (made.error().starts_with("panic: ")) {
      logging::WriteRaw(made.error());
      return std::unexpected(2);
    }
    logging::Print(made.error());
    return std::unexpected(1);
  }
  return std::move(*made);
}

std::expected<std::unique_ptr<Defence>, std::string> Defence::Make(
    const App& app, AbuseSettings settings, const std::string& gone_template) {
  std::unique_ptr<Defence> d(new Defence(app, std::move(settings)));
  // From here on read `s`, since the `settings` parameter was moved into the object.
  const AbuseSettings& s = d->settings_;
  if (s.shorten_limit) d->limiter_ = std::make_unique<RateLimiter>(*s.shorten_limit);
  if (!s.blocklist_file.empty()) {
    // The blocklist keeps a raw pointer to the statistics, so stats_ is declared before it and
    // destroyed after it.
    auto list = Blocklist::Open(s.blocklist_file, d->stats_.get());
    if (!list) return std::unexpected(list.error());
    d->blocklist_ = std::move(*list);
  }
  if (s.link_policy || d->blocklist_) {
    d->policy_ = std::make_unique<LinkPolicy>(s.link_policy, app.public_host, d->blocklist_.get(),
                                              d->stats_.get());
  }
  // ChecksRedirects looks at blocklist_, so this step must come after the blocklist is opened.
  if (d->ChecksRedirects()) {
    auto page = pages::LoadTemplate(gone_template);
    if (!page) {
      // FromEnvironment recognises a template failure by this "panic: " prefix alone and then
      // returns 2 instead of 1; change both together.
      return std::unexpected("panic: " + page.error() +
                             "\n\nstart-up stopped: a page template could not be loaded\n");
    }
    d->gone_ = std::move(*page);
  }
  if (s.takedowns) d->takedown_api_ = std::make_unique<TakedownApi>(app.db, *d->stats_);
  return d;
}

asio::awaitable<bool> Defence::Start() {
  if (settings_.takedowns) {
    auto applied = co_await visits::MigrationApplied(app_.db, kTakedownsMigration);
    if (!applied) {
      logging::Print(applied.error().text);
      co_return false;
    }
    if (!*applied) {
      logging::Print(std::string("SHORTENER_TAKEDOWNS needs schema migration ") +
                     kTakedownsMigrationName + ": run scripts/db migrate");
      co_return false;
    }
  }
  // Comes after the schema check, so a refused start leaves no watcher thread running.
  if (blocklist_) blocklist_->StartWatching();
  co_return true;
}

std::optional<std::int64_t> Defence::AdmitCreate(const http::Request& req) const {
  if (!limiter_) return std::nullopt;
  std::vector<std::string_view> forwarded;
  // The header is read only when proxies are configured, because Client ignores it otherwise.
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
  // The temporary shared_ptr lives to the end of this statement, so the list stays valid even if a
  // reload swaps it meanwhile.
  return blocklist_->Current()->Blocks(link);
}

}  // namespace shortener::abuse
