/*
 * Supplies the resolver with the lookup and the two checks that depend on a link's stored facts.
 * FactsLookup::Find fills a resolver::Record from one Resolve call, and ExpiryCheck and CapCheck
 * then read only the flags in that record, without a query or a clock of their own.
 */
#include "linkapi/redirect_checks.h"

#include "linkapi/alias.h"
#include "linkapi/link_store.h"

namespace shortener::linkapi {

namespace {

constexpr std::string_view kExpired = "This short link has expired.";
constexpr std::string_view kCapReached = "This short link has been used as often as it may be.";

}  // namespace

bool FactsLookup::Accepts(std::string_view token) const { return IsTokenText(token); }

asio::awaitable<resolver::Lookup> FactsLookup::Find(std::string_view token) const {
  auto r = co_await Resolve(db_, token, count_visits_);
  // A failed lookup is passed on with its error unchanged, and no record is made.
  if (!r) co_return std::unexpected(r.error());
  resolver::Record record;
  record.link = std::move(r->link);
  record.disabled = r->disabled;
  record.reason = std::move(r->reason);
  record.expired = r->expired;
  record.capped = r->capped;
  record.expires_epoch = r->expires_epoch;
  // has_cap says that a cap exists, capped that it has been reached; CapCheck acts on capped
  // alone.
  record.has_cap = r->has_cap;
  co_return record;
}

std::optional<resolver::Outcome> ExpiryCheck::Apply(std::string_view,
                                                    const resolver::Record& record) const {
  // No outcome means this check has no objection, not that the link may be followed.
  if (!record.expired) return std::nullopt;
  return resolver::Outcome::GoneBecause(resolver::Gone::kExpired, std::string(kExpired));
}

std::optional<resolver::Outcome> CapCheck::Apply(std::string_view,
                                                 const resolver::Record& record) const {
  if (!record.capped) return std::nullopt;
  return resolver::Outcome::GoneBecause(resolver::Gone::kCapped, std::string(kCapReached));
}

}  // namespace shortener::linkapi
