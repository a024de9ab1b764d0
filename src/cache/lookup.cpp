/*
 * Tries the cache first, falls back to the database, and returns the database's answer unchanged.
 */
#include "cache/lookup.h"

namespace shortener::cache {

asio::awaitable<std::expected<std::string, store::LookupFailure>> LookUp(const CachedStore& store,
                                                                         std::string_view token) {
  if (store.cache != nullptr) {
    if (auto hit = store.cache->Get(token)) co_return std::move(*hit);
  }
  auto link = co_await store::LookUp(store.db, token);
  // Two misses on one token at once both call store::LookUp and may both reach Put.
  if (link && store.cache != nullptr) store.cache->Put(token, *link);
  co_return link;
}

}  // namespace shortener::cache
