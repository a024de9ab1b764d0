// The time limits of a connection (connection.h): how long it waits for a request, and for a
// head that has begun, with one timer and a moving deadline, and the look for a half-close
// once it has been silent after an answer. The timer is re-armed only when a deadline comes
// earlier than the pending wait, so the common path touches no timer. Set by the wait for a
// request (connection.cpp) and by the request loop (connection_loop.cpp).
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <new>

#include "http/connection.h"

namespace http {
namespace {

// Allocates from the heap, exactly the size asked for: the allocator of the timer's wait, which
// stays pending while a connection is idle. asio would otherwise give it a block from its
// per-thread cache of recycled ones, which fits any smaller request and is often much bigger
// than needed (an accept's, twice the size).
template <typename T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <typename U>
  ExactAllocator(const ExactAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p); }
  template <typename U>
  bool operator==(const ExactAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace

struct Connection::TimerWait {
  using allocator_type = ExactAllocator<void>;
  allocator_type get_allocator() const noexcept { return {}; }
  void operator()(const asio::error_code&) { self->OnTimer(generation); }
  std::shared_ptr<Connection> self;
  std::uint64_t generation;
};

void Connection::SetDeadline(Clock::time_point deadline) {
  deadline_ = deadline;
  if (deadline < armed_) Arm(deadline);
}

void Connection::Arm(Clock::time_point at) {
  armed_ = at;
  timer_.expires_at(at);
  timer_.async_wait(TimerWait{shared_from_this(), ++generation_});
}

void Connection::OnTimer(std::uint64_t generation) {
  if (generation != generation_ || stopped_) return;
  armed_ = Clock::time_point::max();
  const Clock::time_point now = Clock::now();
  if (probe_at_ <= now) {
    probe_at_ = Clock::time_point::max();
    if (waiting_) ProbeHalfClose();
  }
  if (deadline_ != Clock::time_point::max() && now >= deadline_) {
    timed_out_ = true;
    asio::error_code ec;
    socket_.close(ec);
    return;
  }
  const Clock::time_point next = std::min(deadline_, probe_at_);
  if (next != Clock::time_point::max()) Arm(next);
}

void Connection::ProbeHalfClose() {
  char byte;
  const ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) return;
  // The client has closed its side (or the connection failed): the wait ends, and with it
  // the connection, as when the reactor reports it.
  asio::error_code ec;
  socket_.cancel(ec);
}

}  // namespace http
