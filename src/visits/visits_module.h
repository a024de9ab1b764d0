// Visit counting as a module of the service (core/module.h), when SHORTENER_VISITS=on: the counter
// (visits/counter.h), its migration check and writing, its metrics, the observer of redirects
// that counts them (visits/redirect_observer.h), and the counts as the link page shows them.
#pragma once

#include <asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>

#include "core/link_visits.h"
#include "core/module.h"
#include "mysql/pool.h"
#include "visits/counter.h"
#include "visits/redirect_observer.h"
#include "visits/settings.h"

namespace shortener::visits {

class VisitsModule final : public Module, public LinkVisits {
 public:
  // Null when visits are not counted; the counts are written on `flusher`.
  static std::unique_ptr<VisitsModule> Make(mysql::Pool& db, asio::any_io_executor flusher,
                                            const VisitsSettings& settings);

  // Checks that the visits table's migration is applied (the error when it is not), then
  // starts writing the counts.
  asio::awaitable<std::expected<void, StartupError>> Start() override;
  // Writes the counts not yet written.
  asio::awaitable<void> Stop() override;
  void AddMetrics(metrics::Registry& registry) const override;

  asio::awaitable<std::optional<html::Value>> PageValue(std::string_view token) const override;

  // Counts tokens of up to `bytes` bytes (drawn tokens and aliases); before serving starts.
  void CountTokensUpTo(std::size_t bytes) { counter_.CountTokensUpTo(bytes); }
  // Redirects are counted.
  void AddResolverParts(resolver::Parts& parts) const override { parts.observer = &observer_; }

 private:
  VisitsModule(mysql::Pool& db, asio::any_io_executor flusher, Counter::Options options);

  mysql::Pool& db_;
  Counter counter_;
  RedirectObserver observer_;
};

}  // namespace shortener::visits
