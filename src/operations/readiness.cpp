#include "operations/readiness.h"

#include <algorithm>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace shortener::operations {
namespace {

using Clock = std::chrono::steady_clock;
using PingResult = std::expected<void, mysql::Error>;

// What a waiting check learns: the ping's result, or that its deadline came first.
struct Outcome {
  bool answered = false;
  PingResult result;
};

// One check waiting for a ping. Finish is called under the state's mutex, exactly once taking
// effect: by the ping's end (from whatever thread ran it) or by the check's own deadline timer.
struct Waiter {
  virtual ~Waiter() = default;
  virtual void Finish(Outcome outcome) = 0;
  virtual bool Active() const = 0;
};

// One ping and the checks waiting for it.
struct Flight {
  Clock::time_point started;
  std::optional<PingResult> result;  // set when the ping answered
  std::vector<std::weak_ptr<Waiter>> waiters;
};

template <typename Handler>
struct WaiterFor final : Waiter {
  WaiterFor(Handler h, asio::any_io_executor ex)
      : handler(std::move(h)), executor(ex), timer(std::move(ex)) {}

  void Finish(Outcome outcome) override {
    if (!handler) return;
    // The check resumes on its own executor, never inline on the ping's thread.
    asio::post(executor, [h = std::move(*handler), o = std::move(outcome)]() mutable {
      std::move(h)(std::move(o));
    });
    handler.reset();
    // The timer is only touched under the state's mutex, so cancelling it from the ping's
    // thread cannot race with the wait started in Await.
    timer.cancel();
  }

  bool Active() const override { return handler.has_value(); }

  std::optional<Handler> handler;
  asio::any_io_executor executor;
  asio::steady_timer timer;
};

}  // namespace

struct ReadinessProbe::State {
  State(mysql::Pool& p, std::chrono::milliseconds t, std::size_t m)
      : pool(p), timeout(t), max_pending(m) {}
  mysql::Pool& pool;
  const std::chrono::milliseconds timeout;
  const std::size_t max_pending;
  std::mutex mu;
  std::vector<std::shared_ptr<Flight>> pending;  // pings not answered yet, oldest first
};

namespace {

using State = ReadinessProbe::State;

// Runs detached: owns the state and its flight, so it may finish after every check gave up and
// after the probe is gone.
asio::awaitable<void> RunPing(std::shared_ptr<State> state, std::shared_ptr<Flight> flight) {
  PingResult result;
  try {
    result = co_await state->pool.Ping();
  } catch (const std::exception& e) {
    result = std::unexpected(mysql::Other(e.what()));
  } catch (...) {
    result = std::unexpected(mysql::Other("the ping failed"));
  }
  std::lock_guard lock(state->mu);
  std::erase(state->pending, flight);
  flight->result = result;
  for (const auto& weak : flight->waiters) {
    if (auto w = weak.lock()) w->Finish(Outcome{true, result});
  }
  flight->waiters.clear();
}

// Waits until `flight` answers or `deadline` passes, whichever comes first.
template <typename Token>
auto Await(std::shared_ptr<State> state, std::shared_ptr<Flight> flight, Clock::time_point deadline,
           Token&& token) {
  return asio::async_initiate<Token, void(Outcome)>(
      [](auto handler, std::shared_ptr<State> state, std::shared_ptr<Flight> flight,
         Clock::time_point deadline) {
        auto ex = asio::get_associated_executor(handler);
        auto w = std::make_shared<WaiterFor<decltype(handler)>>(std::move(handler), ex);
        std::lock_guard lock(state->mu);
        if (flight->result) {  // answered between choosing the flight and waiting for it
          w->Finish(Outcome{true, *flight->result});
          return;
        }
        std::erase_if(flight->waiters, [](const auto& weak) { return weak.expired(); });
        flight->waiters.push_back(w);
        w->timer.expires_at(deadline);
        // The timer's wait owns the waiter; the flight only knows it weakly, so a context that
        // is shut down with the wait pending frees it.
        w->timer.async_wait([state, w](const asio::error_code&) {
          std::lock_guard lock(state->mu);
          w->Finish(Outcome{});
        });
      },
      token, std::move(state), std::move(flight), deadline);
}

std::string LimitText(std::chrono::milliseconds t) {
  if (t.count() % 1000 == 0) return std::to_string(t.count() / 1000) + "s";
  return std::to_string(t.count()) + "ms";
}

}  // namespace

ReadinessProbe::ReadinessProbe(mysql::Pool& pool, const DrainFlag& drain,
                               std::chrono::milliseconds timeout, std::size_t max_pending)
    : state_(std::make_shared<State>(pool, timeout, max_pending < 1 ? 1 : max_pending)),
      drain_(drain) {}

ReadinessProbe::~ReadinessProbe() = default;

std::size_t ReadinessProbe::Waiting() const {
  std::lock_guard lock(state_->mu);
  std::size_t n = 0;
  for (const auto& flight : state_->pending) {
    for (const auto& weak : flight->waiters) {
      if (auto w = weak.lock(); w && w->Active()) ++n;
    }
  }
  return n;
}

asio::awaitable<std::expected<void, std::string>> ReadinessProbe::Check() {
  if (drain_.Draining()) co_return std::unexpected(std::string("draining"));
  const Clock::time_point now = Clock::now();
  std::shared_ptr<Flight> flight;
  bool start = false;
  {
    std::lock_guard lock(state_->mu);
    auto& pending = state_->pending;
    if (!pending.empty() && now - pending.back()->started < state_->timeout) {
      flight = pending.back();
    } else if (pending.size() < state_->max_pending) {
      flight = std::make_shared<Flight>();
      flight->started = now;
      pending.push_back(flight);
      start = true;
    } else {
      flight = pending.back();  // every slot holds a ping that never answered
    }
  }
  if (start) {
    asio::co_spawn(co_await asio::this_coro::executor, RunPing(state_, flight), asio::detached);
  }
  Outcome outcome = co_await Await(state_, flight, now + state_->timeout, asio::use_awaitable);
  if (drain_.Draining()) co_return std::unexpected(std::string("draining"));
  if (!outcome.answered) {
    co_return std::unexpected("database: no answer within " + LimitText(state_->timeout));
  }
  if (!outcome.result) co_return std::unexpected("database: " + outcome.result.error().text);
  co_return std::expected<void, std::string>{};
}

}  // namespace shortener::operations
