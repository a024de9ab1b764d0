/*
 * Ties the counter's life to the service's: Make builds it only when counting is enabled, Start
 * lets it write only after the migration check passes, and Stop flushes what is left. Redirects
 * reach the counter through the observer, while PageValue reads the database instead.
 */
#include "visits/visits_module.h"

#include <chrono>

#include "store/migrations.h"
#include "visits/chart.h"
#include "visits/history.h"
#include "visits/metrics.h"
#include "visits/schema.h"

namespace shortener::visits {

namespace {

html::Value VisitsValue(const History& h) {
  using html::Value;
  return Value::Record({{"Total", Value::Text(std::to_string(h.people + h.bots))},
                        {"People", Value::Text(std::to_string(h.people))},
                        {"Bots", Value::Text(std::to_string(h.bots))},
                        {"Chart", ChartValue(MakeChart(h))}});
}

// Rounds down to the UTC day: 23:59 UTC still gives the day that is ending.
std::chrono::sys_days Today() {
  return std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
}

Counter::Options OptionsOf(const VisitsSettings& settings) {
  Counter::Options options;
  options.interval = settings.flush_interval;
  return options;
}

}  // namespace

// The observer keeps a reference to counter_, which is declared first and so is built before it
// and destroyed after it.
VisitsModule::VisitsModule(mysql::Pool& db, asio::any_io_executor flusher, Counter::Options options)
    : db_(db), counter_(db, std::move(flusher), options), observer_(counter_) {}

std::unique_ptr<VisitsModule> VisitsModule::Make(mysql::Pool& db, asio::any_io_executor flusher,
                                                 const VisitsSettings& settings) {
  if (!settings.enabled) return nullptr;
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<VisitsModule>(
      new VisitsModule(db, std::move(flusher), OptionsOf(settings)));
}

asio::awaitable<std::expected<void, StartupError>> VisitsModule::Start() {
  auto applied = co_await store::RequireMigration(db_, kVisitsMigration, kVisitsMigrationName,
                                                  "SHORTENER_VISITS");
  if (!applied) co_return std::unexpected(StartupError::Line(std::move(applied.error())));
  counter_.Start();
  co_return std::expected<void, StartupError>{};
}

asio::awaitable<void> VisitsModule::Stop() { co_await counter_.Flush(); }

void VisitsModule::AddMetrics(metrics::Registry& registry) const {
  // Unqualified, the name would find this member function, which takes one argument.
  visits::AddMetrics(registry, counter_);
}

asio::awaitable<std::optional<html::Value>> VisitsModule::PageValue(std::string_view token) const {
  auto history = co_await ReadHistory(db_, token, Today());
  // A failed query and an unreadable value both give nullopt; a token without rows gives zeros.
  if (!history) co_return std::nullopt;
  co_return VisitsValue(*history);
}

}  // namespace shortener::visits
