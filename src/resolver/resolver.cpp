/*
 * Turns a token into an Outcome in two steps: Read gets a Record from the cache or the lookup, and
 * Judge passes it through the checks. What the lookup finds goes through KeepInCache on its way;
 * when it fails, StandIn may put a held record in its place.
 */
#include "resolver/resolver.h"

#include <chrono>

namespace shortener::resolver {

namespace {

std::int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Leaves cacheable false; Judge sets the caching fields, which need the whole record.
Outcome Outcome::Found(std::string link, bool has_cap) {
  Outcome o;
  o.kind = Kind::kFound;
  o.link = std::move(link);
  o.has_cap = has_cap;
  return o;
}

Outcome Outcome::Unavailable() {
  Outcome o;
  o.kind = Kind::kUnavailable;
  return o;
}

Outcome Outcome::GoneBecause(Gone why, std::string reason) {
  Outcome o;
  o.kind = Kind::kGone;
  o.gone = why;
  o.reason = std::move(reason);
  return o;
}

bool Cacheable(const Record& record) {
  return !record.disabled && !record.expired && !record.capped && !record.has_cap;
}

asio::awaitable<Lookup> StoreLookup::Find(std::string_view token) const {
  auto link = co_await store::LookUp(db_, token);
  if (!link) co_return std::unexpected(link.error());
  // The facts not read keep their defaults, so Cacheable holds for each record made here.
  Record found;
  found.link = std::move(*link);
  co_return found;
}

Resolver::Resolver(const RecordLookup& lookup, std::vector<const Check*> checks, Cache* cache,
                   Clock now)
    : lookup_(lookup),
      checks_(std::move(checks)),
      cache_(cache),
      now_(now ? std::move(now) : Clock(SystemNow)) {}

asio::awaitable<Outcome> Resolver::Resolve(std::string_view token) const {
  // Nothing else can be stored: answer as the database would, without asking it.
  if (!lookup_.Accepts(token)) co_return Outcome::Unknown();
  Lookup record = co_await Read(token);
  if (!record) {
    // Only kNotFound means unknown; any other failure answers unavailable, so that an outage does
    // not look like a missing link.
    co_return record.error() == store::LookupFailure::kNotFound ? Outcome::Unknown()
                                                                : Outcome::Unavailable();
  }
  co_return Judge(token, *record);
}

// The expiry second itself counts as expired: with expires_epoch 1000, a link still answers at 999
// and no longer at 1000.
bool Resolver::ExpiredByClock(const Record& record) const {
  return record.expires_epoch && *record.expires_epoch <= now_();
}

asio::awaitable<Lookup> Resolver::Read(std::string_view token) const {
  if (cache_ != nullptr) {
    if (std::optional<Record> fresh = cache_->Fresh(token)) {
      if (!ExpiredByClock(*fresh)) co_return std::move(*fresh);
      cache_->Forget(token);
    }
  }
  Lookup found = co_await lookup_.Find(token);
  if (found) {
    // Kept before Judge runs, so the cache holds what was read, not a verdict, and the checks run
    // again on each hit.
    KeepInCache(token, *found);
    co_return found;
  }
  co_return StandIn(token, found.error());
}

Lookup Resolver::StandIn(std::string_view token, store::LookupFailure failure) const {
  if (cache_ == nullptr) return std::unexpected(failure);
  if (failure == store::LookupFailure::kNotFound) {
    cache_->Forget(token);
    return std::unexpected(failure);
  }
  // A stale entry answers as a fresh one would, never past the link's own expiry.
  std::optional<Record> held = cache_->StandIn(token);
  // A gone mark is exempt from the expiry test, because it yields no link to withhold.
  if (!held || (!held->disabled && ExpiredByClock(*held))) return std::unexpected(failure);
  return std::move(*held);
}

void Resolver::KeepInCache(std::string_view token, const Record& record) const {
  if (cache_ == nullptr) return;
  if (record.disabled) {
    cache_->KeepGone(token, record.reason);
  } else if (Cacheable(record)) {
    cache_->Keep(token, record);
  } else {
    // An older entry may date from before the link got its cap; left in place, it would go on
    // answering without the database.
    cache_->Forget(token);
  }
}

Outcome Resolver::Judge(std::string_view token, const Record& record) const {
  // The first check to stop decides, so for a link both taken down and expired the order picks the
  // reason shown.
  for (const Check* check : checks_) {
    if (std::optional<Outcome> stop = check->Apply(token, record)) return std::move(*stop);
  }
  // A takedown no check answers (a gone mark without the takedown check) is never answered as
  // a link: it stands for a database that could not be asked.
  if (record.disabled) return Outcome::Unavailable();
  Outcome found = Outcome::Found(record.link, record.has_cap);
  found.cacheable = Cacheable(record);
  found.cache_until_epoch = record.expires_epoch;
  return found;
}

}  // namespace shortener::resolver
