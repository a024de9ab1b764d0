// Throughput of our MySQL client under the service's pattern (take a connection from the pool,
// prepare / execute / close "SELECT oldLink FROM redirects where newLink = BINARY ?", hand it
// back), beside the same statement over one persistent connection per task. Tasks are spread
// over one io_context per usable CPU, each run by a thread of its own, as the service's workers
// are; each op looks up a random token of the list.
//
//   mysql_pool_bench [SECONDS [TASKS...]]      (default 5 s; 8, 64 and 256 tasks)
//   BENCH_MODE=pool|persistent|both (default both), BENCH_TOKENS=FILE (one stored token a line;
//   without it one token is inserted), BENCH_THREADS=N (default: the CPUs of the affinity mask)
//
// Against the private database: SHORTENER_TEST_DB_PORT (or SHORTENER_DB_PORT, default 3306) and
// SHORTENER_DB_PASSWORD_FILE. Prints one line of key=value pairs per point, with the CPU this
// process used per op (user+system over the timed phase, all threads).
#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mysql/connection.h"
#include "mysql/pool.h"
#include "sys/cpus.h"

namespace {

constexpr std::string_view kLookup = "SELECT oldLink FROM redirects where newLink = BINARY ?";
using Clock = std::chrono::steady_clock;

struct Result {
  double ops_per_second = 0;
  double cpu_us_per_op = 0;
  long errors = 0;
};

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One io_context per thread, as the service runs its workers.
class Workers {
 public:
  explicit Workers(unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      contexts_.push_back(std::make_unique<asio::io_context>(1));
      guards_.emplace_back(contexts_.back()->get_executor());
    }
    for (auto& c : contexts_) threads_.emplace_back([&c] { c->run(); });
  }
  ~Workers() {
    guards_.clear();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& operator[](size_t i) { return *contexts_[i % contexts_.size()]; }

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

Result Finish(std::atomic<long>& ops, std::atomic<long>& errors, Clock::time_point start,
              double cpu0) {
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = CpuSeconds() - cpu0;
  long n = ops.load();
  return {static_cast<double>(n) / elapsed, n > 0 ? cpu * 1e6 / static_cast<double>(n) : 0.0,
          errors.load()};
}

Result RunPool(const mysql::Config& cfg, const std::vector<std::string>& tokens, int tasks,
               double seconds, unsigned threads) {
  Workers io(threads);
  mysql::Pool pool(cfg);
  std::atomic<long> ops{0}, errors{0};
  double cpu0 = CpuSeconds();
  auto start = Clock::now();
  auto deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::future<void>> done;
  for (int i = 0; i < tasks; ++i) {
    done.push_back(asio::co_spawn(
        io[static_cast<size_t>(i)],
        [&, i]() -> asio::awaitable<void> {
          std::minstd_rand rng(static_cast<unsigned>(i) * 7919u + 1u);
          while (Clock::now() < deadline) {
            auto r = co_await pool.QueryRow(kLookup, {tokens[rng() % tokens.size()]});
            (r ? ops : errors)++;
          }
        },
        asio::use_future));
  }
  for (auto& f : done) f.get();
  Result res = Finish(ops, errors, start, cpu0);
  pool.Close();
  return res;
}

Result RunPersistent(const mysql::Config& cfg, const std::vector<std::string>& tokens, int tasks,
                     double seconds, unsigned threads) {
  Workers io(threads);
  std::atomic<long> ops{0}, errors{0};
  std::vector<std::unique_ptr<mysql::Connection>> conns(tasks);
  // Connections are opened before the clock starts: this measures statements only.
  std::vector<std::future<void>> opened;
  for (int i = 0; i < tasks; ++i) {
    auto& ctx = io[static_cast<size_t>(i)];
    opened.push_back(asio::co_spawn(
        ctx,
        [&, i]() -> asio::awaitable<void> {
          auto c = co_await mysql::Connection::Open(ctx.get_executor(), cfg);
          if (c) conns[i] = std::move(*c);
        },
        asio::use_future));
  }
  for (auto& f : opened) f.get();
  double cpu0 = CpuSeconds();
  auto start = Clock::now();
  auto deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::future<void>> done;
  for (int i = 0; i < tasks; ++i) {
    if (!conns[i]) {
      errors++;
      continue;
    }
    done.push_back(asio::co_spawn(
        io[static_cast<size_t>(i)],
        [&, i]() -> asio::awaitable<void> {
          std::minstd_rand rng(static_cast<unsigned>(i) * 7919u + 1u);
          while (Clock::now() < deadline) {
            std::string_view p[] = {tokens[rng() % tokens.size()]};
            auto r = co_await conns[i]->QueryRow(kLookup, p);
            (r ? ops : errors)++;
          }
        },
        asio::use_future));
  }
  for (auto& f : done) f.get();
  Result res = Finish(ops, errors, start, cpu0);
  // Each connection is closed on its own context.
  std::vector<std::future<void>> closed;
  for (int i = 0; i < tasks; ++i) {
    if (!conns[i]) continue;
    closed.push_back(asio::co_spawn(
        io[static_cast<size_t>(i)],
        [&, i]() -> asio::awaitable<void> {
          conns[i]->Quit();
          conns[i].reset();
          co_return;
        },
        asio::use_future));
  }
  for (auto& f : closed) f.get();
  return res;
}

// Inserts one link with a fresh token and returns the token ("" when ten draws clash).
std::string InsertToken(const mysql::Config& cfg) {
  asio::thread_pool io(1);
  mysql::Pool pool(cfg);
  std::mt19937 rng(std::random_device{}());
  std::string token;
  for (int attempt = 0; attempt < 10 && token.empty(); ++attempt) {
    std::string t = "b";
    for (int i = 0; i < 3; ++i) t.push_back("0123456789abcdefghijklmnopqrstuvwxyz"[rng() % 36]);
    auto r = asio::co_spawn(
                 io,
                 [&]() {
                   return pool.Exec("INSERT INTO redirects(oldLink, newLink) VALUES (?, ?)",
                                    {"https://example.com/bench/" + t, t});
                 },
                 asio::use_future)
                 .get();
    if (r)
      token = t;
    else
      std::fprintf(stderr, "insert: %s\n", r.error().text.c_str());
  }
  pool.Close();
  io.join();
  return token;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  std::vector<int> task_counts;
  for (int i = 2; i < argc; ++i) task_counts.push_back(std::atoi(argv[i]));
  if (task_counts.empty()) task_counts = {8, 64, 256};
  const char* port = std::getenv("SHORTENER_TEST_DB_PORT");
  if (!port) port = std::getenv("SHORTENER_DB_PORT");
  const char* pwfile = std::getenv("SHORTENER_DB_PASSWORD_FILE");
  if (!pwfile) {
    std::fprintf(stderr, "set SHORTENER_DB_PASSWORD_FILE (and SHORTENER_TEST_DB_PORT)\n");
    return 2;
  }
  mysql::Config cfg;
  cfg.user = "pravink";
  cfg.database = "pravink";
  if (port) cfg.port = static_cast<uint16_t>(std::atoi(port));
  std::ifstream in(pwfile);
  std::getline(in, cfg.password);

  std::vector<std::string> tokens;
  if (const char* file = std::getenv("BENCH_TOKENS")) {
    std::ifstream t(file);
    for (std::string line; std::getline(t, line);)
      if (!line.empty()) tokens.push_back(line);
  } else if (std::string t = InsertToken(cfg); !t.empty()) {
    tokens.push_back(t);
  }
  if (tokens.empty()) return 1;

  std::string mode = std::getenv("BENCH_MODE") ? std::getenv("BENCH_MODE") : "both";
  unsigned threads = sys::UsableCpus();
  if (const char* t = std::getenv("BENCH_THREADS")) threads = std::max(1, std::atoi(t));
  for (int tasks : task_counts) {
    if (mode == "persistent" || mode == "both") {
      Result r = RunPersistent(cfg, tokens, tasks, seconds, threads);
      std::printf(
          "client=persistent tasks=%d threads=%u ops_per_s=%.0f errors=%ld cpu_us_per_op=%.2f\n",
          tasks, threads, r.ops_per_second, r.errors, r.cpu_us_per_op);
    }
    if (mode == "pool" || mode == "both") {
      Result r = RunPool(cfg, tokens, tasks, seconds, threads);
      std::printf("client=pool tasks=%d threads=%u ops_per_s=%.0f errors=%ld cpu_us_per_op=%.2f\n",
                  tasks, threads, r.ops_per_second, r.errors, r.cpu_us_per_op);
    }
    std::fflush(stdout);
  }
  return 0;
}
