// The link-management API's parts of the resolver (resolver/resolver.h), composed by
// service.cpp while the API is on:
//
//   FactsLookup   tokens of 1 to 64 token characters (any other answers "unknown" without a
//                 statement), looked up with their takedown and their facts in one statement
//                 (link_store.h Resolve; the counted visits only when visits are counted)
//   ExpiryCheck   a link whose expiry has passed answers gone, "This short link has expired."
//   CapCheck      a link whose counted visits reached its cap answers gone
#pragma once

#include <optional>
#include <string_view>

#include "mysql/pool.h"
#include "resolver/resolver.h"

namespace shortener::linkapi {

class FactsLookup final : public resolver::RecordLookup {
 public:
  FactsLookup(mysql::Pool& db, bool count_visits) : db_(db), count_visits_(count_visits) {}
  bool Accepts(std::string_view token) const override;
  asio::awaitable<resolver::Lookup> Find(std::string_view token) const override;

 private:
  mysql::Pool& db_;
  bool count_visits_;
};

class ExpiryCheck final : public resolver::Check {
 public:
  std::optional<resolver::Outcome> Apply(std::string_view token,
                                         const resolver::Record& record) const override;
};

class CapCheck final : public resolver::Check {
 public:
  std::optional<resolver::Outcome> Apply(std::string_view token,
                                         const resolver::Record& record) const override;
};

}  // namespace shortener::linkapi
