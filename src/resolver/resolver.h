// The one way a token becomes an answer: Resolver::Resolve(token) gives an Outcome, the link
// found or why there is none, that every surface renders its own way ("/{token}", the unshorten
// API, the link page and QR codes).
//
// It is composed at start-up from parts the optional features contribute:
//
//   a Lookup        the statement that reads a token, chosen by what is switched on (the
//                   plain lookup below, one that also reads the takedown, one that also reads
//                   the link's expiry and cap); it may refuse a token outright (Accepts), which
//                   then answers kUnknown without asking the database or the cache
//   a Cache         optional, consulted before the lookup (cache/resolver_cache.h)
//   Checks          asked in their order, each answering "go on" or "stop with this outcome"
//
// The cache's rules are the resolver's:
//   1. a fresh entry answers without asking the database; one whose link has expired since it
//      was put in is dropped and the database is asked;
//   2. the database's record goes back to the cache: a takedown as a gone mark (kept only
//      with stale serving), a link with a cap (whose count moves) or past it or its expiry not
//      at all, any other link with its expiry;
//   3. a token the database does not know is dropped; while the database cannot be asked, a
//      stale entry or gone mark stands in (never a link past its own expiry), else kUnavailable.
// Whatever stands in, fresh or stale, meets the same checks as the database's record.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mysql/pool.h"
#include "store/links.h"

namespace shortener::resolver {

// What a lookup read for a token (the facts a lookup does not read keep their defaults).
struct Record {
  std::string link;
  bool disabled = false;                      // taken down
  std::string reason;                         // the takedown's, when disabled
  bool expired = false;                       // its expiry has passed (by the database's clock)
  bool capped = false;                        // its counted visits reached its cap
  std::optional<std::int64_t> expires_epoch;  // seconds since the epoch (UTC); none: no expiry
  bool has_cap = false;
};

// Why a short link that is stored answers nothing.
enum class Gone { kTakenDown, kBlocked, kExpired, kCapped };

struct Outcome {
  enum class Kind { kFound, kUnknown, kUnavailable, kGone };
  Kind kind = Kind::kUnknown;
  std::string link;              // kFound
  bool has_cap = false;          // kFound: the link has a visit cap
  Gone gone = Gone::kTakenDown;  // kGone
  std::string reason;            // kGone: the notice's text ("" when blocked or not known)
  // Whether the record read with it may be kept, and until when (seconds since the epoch;
  // none: for as long as the cache keeps anything).
  bool cacheable = false;
  std::optional<std::int64_t> cache_until_epoch;

  bool found() const { return kind == Kind::kFound; }
  static Outcome Found(std::string link, bool has_cap = false);
  static Outcome Unknown() { return Outcome{}; }
  static Outcome Unavailable();
  static Outcome GoneBecause(Gone why, std::string reason);
};

using Lookup = std::expected<Record, store::LookupFailure>;

class RecordLookup {
 public:
  virtual ~RecordLookup() = default;
  // False: `token` cannot be stored; it answers kUnknown without a statement.
  virtual bool Accepts(std::string_view) const { return true; }
  virtual asio::awaitable<Lookup> Find(std::string_view token) const = 0;
};

// store::LookUp: the link alone.
class StoreLookup final : public RecordLookup {
 public:
  explicit StoreLookup(mysql::Pool& db) : db_(db) {}
  asio::awaitable<Lookup> Find(std::string_view token) const override;

 private:
  mysql::Pool& db_;
};

class Check {
 public:
  virtual ~Check() = default;
  // nullopt: go on; else the answer for `token`.
  virtual std::optional<Outcome> Apply(std::string_view token, const Record& record) const = 0;
};

// The redirect cache as the resolver consults it (see the rules above).
class Cache {
 public:
  virtual ~Cache() = default;
  virtual std::optional<Record> Fresh(std::string_view token) = 0;
  // A stale entry, or a gone mark (a Record with `disabled`, its reason), for a database that
  // cannot be asked.
  virtual std::optional<Record> StandIn(std::string_view token) = 0;
  virtual void Keep(std::string_view token, const Record& record) = 0;
  virtual void KeepGone(std::string_view token, std::string_view reason) = 0;
  virtual void Forget(std::string_view token) = 0;
};

// Told of every GET answered with the redirect to a link found (the visit counter).
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void Redirected(std::string_view token, const Outcome& found,
                          std::string_view user_agent) const = 0;
};

class Resolver {
 public:
  using Clock = std::function<std::int64_t()>;  // seconds since the epoch

  // `lookup`, each check and `cache` (may be null) must outlive the resolver; `now` is for
  // tests (by default the system clock).
  Resolver(const RecordLookup& lookup, std::vector<const Check*> checks, Cache* cache = nullptr,
           Clock now = {});

  asio::awaitable<Outcome> Resolve(std::string_view token) const;

 private:
  // The record for `token` through the cache, or why there is none.
  asio::awaitable<Lookup> Read(std::string_view token) const;
  Lookup StandIn(std::string_view token, store::LookupFailure failure) const;
  void KeepInCache(std::string_view token, const Record& record) const;
  Outcome Judge(std::string_view token, const Record& record) const;
  bool ExpiredByClock(const Record& record) const;

  const RecordLookup& lookup_;
  std::vector<const Check*> checks_;
  Cache* cache_;
  Clock now_;
};

// Whether `record`, as the database returned it, may be kept: not a takedown (kept as a gone
// mark instead), nor an expired or capped link, nor one with a cap at all (its count moves).
bool Cacheable(const Record& record);

}  // namespace shortener::resolver
