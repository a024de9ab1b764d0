// What the modules contribute to resolving tokens (Module::AddResolverParts, core/module.h),
// and the resolver made of it (Composition). The order of the checks is settled here, once:
//
//   1. takedown    when a module lets tokens be taken down: gone with the takedown's reason
//   2. expiry, 3. cap, 4. blocklist: the modules' checks at these stations, at most one check
//      at each
//
// The lookup is the narrowest one offered that reads what the checks need: the plain one
// (StoreLookup, the link alone) when nothing more is needed.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mysql/pool.h"
#include "resolver/resolver.h"

namespace shortener::resolver {

// What a lookup reads besides the link (a set of these).
enum Reads : unsigned { kReadsLink = 0, kReadsTakedown = 1u << 0, kReadsFacts = 1u << 1 };

enum class Station { kExpiry, kCap, kBlocklist };
inline constexpr std::size_t kStations = 3;

struct Parts {
  struct Offer {
    const RecordLookup* lookup = nullptr;
    unsigned reads = kReadsLink;
  };
  std::vector<Offer> lookups;
  unsigned needs = kReadsLink;
  // Tokens can be taken down: the takedown check comes first (and needs kReadsTakedown).
  bool takedowns = false;
  // Counted with each answer gone by takedown; null: not counted.
  std::atomic<std::uint64_t>* takedowns_counted = nullptr;
  std::array<const Check*, kStations> at{};
  bool clash = false;                  // a station was given two checks
  Cache* cache = nullptr;              // null: no redirect cache
  const Observer* observer = nullptr;  // null: redirects are not counted

  // Each part must outlive the Composition made of it.
  void OfferLookup(const RecordLookup& lookup, unsigned reads) {
    lookups.push_back({&lookup, reads});
  }
  void Put(Station station, const Check& check, unsigned reads) {
    const Check*& slot = at[static_cast<std::size_t>(station)];
    if (slot != nullptr) clash = true;
    slot = &check;
    needs |= reads;
  }
};

// A token taken down answers gone with the takedown's reason.
class TakedownCheck final : public Check {
 public:
  explicit TakedownCheck(std::atomic<std::uint64_t>* counted) : counted_(counted) {}
  std::optional<Outcome> Apply(std::string_view token, const Record& record) const override;

 private:
  std::atomic<std::uint64_t>* counted_;
};

class Composition {
 public:
  // The error: no lookup offered reads what the checks need, or two modules put a check at
  // the same station (the composition is wrong, not the settings).
  static std::expected<std::unique_ptr<Composition>, std::string> Make(mysql::Pool& db,
                                                                       const Parts& parts);

  const Resolver& resolver() const { return *resolver_; }
  const Observer* observer() const { return observer_; }

 private:
  Composition() = default;

  std::unique_ptr<StoreLookup> plain_;
  std::unique_ptr<TakedownCheck> takedown_;
  std::unique_ptr<Resolver> resolver_;
  const Observer* observer_ = nullptr;
};

}  // namespace shortener::resolver
