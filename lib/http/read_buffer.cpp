// The read buffer's two sources: the heap for the usual sizes, a mapping of its own for a huge
// head's (read_buffer.h says why).
#include "http/read_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>

namespace http {

// Allocate picks heap or mapping by the size asked for; from then on mapped_, not the size,
// decides how reset frees the buffer and how Grow extends it.
void ReadBuffer::reset() noexcept {
  if (data_ == nullptr) return;
  if (mapped_) {
    ::munmap(data_, MappedLength(size_));
  } else {
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
  // Allocate's heap branch leaves the flag alone and relies on this false.
  mapped_ = false;
}

bool ReadBuffer::Allocate(std::size_t n) noexcept {
  reset();
  if (n > kKeepBuffer) {
    void* p = ::mmap(nullptr, MappedLength(n), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                     -1, 0);
    if (p == MAP_FAILED) return false;
    data_ = static_cast<char*>(p);
    mapped_ = true;
  } else {
    data_ = new (std::nothrow) char[n];
    if (data_ == nullptr) return false;
  }
  size_ = n;
  return true;
}

void ReadBuffer::Grow(std::size_t n, std::size_t used) {
  if (mapped_) {
    // The kernel carries the pages over, so `used` plays no part here; the address may change,
    // which makes earlier get() pointers stale.
    void* p = ::mremap(data_, MappedLength(size_), MappedLength(n), MREMAP_MAYMOVE);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
    size_ = n;
    return;
  }
  ReadBuffer grown;
  if (!grown.Allocate(n)) throw std::bad_alloc();
  std::memcpy(grown.data_, data_, used);
  *this = std::move(grown);
}

std::size_t ReadBuffer::MappedLength(std::size_t n) {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages: with 4096-byte pages, 65537 becomes 17 pages, 69632 bytes.
  return (n + page - 1) / page * page;
}

}  // namespace http
