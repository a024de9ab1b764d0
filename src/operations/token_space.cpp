/*
 * Measures how full each token length's space is and publishes the result as a gauge.
 * AddTokenSpace makes one TokenSpace, shared by the gauge's callback and the CountEvery task. The
 * task queries the database, hands the counts to Record, logs the line Record may return, then
 * sleeps until the next round. Scrapes call Shares, which reads the atomics Record filled and does
 * not touch the database.
 */
#include "operations/token_space.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "log/log.h"
#include "store/random.h"

namespace shortener::operations {

namespace {

// The token index alone answers it; tokens of other lengths (aliases) are not drawn.
constexpr std::string_view kCountByLength =
    "SELECT LENGTH(newLink), COUNT(*) FROM redirects WHERE LENGTH(newLink) BETWEEN 4 AND 12 "
    "GROUP BY LENGTH(newLink)";

// Accepts a cell that is one unsigned decimal number from end to end. NULL, an empty cell, a sign,
// trailing bytes ("12a") and a value beyond 64 bits give nullopt.
std::optional<std::uint64_t> Whole(const std::optional<std::string>& cell) {
  if (!cell) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(cell->data(), cell->data() + cell->size(), v);
  if (ec != std::errc() || end != cell->data() + cell->size()) return std::nullopt;
  return v;
}

// Holds its own share of `space`, so the TokenSpace lives as long as the task does, whatever
// becomes of the registry. It counts before it first waits.
asio::awaitable<void> CountEvery(std::shared_ptr<TokenSpace> space, mysql::Pool& db) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto rows = co_await db.Query(kCountByLength, {}, kCountedLengths);
    if (!rows) {
      // A closed pool ends the task. Any other failure is logged, leaves the last shares in place
      // and is tried again after kRecountEvery.
      if (rows.error().kind == mysql::Error::Kind::kClosed) co_return;
      logging::Print("Token space: counting the stored tokens failed: " + rows.error().text);
    } else {
      // Starts from zero each round because GROUP BY returns no row for a length without tokens,
      // and that length's share must drop to 0.
      std::array<std::uint64_t, kCountedLengths> stored{};
      for (std::size_t i = 0; i < rows->size(); ++i) {
        auto length = Whole(rows->at(i, 0));
        auto count = Whole(rows->at(i, 1));
        // The query's bounds are literals while the array is sized by constants, so the range is
        // tested again; a shorter length would wrap in the unsigned subtraction below and index
        // outside the array.
        if (!length || !count || *length < kShortestCounted || *length > kLongestCounted) continue;
        stored[*length - kShortestCounted] = *count;
      }
      if (auto line = space->Record(stored, std::chrono::steady_clock::now())) {
        logging::Print(*line);
      }
    }
    timer.expires_after(kRecountEvery);
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

}  // namespace

// A double, since the larger powers do not fit 64 bits: 63^4 is 15,752,961, but 63^12 is about
// 3.9e21.
double TokenSpaceSize(int length) {
  return std::pow(static_cast<double>(store::kTokenAlphabet.size()), length);
}

std::optional<std::string> TokenSpace::Record(
    const std::array<std::uint64_t, kCountedLengths>& stored,
    std::chrono::steady_clock::time_point now) {
  for (std::size_t i = 0; i < kCountedLengths; ++i) {
    const int length = kShortestCounted + static_cast<int>(i);
    shares_[i].store(static_cast<double>(stored[i]) / TokenSpaceSize(length),
                     std::memory_order_relaxed);
  }
  // The drawn length is used as an index, so it must lie from kShortestCounted to kLongestCounted.
  const std::size_t drawn = static_cast<std::size_t>(drawn_length_ - kShortestCounted);
  const double share = shares_[drawn].load(std::memory_order_relaxed);
  // With 4-character tokens drawn, 8,000,000 stored gives about 0.508 and warns; 7,000,000 gives
  // about 0.444 and stays silent.
  if (share < kWarnShare) return std::nullopt;
  // warned_ moves only when a line is returned, so silent rounds do not postpone the next one. It
  // is not atomic: Record belongs to the counting task alone.
  if (warned_ && now - *warned_ < kWarnEvery) return std::nullopt;
  warned_ = now;
  char text[200];
  std::snprintf(text, sizeof text,
                "Token space: %.1f%% of the %d-character tokens are in use (%llu of %.0f); "
                "new links draw longer tokens with SHORTENER_TOKEN_LENGTH=%d or more",
                share * 100, drawn_length_, static_cast<unsigned long long>(stored[drawn]),
                TokenSpaceSize(drawn_length_), drawn_length_ + 1);
  return std::string(text);
}

// The order must match the label values AddTokenSpace declares, which also run from
// kShortestCounted up. A scrape during Record may mix old and new shares, each of them whole.
std::vector<double> TokenSpace::Shares() const {
  std::vector<double> out;
  out.reserve(kCountedLengths);
  for (const auto& s : shares_) out.push_back(s.load(std::memory_order_relaxed));
  return out;
}

void AddTokenSpace(metrics::Registry& registry, mysql::Pool& db, asio::any_io_executor ex,
                   int drawn_length) {
  auto space = std::make_shared<TokenSpace>(drawn_length);
  std::vector<std::string> lengths;
  for (int n = kShortestCounted; n <= kLongestCounted; ++n) lengths.push_back(std::to_string(n));
  registry.AddCallbackVec(
      "shortener_token_space_used_ratio",
      "Stored tokens of each length over the tokens of that length there are, as last counted.",
      metrics::Type::kGauge, {{"length", std::move(lengths)}}, [space] { return space->Shares(); });
  asio::co_spawn(ex, CountEvery(space, db), asio::detached);
}

}  // namespace shortener::operations
