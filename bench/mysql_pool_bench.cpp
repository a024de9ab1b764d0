// Throughput of the pool under the service's pattern (take a connection, prepare / execute /
// close "SELECT oldLink FROM redirects where newLink = BINARY ?", hand it back) with 8, 64 and
// 256 concurrent tasks, beside a ceiling that runs the same statement over one persistent
// connection per task. Prints ops/s of both and the ratio pool/ceiling, measured side by side.
//
// Against the private database: SHORTENER_TEST_DB_PORT (or SHORTENER_DB_PORT, default 3306) and
// SHORTENER_DB_PASSWORD_FILE. Usage: mysql_pool_bench [seconds per point, default 5]
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mysql/connection.h"
#include "mysql/pool.h"

namespace {

constexpr std::string_view kLookup = "SELECT oldLink FROM redirects where newLink = BINARY ?";
using Clock = std::chrono::steady_clock;

struct Result {
  double ops_per_second = 0;
  long errors = 0;
};

Result RunPool(const mysql::Config& cfg, const std::string& token, int tasks, double seconds,
               unsigned threads) {
  asio::thread_pool io(threads);
  mysql::Pool pool(cfg);
  std::atomic<long> ops{0}, errors{0};
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::future<void>> done;
  for (int i = 0; i < tasks; ++i) {
    done.push_back(asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          while (Clock::now() < deadline) {
            auto r = co_await pool.QueryRow(kLookup, {token});
            (r ? ops : errors)++;
          }
        },
        asio::use_future));
  }
  for (auto& f : done) f.get();
  pool.Close();
  io.join();
  return {ops / seconds, errors};
}

Result RunCeiling(const mysql::Config& cfg, const std::string& token, int tasks, double seconds,
                  unsigned threads) {
  asio::thread_pool io(threads);
  std::atomic<long> ops{0}, errors{0};
  std::vector<std::unique_ptr<mysql::Connection>> conns(tasks);
  // Connections are opened before the clock starts: the ceiling measures statements only.
  std::vector<std::future<void>> opened;
  for (int i = 0; i < tasks; ++i) {
    opened.push_back(asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto c = co_await mysql::Connection::Open(io.get_executor(), cfg);
          if (c) conns[i] = std::move(*c);
        },
        asio::use_future));
  }
  for (auto& f : opened) f.get();
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::future<void>> done;
  for (int i = 0; i < tasks; ++i) {
    if (!conns[i]) {
      errors++;
      continue;
    }
    done.push_back(asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          std::string_view p[] = {token};
          while (Clock::now() < deadline) {
            auto r = co_await conns[i]->QueryRow(kLookup, p);
            (r ? ops : errors)++;
          }
        },
        asio::use_future));
  }
  for (auto& f : done) f.get();
  for (auto& c : conns)
    if (c) c->Quit();
  io.join();
  return {ops / seconds, errors};
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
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

  // A stored token to look up (the unique key makes a clash fail; then draw again).
  std::string token;
  {
    asio::thread_pool io(1);
    mysql::Pool pool(cfg);
    std::mt19937 rng(std::random_device{}());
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
  }
  if (token.empty()) return 1;

  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  if (const char* t = std::getenv("BENCH_THREADS")) threads = std::max(1, std::atoi(t));
  std::printf("mysql pool benchmark: %.1f s per point, %u threads, token %s\n", seconds, threads,
              token.c_str());
  std::printf("%8s %14s %14s %8s %10s\n", "tasks", "pool ops/s", "ceiling ops/s", "ratio",
              "errors");
  for (int tasks : {8, 64, 256}) {
    Result ceiling = RunCeiling(cfg, token, tasks, seconds, threads);
    Result pool = RunPool(cfg, token, tasks, seconds, threads);
    std::printf("%8d %14.0f %14.0f %8.2f %5ld/%-5ld\n", tasks, pool.ops_per_second,
                ceiling.ops_per_second,
                ceiling.ops_per_second > 0 ? pool.ops_per_second / ceiling.ops_per_second : 0.0,
                pool.errors, ceiling.errors);
    std::fflush(stdout);
  }
  return 0;
}
