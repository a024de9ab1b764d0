/*
 * Builds the resolver from the parts collected at start-up: it picks a lookup, puts the checks in
 * order and hands both to a Resolver. The Composition owns what it makes here, the plain lookup
 * and the takedown check, and only points to the parts it was given.
 */
#include "resolver/parts.h"

#include <bit>

namespace shortener::resolver {

std::optional<Outcome> TakedownCheck::Apply(std::string_view, const Record& record) const {
  if (!record.disabled) return std::nullopt;
  if (counted_ != nullptr) counted_->fetch_add(1, std::memory_order_relaxed);
  return Outcome::GoneBecause(Gone::kTakenDown, record.reason);
}

std::expected<std::unique_ptr<Composition>, std::string> Composition::Make(mysql::Pool& db,
                                                                           const Parts& parts) {
  if (parts.clash) return std::unexpected("two checks at one station of the resolver");
  std::unique_ptr<Composition> c(new Composition());
  // Example: checks needing kReadsFacts (2) with takedowns on (1) give 3, so an offer reading only
  // 1 is passed over.
  unsigned needs = parts.needs | (parts.takedowns ? kReadsTakedown : kReadsLink);
  const RecordLookup* lookup = nullptr;
  int narrowest = 0;
  for (const Parts::Offer& offer : parts.lookups) {
    if ((offer.reads & needs) != needs) continue;
    int width = std::popcount(offer.reads);
    // On equal widths the lookup offered first stays.
    if (lookup == nullptr || width < narrowest) {
      lookup = offer.lookup;
      narrowest = width;
    }
  }
  if (lookup == nullptr) {
    // StoreLookup reads the link alone, so it can't stand in when a check needs more.
    if (needs != kReadsLink) return std::unexpected("no lookup reads what the checks need");
    c->plain_ = std::make_unique<StoreLookup>(db);
    lookup = c->plain_.get();
  }
  std::vector<const Check*> order;
  if (parts.takedowns) {
    c->takedown_ = std::make_unique<TakedownCheck>(parts.takedowns_counted);
    order.push_back(c->takedown_.get());
  }
  for (const Check* check : parts.at)
    if (check != nullptr) order.push_back(check);
  c->resolver_ = std::make_unique<Resolver>(*lookup, std::move(order), parts.cache);
  c->observer_ = parts.observer;
  return c;
}

}  // namespace shortener::resolver
