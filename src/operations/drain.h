// The process-wide "draining" flag: set once when the service begins to shut down in an
// orderly way (stops taking new work and finishes what it has), so that /readyz answers 503
// and a load balancer sends no new requests. Whoever runs the drain owns the flag and calls
// Begin(); readers only test it. Thread-safe; never cleared.
#pragma once

#include <atomic>

namespace shortener::operations {

class DrainFlag {
 public:
  void Begin() { draining_.store(true, std::memory_order_release); }
  bool Draining() const { return draining_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> draining_{false};
};

}  // namespace shortener::operations
