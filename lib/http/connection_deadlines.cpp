// The time limits of a connection (connection.h): how long it waits for a request, and for a
// head that has begun, with a moving deadline, and the look for a half-close once it has been
// silent after an answer. A connection holds one place in its context's DeadlineQueue, which
// moves only when a deadline comes earlier than the pending one, so the common path touches no
// queue. Set by the wait for a request (connection.cpp) and by the request loop
// (connection_loop.cpp).
//
// One queue per io_context instead of an asio timer per connection: a timer is 120 bytes and
// its pending wait about 130 more, which an idle connection would hold all the while; a place
// in the queue's heap is 16.
#include <sys/socket.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "http/connection.h"

namespace http {

// A min-heap of (time, connection) and one timer at its earliest time. A worker context is run
// by one thread; the connections of a context run by several each run on a strand of their
// own, so the queue takes a lock (one connection's calls come from one strand at a time).
// A connection is in the heap from Arm until its time comes or it finishes; the heap's pointer
// does not keep it alive, so it leaves the heap before it is destroyed.
struct Connection::DeadlineQueue final : asio::io_context::service {
  static asio::io_context::id id;

  explicit DeadlineQueue(asio::io_context& io) : asio::io_context::service(io), timer_(io) {}

  // Places `c` (or moves its place) at `at`, under a new generation, which its wake-up carries.
  void Set(Connection& c, Clock::time_point at) {
    std::lock_guard lock(mu_);
    ++c.generation_;
    if (c.deadline_slot_ == kNoDeadlineSlot) {
      c.deadline_slot_ = static_cast<std::uint32_t>(heap_.size());
      heap_.push_back({at, &c});
    } else {
      heap_[c.deadline_slot_].at = at;
      Down(c.deadline_slot_);
    }
    Up(c.deadline_slot_);
    if (at < timer_at_) Wait(at);
  }

  void Remove(Connection& c) noexcept {
    std::lock_guard lock(mu_);
    const std::uint32_t i = c.deadline_slot_;
    if (i == kNoDeadlineSlot || i >= heap_.size() || heap_[i].conn != &c) return;
    c.deadline_slot_ = kNoDeadlineSlot;
    const std::uint32_t last = static_cast<std::uint32_t>(heap_.size() - 1);
    if (i != last) {
      heap_[i] = heap_[last];
      heap_[i].conn->deadline_slot_ = i;
    }
    heap_.pop_back();
    if (i < heap_.size()) {
      Down(i);
      Up(i);
    }
    // The timer may stay armed at an earlier time: it then finds nothing due and waits on.
  }

 private:
  struct Entry {
    Clock::time_point at;
    Connection* conn;
  };

  void shutdown() override {
    std::lock_guard lock(mu_);
    timer_at_ = Clock::time_point::min();  // no new waits; the pending one goes with the context
  }

  void Wait(Clock::time_point at) {
    timer_at_ = at;
    timer_.expires_at(at);
    timer_.async_wait([this](const asio::error_code& ec) {
      // Aborted: moved earlier (a new wait is pending) or the context is going away.
      if (!ec) Expired();
    });
  }

  void Expired() {
    std::vector<std::pair<std::shared_ptr<Connection>, std::uint64_t>> due;
    {
      std::lock_guard lock(mu_);
      if (timer_at_ == Clock::time_point::min()) return;
      timer_at_ = Clock::time_point::max();
      const Clock::time_point now = Clock::now();
      while (!heap_.empty() && heap_[0].at <= now) {
        Connection* c = heap_[0].conn;
        Remove0();
        // Null while the connection is being destroyed on another thread (it waits for the lock
        // to leave the heap, and finds itself gone).
        if (auto self = c->weak_from_this().lock())
          due.emplace_back(std::move(self), c->generation_);
      }
      if (!heap_.empty()) Wait(heap_[0].at);
    }
    for (auto& [c, generation] : due) {
      if (c->on_own_thread_) {
        // This context is run by one thread, the connection's.
        c->OnTimer(generation);
      } else {
        Connection* raw = c.get();
        asio::post(raw->socket_.get_executor(),
                   [c = std::move(c), generation] { c->OnTimer(generation); });
      }
    }
  }

  void Remove0() {
    heap_[0].conn->deadline_slot_ = kNoDeadlineSlot;
    heap_[0] = heap_.back();
    heap_.pop_back();
    if (!heap_.empty()) {
      heap_[0].conn->deadline_slot_ = 0;
      Down(0);
    }
  }

  void Swap(std::uint32_t a, std::uint32_t b) {
    std::swap(heap_[a], heap_[b]);
    heap_[a].conn->deadline_slot_ = a;
    heap_[b].conn->deadline_slot_ = b;
  }
  void Up(std::uint32_t i) {
    while (i > 0) {
      const std::uint32_t parent = (i - 1) / 2;
      if (!(heap_[i].at < heap_[parent].at)) break;
      Swap(i, parent);
      i = parent;
    }
  }
  void Down(std::uint32_t i) {
    const std::size_t n = heap_.size();
    for (;;) {
      std::size_t least = i;
      const std::size_t l = 2 * std::size_t{i} + 1;
      if (l < n && heap_[l].at < heap_[least].at) least = l;
      if (l + 1 < n && heap_[l + 1].at < heap_[least].at) least = l + 1;
      if (least == i) return;
      Swap(i, static_cast<std::uint32_t>(least));
      i = static_cast<std::uint32_t>(least);
    }
  }

  std::mutex mu_;
  std::vector<Entry> heap_;
  asio::steady_timer timer_;
  Clock::time_point timer_at_ = Clock::time_point::max();  // the pending wait's, or max
};

asio::io_context::id Connection::DeadlineQueue::id;

void Connection::JoinDeadlines(asio::execution_context& context) {
  deadlines_ = &asio::use_service<DeadlineQueue>(static_cast<asio::io_context&>(context));
}

void Connection::LeaveDeadlines() noexcept {
  if (deadlines_ != nullptr) deadlines_->Remove(*this);
  armed_ = Clock::time_point::max();
}

void Connection::SetDeadline(Clock::time_point deadline) {
  deadline_ = deadline;
  if (deadline < armed_) Arm(deadline);
}

void Connection::Arm(Clock::time_point at) {
  armed_ = at;
  deadlines_->Set(*this, at);
}

void Connection::OnTimer(std::uint64_t generation) {
  // Stale: the place was moved after the queue took it out (only on a strand).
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
