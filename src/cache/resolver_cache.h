// The redirect cache as the resolver consults it (resolver::Cache): the records it keeps are
// the link and its expiry, and gone marks of takedowns (cache/link_cache.h). Which record is
// kept, dropped or served is the resolver's rule (resolver/resolver.h).
#pragma once

#include "cache/link_cache.h"
#include "resolver/resolver.h"

namespace shortener::cache {

class ResolverCache final : public resolver::Cache {
 public:
  explicit ResolverCache(LinkCache& cache) : cache_(cache) {}

  std::optional<resolver::Record> Fresh(std::string_view token) override;
  std::optional<resolver::Record> StandIn(std::string_view token) override;
  void Keep(std::string_view token, const resolver::Record& record) override;
  void KeepGone(std::string_view token, std::string_view reason) override;
  void Forget(std::string_view token) override;

 private:
  LinkCache& cache_;
};

}  // namespace shortener::cache
