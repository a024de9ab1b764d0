// The abuse defence's parts of the resolver (resolver/parts.h, Defence::AddResolverParts) when
// short links can be gone (Defence::ChecksRedirects):
//
//   TakedownLookup   Defence::Resolve: with takedowns the one statement that also reads the
//                    takedown (LookUpChecked), else store::LookUp
//   BlocklistCheck   a link the blocklist now covers answers gone (no reason, "blocked"),
//                    counted as redirects_blocked; it meets cached answers too
//
// A token taken down answers gone by the resolver's own takedown check, counted as
// redirects_disabled.
#pragma once

#include <optional>
#include <string_view>

#include "abuse/defence.h"
#include "resolver/resolver.h"

namespace shortener::abuse {

class TakedownLookup final : public resolver::RecordLookup {
 public:
  TakedownLookup(const Defence& defence, mysql::Pool& db) : defence_(defence), db_(db) {}
  asio::awaitable<resolver::Lookup> Find(std::string_view token) const override;

 private:
  const Defence& defence_;
  mysql::Pool& db_;
};

class BlocklistCheck final : public resolver::Check {
 public:
  explicit BlocklistCheck(const Defence& defence) : defence_(defence) {}
  std::optional<resolver::Outcome> Apply(std::string_view token,
                                         const resolver::Record& record) const override;

 private:
  const Defence& defence_;
};

}  // namespace shortener::abuse
