// Helpers shared by the fuzz targets: a check that aborts (so libFuzzer records the input),
// and a small deterministic generator that turns a seed byte into split points and buffer
// sizes, so one input always replays the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void Fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::abort();
}

// xorshift32: the split pattern is part of the input (its seed byte), never the clock.
class Splitter {
 public:
  explicit Splitter(std::uint8_t seed) : state_(0x9e3779b9u ^ (seed * 0x01000193u)) {}
  // A size in [1, max].
  std::size_t Next(std::size_t max) {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return 1 + state_ % max;
  }

 private:
  std::uint32_t state_;
};

inline std::string_view AsView(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace fuzz

#define FUZZ_CHECK(cond) ((cond) ? static_cast<void>(0) : ::fuzz::Fail(#cond, __FILE__, __LINE__))
