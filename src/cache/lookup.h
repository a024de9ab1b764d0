// The lookup by token with the redirect cache in front of the store: a fresh entry answers at
// once; otherwise the database is asked (store::LookUp) and a link it returns is kept. A token
// the database does not know, and a database in trouble, leave the cache as it was. Used by the
// redirect (pages/link_page.h) and by the unshorten API (api/cached.h) when the cache is on.
#pragma once

#include <asio/awaitable.hpp>
#include <expected>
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

}  // namespace shortener::cache
