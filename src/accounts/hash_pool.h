// The few threads that hash and check passwords, off the event loops: Argon2id takes tens of
// milliseconds of CPU and 64 MiB of memory per call, so on a worker it would stall every
// connection of that worker, and a flood of logins would stall redirects. At most `threads`
// run at once (at a lower priority, so that busy CPUs go to the workers first), at most
// `queue_limit` wait; a job beyond that is refused at once (the login answers 503 with
// Retry-After) instead of waiting without bound.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace shortener::accounts {

class HashPool {
 public:
  // Run on a pool thread with true, or (refused, or still waiting when the pool goes) with
  // false on the thread that offered it or destroys the pool.
  using Job = std::move_only_function<void(bool run)>;

  HashPool(std::size_t threads, std::size_t queue_limit, int nice = 10);
  HashPool(const HashPool&) = delete;
  HashPool& operator=(const HashPool&) = delete;
  ~HashPool();

  // Queues `job`, or runs it with false at once when queue_limit jobs wait already.
  bool Offer(Job job);
  std::uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }

  // The threads for a process of `workers` event loops: max(1, workers / 4).
  static std::size_t ThreadsFor(std::size_t workers);

 private:
  void Loop();

  const std::size_t queue_limit_;
  const int nice_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  std::atomic<std::uint64_t> refused_{0};
  std::vector<std::thread> threads_;
};

// Runs `work` on `pool` and resumes the awaiting coroutine on its own executor with the result,
// or with nullopt when the pool refused it.
template <typename T>
asio::awaitable<std::optional<T>> OnPool(HashPool& pool, std::function<T()> work) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<T>)>(
      [&pool](auto handler, std::function<T()> job) {
        auto ex = asio::prefer(asio::get_associated_executor(handler),
                               asio::execution::outstanding_work.tracked);
        pool.Offer([handler = std::move(handler), ex = std::move(ex),
                    job = std::move(job)](bool run) mutable {
          std::optional<T> result;
          if (run) {
            try {
              result = job();
            } catch (...) {
              result.reset();  // answered as refused; the caller retries later
            }
          }
          asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      asio::use_awaitable, std::move(work));
}

}  // namespace shortener::accounts
