// Per-thread shards of metric cells: the storage behind every counter, gauge and histogram.
//
// Each thread takes a shard index the first time it counts (round robin over kShards), so the
// worker threads of the server each write their own cache lines and never contend; threads
// beyond kShards share a shard, which stays correct (the cells are atomic) and only costs some
// contention. A Cells block holds `count` 64-bit cells for every shard, each shard's cells
// starting on its own cache line. Writers use relaxed atomic adds on their shard; a scrape sums
// a cell over every shard with relaxed loads. Nothing here locks or allocates after
// construction. Used by the registry (metrics/registry.h) only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace metrics {

// A power of two, so picking a thread's shard is a mask.
inline constexpr std::size_t kShards = 16;

// This thread's shard index, in [0, kShards).
inline std::size_t ThisThreadShard() {
  constinit thread_local std::size_t shard = kShards;  // kShards: not assigned yet
  if (shard == kShards) [[unlikely]] {
    static std::atomic<std::size_t> next{0};
    shard = next.fetch_add(1, std::memory_order_relaxed) & (kShards - 1);
  }
  return shard;
}

class Cells {
 public:
  explicit Cells(std::size_t count);
  Cells(const Cells&) = delete;
  Cells& operator=(const Cells&) = delete;

  std::atomic<std::uint64_t>& At(std::size_t shard, std::size_t i) {
    return lines_[shard * lines_per_shard_ + i / kPerLine].cell[i % kPerLine];
  }
  std::atomic<std::uint64_t>& Mine(std::size_t i) { return At(ThisThreadShard(), i); }

  // Cell i summed over every shard (wrapping, so signed deltas sum correctly).
  std::uint64_t Sum(std::size_t i) const;
  // Cell i of every shard read as a double and added up.
  double SumDoubles(std::size_t i) const;

  std::size_t size() const { return count_; }

 private:
  static constexpr std::size_t kPerLine = 8;
  struct alignas(64) Line {
    std::atomic<std::uint64_t> cell[kPerLine];
  };
  const Line& LineAt(std::size_t shard, std::size_t i) const {
    return lines_[shard * lines_per_shard_ + i / kPerLine];
  }

  std::size_t count_;
  std::size_t lines_per_shard_;
  std::unique_ptr<Line[]> lines_;
};

}  // namespace metrics
