/*
 * Runs hashing jobs on a fixed set of threads fed by a bounded queue. Offer queues a job and wakes
 * one thread; Loop takes jobs in order and runs them outside the lock. Each job is called once:
 * with true on a pool thread, or with false when it is refused or still queued at destruction. A
 * coroutine waiting in OnPool resumes through that call, so a dropped job would leave it waiting.
 */
#include "accounts/hash_pool.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <string>

#include "log/log.h"

namespace shortener::accounts {

std::size_t HashPool::ThreadsFor(std::size_t workers) {
  return std::max<std::size_t>(1, workers / 4);
}

HashPool::HashPool(std::size_t threads, std::size_t queue_limit, int nice)
    : queue_limit_(queue_limit), nice_(nice) {
  threads = std::max<std::size_t>(1, threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Loop(); });
}

HashPool::~HashPool() {
  std::deque<Job> left;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // With the queue emptied under the lock, a woken thread finds stopping_ set and nothing to do,
    // and returns. Jobs already running are waited for by the joins.
    left.swap(queue_);
  }
  ready_.notify_all();
  for (Job& job : left) job(false);
  for (std::thread& t : threads_) t.join();
}

bool HashPool::Offer(Job job) {
  {
    std::lock_guard lock(mu_);
    if (!stopping_ && queue_.size() < queue_limit_) {
      queue_.push_back(std::move(job));
      ready_.notify_one();
      return true;
    }
  }
  refused_.fetch_add(1, std::memory_order_relaxed);
  // Called after the lock is released, so a job that offers another one does not deadlock on mu_.
  job(false);
  return false;
}

void HashPool::Loop() {
  // On Linux a thread id here lowers the priority of this one thread, not of the process.
  if (nice_ > 0) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice_);
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // An empty queue after the wait means the pool is stopping.
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      job(true);
    } catch (const std::exception& e) {
      logging::Print(std::string("accounts: a hashing job failed: ") + e.what());
    } catch (...) {
      logging::Print("accounts: a hashing job failed");
    }
  }
}

}  // namespace shortener::accounts
