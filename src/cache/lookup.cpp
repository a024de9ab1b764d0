/*
 * Asks the cache first and the database second, then feeds the database's answer back into the
 * cache. Consultation carries the key through these steps, and its methods do nothing when the
 * cache is null.
 */
#include "cache/lookup.h"

namespace shortener::cache {

Consultation::Consultation(LinkCache* cache, std::string key)
    : cache_(cache), key_(std::move(key)) {
  if (cache_ != nullptr) fresh_ = cache_->Get(key_);
}

void Consultation::Keep(std::string_view value) {
  if (cache_ != nullptr) cache_->Put(key_, value);
}

void Consultation::KeepGone(std::string_view reason) {
  if (cache_ != nullptr) cache_->PutGone(key_, reason);
}

void Consultation::Forget() {
  if (cache_ != nullptr) cache_->Drop(key_);
}

std::optional<LinkCache::Held> Consultation::Failed(store::LookupFailure failure) {
  if (cache_ == nullptr) return std::nullopt;
  // Not found is a real answer, so the entry must not outlive it. Other failures say nothing about
  // the token, so the entry stays and may answer.
  if (failure == store::LookupFailure::kNotFound) {
    cache_->Drop(key_);
    return std::nullopt;
  }
  return cache_->StandIn(key_);
}

asio::awaitable<std::expected<std::string, store::LookupFailure>> LookUp(const CachedStore& store,
                                                                         std::string_view token) {
  Consultation held(store.cache, std::string(token));
  if (const std::string* hit = held.fresh()) co_return *hit;
  auto link = co_await store::LookUp(store.db, token);
  if (link) {
    held.Keep(*link);
    co_return link;
  }
  // This lookup reads no takedowns; a mark of one (put by the abuse defence's gate) is still
  // never answered as a link.
  auto stand_in = held.Failed(link.error());
  if (stand_in && !stand_in->gone) co_return std::move(stand_in->value);
  // Here link still holds the failure: nothing stood in, or only a takedown mark did.
  co_return link;
}

}  // namespace shortener::cache
