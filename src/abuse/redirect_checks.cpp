/*
 * Translates the defence's answers into the resolver's types: a lookup failure is passed on as it
 * is, a found link becomes a Record with its takedown state, and a blocked target becomes a gone
 * outcome.
 */
#include "abuse/redirect_checks.h"

namespace shortener::abuse {

asio::awaitable<resolver::Lookup> TakedownLookup::Find(std::string_view token) const {
  auto found = co_await defence_.Resolve(db_, token);
  if (!found) co_return std::unexpected(found.error());
  resolver::Record record;
  record.link = std::move(found->link);
  record.disabled = found->disabled;
  record.reason = std::move(found->reason);
  co_return record;
}

std::optional<resolver::Outcome> BlocklistCheck::Apply(std::string_view,
                                                       const resolver::Record& record) const {
  // Nullopt means no objection, so only links that are refused here reach the counter.
  if (!defence_.Blocked(record.link)) return std::nullopt;
  Bump(defence_.stats().redirects_blocked);
  return resolver::Outcome::GoneBecause(resolver::Gone::kBlocked, {});
}

}  // namespace shortener::abuse
