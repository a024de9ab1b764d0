// The redirect cache as a module of the service (core/module.h), when SHORTENER_CACHE_ENTRIES is
// above 0: the cache (cache/link_cache.h) as the resolver consults it (cache/resolver_cache.h),
// and its metrics.
#pragma once

#include <memory>
#include <string_view>

#include "cache/link_cache.h"
#include "cache/resolver_cache.h"
#include "cache/settings.h"
#include "core/module.h"

namespace shortener::cache {

class CacheModule final : public Module {
 public:
  // Null when there is no cache.
  static std::unique_ptr<CacheModule> Make(const CacheSettings& settings);

  void AddMetrics(metrics::Registry& registry) const override;
  // The cache the resolver consults.
  void AddResolverParts(resolver::Parts& parts) const override { parts.cache = &resolver_cache_; }

  // Drops `token` at once (a link taken down or disabled here); safe on any thread.
  void Forget(std::string_view token) { cache_.Erase(token); }

 private:
  explicit CacheModule(const CacheSettings& settings);

  LinkCache cache_;
  mutable ResolverCache resolver_cache_;  // safe on any thread, as the cache is
};

}  // namespace shortener::cache
