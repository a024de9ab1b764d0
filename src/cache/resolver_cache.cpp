/*
 * Translates between the resolver's records and the cache's entries, leaving all timing and
 * locking to LinkCache.
 */
#include "cache/resolver_cache.h"

namespace shortener::cache {

namespace {

// Sets just the two fields the cache stores for a link; the others keep the defaults of Record.
resolver::Record LinkRecord(std::string link, std::optional<std::int64_t> expires_epoch) {
  resolver::Record record;
  record.link = std::move(link);
  record.expires_epoch = expires_epoch;
  return record;
}

}  // namespace

std::optional<resolver::Record> ResolverCache::Fresh(std::string_view token) {
  auto hit = cache_.Get(token);
  if (!hit) return std::nullopt;
  return LinkRecord(std::move(hit->link), hit->expires_epoch);
}

std::optional<resolver::Record> ResolverCache::StandIn(std::string_view token) {
  auto held = cache_.StandIn(token);
  if (!held) return std::nullopt;
  if (!held->gone) return LinkRecord(std::move(held->value), held->expires_epoch);
  // For a mark the held value is the takedown's reason, not a link, so it must go into reason; it
  // is empty when the reason is not known.
  resolver::Record mark;
  mark.disabled = true;
  mark.reason = std::move(held->value);
  return mark;
}

void ResolverCache::Keep(std::string_view token, const resolver::Record& record) {
  cache_.Put(token, record.link, record.expires_epoch);
}

void ResolverCache::KeepGone(std::string_view token, std::string_view reason) {
  cache_.PutGone(token, reason);
}

void ResolverCache::Forget(std::string_view token) { cache_.Drop(token); }

}  // namespace shortener::cache
