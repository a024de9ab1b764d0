// The read buffer of a connection's exchange (connection_exchange.h): the bytes of a request
// as they arrive. Up to kKeepBuffer bytes it comes from the heap; a bigger one (only a huge
// head needs it) is mapped from the system on its own and unmapped when it goes, so what a
// crowd of huge heads took is the system's again once they are done with. From the heap such
// megabytes would stay with the process: glibc raises its mapping threshold past each big
// block freed, so the next ones come from the heap, and there the small blocks allocated
// between them keep the freed space from being given back.
// Used by the connection only (connection*.cpp).
#pragma once

#include <cstddef>
#include <utility>

namespace http {

// A buffer grown past this for a huge head is not kept once the head is done with.
inline constexpr std::size_t kKeepBuffer = 64 * 1024;

class ReadBuffer {
 public:
  ReadBuffer() = default;
  ReadBuffer(ReadBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        mapped_(std::exchange(other.mapped_, false)) {}
  ReadBuffer& operator=(ReadBuffer&& other) noexcept {
    if (this != &other) {
      reset();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      mapped_ = std::exchange(other.mapped_, false);
    }
    return *this;
  }
  ~ReadBuffer() { reset(); }

  char* get() const { return data_; }
  char& operator[](std::size_t i) const { return data_[i]; }
  explicit operator bool() const { return data_ != nullptr; }

  void reset() noexcept;

  // A new buffer of `n` bytes in place of this one; false when memory runs out.
  bool Allocate(std::size_t n) noexcept;

  // Makes the buffer `n` bytes long (more than now), keeping its first `used` bytes. Throws
  // std::bad_alloc when memory runs out, leaving the buffer as it was.
  void Grow(std::size_t n, std::size_t used);

 private:
  static std::size_t MappedLength(std::size_t n);

  char* data_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_ = false;
};

}  // namespace http
