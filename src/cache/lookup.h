// The lookup by token with the redirect cache in front of the store: a fresh entry answers at
// once; otherwise the database is asked (store::LookUp) and a link it returns is kept. A token
// the database does not know is forgotten; a database in trouble leaves the cache as it was,
// and an entry past its freshness but within SHORTENER_CACHE_STALE_SECONDS answers instead of
// the 503. Used by the redirect (pages/link_page.h) and by the unshorten API (api/cached.h)
// when the cache is on.
//
// Consultation is that order of steps for every gate that looks tokens up through the cache
// (this lookup, abuse/redirect_guard.cpp's, linkapi/redirect.cpp's), so that all of them answer
// from a stale entry alike:
//
//   1. fresh(): a fresh entry, the answer without asking the database;
//   2. the database is asked; its answer goes back to the cache: Keep (a link to keep),
//      KeepGone (a takedown), Forget (nothing to keep: an expired or capped link);
//   3. Failed(): it gave no value: not found forgets the entry; a database that cannot be
//      asked gets what the cache has instead, a stale link or a takedown this instance knows
//      of (LinkCache::StandIn), or nothing (the 503).
//
// The gate then checks what it got as it checks the database's answer (the blocklist, the
// link's expiry), so a stale link the blocklist now covers still answers 410.
#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cache/link_cache.h"
#include "mysql/pool.h"
#include "store/links.h"

namespace shortener::cache {

struct CachedStore {
  mysql::Pool& db;
  LinkCache* cache = nullptr;  // null: every lookup asks the database
};

asio::awaitable<std::expected<std::string, store::LookupFailure>> LookUp(const CachedStore& store,
                                                                         std::string_view token);

// One token's lookup through `cache` under `key`; every call does nothing without a cache.
class Consultation {
 public:
  Consultation(LinkCache* cache, std::string key);

  // The fresh entry's value, or null when the database must be asked.
  const std::string* fresh() const { return fresh_ ? &*fresh_ : nullptr; }

  void Keep(std::string_view value);
  void KeepGone(std::string_view reason);
  void Forget();
  // What answers instead of the failure, if anything (see above).
  std::optional<LinkCache::Held> Failed(store::LookupFailure failure);

 private:
  LinkCache* cache_;
  std::string key_;
  std::optional<std::string> fresh_;
};

}  // namespace shortener::cache
