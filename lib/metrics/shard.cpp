/*
 * Allocates the zeroed cells and adds each one up across the shards when a total is read.
 */
#include "metrics/shard.h"

#include <bit>

namespace metrics {

// The line count rounds up, so no line is shared by two shards: 9 cells need 2 lines per shard.
Cells::Cells(std::size_t count)
    : count_(count),
      lines_per_shard_(count == 0 ? 1 : (count + kPerLine - 1) / kPerLine),
      lines_(new Line[kShards * lines_per_shard_]) {
  for (std::size_t l = 0; l < kShards * lines_per_shard_; ++l) {
    for (auto& c : lines_[l].cell) c.store(0, std::memory_order_relaxed);
  }
}

std::uint64_t Cells::Sum(std::size_t i) const {
  std::uint64_t sum = 0;
  for (std::size_t s = 0; s < kShards; ++s) {
    sum += LineAt(s, i).cell[i % kPerLine].load(std::memory_order_relaxed);
  }
  return sum;
}

// Each cell holds a double's bit pattern, so it is converted before adding.
double Cells::SumDoubles(std::size_t i) const {
  double sum = 0;
  for (std::size_t s = 0; s < kShards; ++s) {
    sum += std::bit_cast<double>(LineAt(s, i).cell[i % kPerLine].load(std::memory_order_relaxed));
  }
  return sum;
}

}  // namespace metrics
