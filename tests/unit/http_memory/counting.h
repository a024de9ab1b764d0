// The allocation counts of this test binary, whose operator new and delete (replaced in
// parser_memory_test.cpp) add up, while a Counting scope is open on the calling thread, the
// calls and the bytes handed out (malloc_usable_size: what the program holds, without malloc's
// own headers), in total, held now, and the most held at once. Per thread, so whatever other
// threads do (a test's client, say) is not counted.
#pragma once

#include <malloc.h>

#include <algorithm>
#include <cstdint>

namespace memory_testing {

struct Counts {
  bool on = false;
  std::int64_t live = 0;   // bytes held now, from when counting began
  std::int64_t peak = 0;   // the most of `live`
  std::int64_t total = 0;  // every byte handed out
  std::int64_t calls = 0;  // allocations made
};
// Constant-initialised, so operator new may touch it at any time, thread start-up included.
inline thread_local Counts counts;

inline void Allocated(void* p) {
  if (!counts.on || !p) return;
  auto n = static_cast<std::int64_t>(malloc_usable_size(p));
  counts.live += n;
  counts.total += n;
  counts.peak = std::max(counts.peak, counts.live);
  ++counts.calls;
}

inline void Released(void* p) {
  if (counts.on && p) counts.live -= static_cast<std::int64_t>(malloc_usable_size(p));
}

// Counts this thread's allocations for its lifetime.
class Counting {
 public:
  Counting() { counts = Counts{.on = true}; }
  ~Counting() { counts.on = false; }
  std::int64_t Peak() const { return counts.peak; }
  std::int64_t Total() const { return counts.total; }
  std::int64_t Live() const { return counts.live; }
  std::int64_t Calls() const { return counts.calls; }
};

}  // namespace memory_testing
