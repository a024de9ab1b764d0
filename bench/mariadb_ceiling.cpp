// The database ceiling of a redirect, measured with the MariaDB C connector (libmariadb) instead
// of our own client: TASKS threads each loop over the redirect's lookup of a random stored token
// (prepare, execute, fetch to the end, close the statement) for SECONDS, under the same pool rule
// as the service: take the connection handed back last when one is idle (after a non-blocking
// check that the server has not closed it), open a new one when none is, and keep at most 2 idle
// (the others are closed with COM_QUIT). BENCH_MODE=persistent keeps every connection instead
// (no idle limit), so each thread ends up with one connection of its own: the ceiling of
// persistent connections.
//
// BENCH_OP=shorten runs the service's three statements of a new link instead, each on a
// connection of its own from the pool as the service takes them: the look-up of the long link
// (a new one every time, so it finds nothing), the probe of a token drawn at random (drawn again
// while it is taken) and the insert.
//
//   mariadb_ceiling SECONDS TASKS TOKENS_FILE
//
// Against the private database: SHORTENER_TEST_DB_PORT (or SHORTENER_DB_PORT, default 3306) and
// SHORTENER_DB_PASSWORD_FILE. Prints one line of key=value pairs: ops, ops/s, errors, connections
// opened, and the CPU this process used per op (user+system over the timed phase, all threads).
#include <errmsg.h>
#include <mysql.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr char kLookup[] = "SELECT oldLink FROM redirects where newLink = BINARY ?";
constexpr size_t kPoolRuleMaxIdle = 2;
using Clock = std::chrono::steady_clock;

struct Settings {
  std::string password;
  unsigned port = 3306;
};

class Pool {
 public:
  Pool(const Settings& s, size_t max_idle) : s_(s), max_idle_(max_idle) {}
  ~Pool() {
    for (MYSQL* m : idle_) mysql_close(m);
  }

  MYSQL* Take() {
    for (;;) {
      MYSQL* m = nullptr;
      {
        std::lock_guard lock(mu_);
        if (!idle_.empty()) {
          m = idle_.back();
          idle_.pop_back();
        }
      }
      if (m == nullptr) return Open();
      // The server may have closed an idle connection: anything readable (or the end of the
      // stream) before a command was sent means it is no longer usable.
      char byte;
      ssize_t n = recv(static_cast<int>(mysql_get_socket(m)), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return m;
      mysql_close(m);
    }
  }

  void HandBack(MYSQL* m, bool broken) {
    if (!broken) {
      std::lock_guard lock(mu_);
      if (idle_.size() < max_idle_) {
        idle_.push_back(m);
        return;
      }
    }
    mysql_close(m);
  }

  long opened() const { return opened_; }

 private:
  MYSQL* Open() {
    MYSQL* m = mysql_init(nullptr);
    if (m == nullptr) return nullptr;
    if (mysql_real_connect(m, "127.0.0.1", "pravink", s_.password.c_str(), "pravink", s_.port,
                           nullptr, 0) == nullptr) {
      std::fprintf(stderr, "connect: %s\n", mysql_error(m));
      mysql_close(m);
      return nullptr;
    }
    opened_++;
    return m;
  }

  const Settings& s_;
  const size_t max_idle_;
  std::mutex mu_;
  std::vector<MYSQL*> idle_;  // back() is the one handed back last
  std::atomic<long> opened_{0};
};

constexpr char kLongLinkLookup[] = "SELECT newLink FROM redirects where oldLink = ?";
constexpr char kTokenProbe[] = "SELECT newLink FROM redirects where newLink = BINARY ?";
constexpr char kInsert[] = "INSERT INTO redirects(oldLink, newLink) VALUES (?, ?)";

// One prepared statement with string parameters (prepare, execute, fetch to the end, close):
// false when it failed; `rows` counts the rows read, `usable` whether the connection may be used
// again (a statement that failed on the server leaves it usable; only a lost one is not).
template <size_t N>
bool Run(MYSQL* m, const char (&sql)[N], std::initializer_list<const std::string*> args, int* rows,
         bool* usable) {
  *rows = 0;
  MYSQL_STMT* st = mysql_stmt_init(m);
  if (st == nullptr) {
    *usable = false;
    return false;
  }
  bool ok = mysql_stmt_prepare(st, sql, N - 1) == 0;
  MYSQL_BIND params[2]{};
  unsigned long lengths[2]{};
  size_t i = 0;
  for (const std::string* a : args) {
    lengths[i] = a->size();
    params[i].buffer_type = MYSQL_TYPE_STRING;
    params[i].buffer = const_cast<char*>(a->data());
    params[i].buffer_length = lengths[i];
    params[i].length = &lengths[i];
    ++i;
  }
  char value[4096];
  unsigned long value_len = 0;
  MYSQL_BIND result{};
  result.buffer_type = MYSQL_TYPE_BLOB;
  result.buffer = value;
  result.buffer_length = sizeof value;
  result.length = &value_len;
  ok = ok && mysql_stmt_bind_param(st, params) == 0 && mysql_stmt_execute(st) == 0;
  if (ok && mysql_stmt_field_count(st) > 0) {
    ok = mysql_stmt_bind_result(st, &result) == 0;
    int r = 0;
    while (ok && ((r = mysql_stmt_fetch(st)) == 0 || r == MYSQL_DATA_TRUNCATED)) ++*rows;
    ok = ok && r == MYSQL_NO_DATA;
  }
  if (!ok) std::fprintf(stderr, "%s: %s\n", sql, mysql_stmt_error(st));
  *usable = mysql_stmt_close(st) == 0 && mysql_errno(m) != CR_SERVER_LOST &&
            mysql_errno(m) != CR_SERVER_GONE_ERROR;
  return ok;
}

// One lookup; false when the connection should not be used again.
bool LookUp(MYSQL* m, const std::string& token, long* errors) {
  int rows = 0;
  bool usable = true;
  if (!Run(m, kLookup, {&token}, &rows, &usable) || rows != 1) {
    if (++*errors <= 3) std::fprintf(stderr, "lookup %s: %d rows\n", token.c_str(), rows);
  }
  return usable;
}

// One statement on a connection of its own from the pool.
template <size_t N>
bool RunPooled(Pool& pool, const char (&sql)[N], std::initializer_list<const std::string*> args,
               int* rows) {
  MYSQL* m = pool.Take();
  if (m == nullptr) return false;
  bool usable = true;
  bool ok = Run(m, sql, args, rows, &usable);
  pool.HandBack(m, !usable);
  return ok;
}

// One new link as the service makes it: null, or what went wrong.
const char* Shorten(Pool& pool, const std::string& link, std::minstd_rand& rng) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  int rows = 0;
  if (!RunPooled(pool, kLongLinkLookup, {&link}, &rows)) return "the look-up failed";
  if (rows != 0) return "stored already";
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string token(4, ' ');
    for (char& c : token) c = kAlphabet[rng() % (sizeof kAlphabet - 1)];
    if (!RunPooled(pool, kTokenProbe, {&token}, &rows)) return "the probe failed";
    if (rows != 0) continue;
    if (RunPooled(pool, kInsert, {&link, &token}, &rows)) return nullptr;
  }
  return "no free token in 1000 draws";
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: mariadb_ceiling SECONDS TASKS TOKENS_FILE\n");
    return 2;
  }
  double seconds = std::atof(argv[1]);
  int tasks = std::atoi(argv[2]);
  std::vector<std::string> tokens;
  {
    std::ifstream in(argv[3]);
    for (std::string t; std::getline(in, t);)
      if (!t.empty()) tokens.push_back(t);
  }
  const char* port = std::getenv("SHORTENER_TEST_DB_PORT");
  if (!port) port = std::getenv("SHORTENER_DB_PORT");
  const char* pwfile = std::getenv("SHORTENER_DB_PASSWORD_FILE");
  if (!pwfile || tokens.empty() || tasks <= 0) {
    std::fprintf(stderr, "needs SHORTENER_DB_PASSWORD_FILE, TASKS > 0 and a tokens file\n");
    return 2;
  }
  Settings s;
  if (port) s.port = static_cast<unsigned>(std::atoi(port));
  std::ifstream(pwfile) >> s.password;

  if (mysql_library_init(0, nullptr, nullptr) != 0) return 1;
  const char* mode = std::getenv("BENCH_MODE");
  bool persistent = mode != nullptr && std::string(mode) == "persistent";
  Pool pool(s, persistent ? static_cast<size_t>(tasks) : kPoolRuleMaxIdle);
  const char* op = std::getenv("BENCH_OP");
  const bool shorten = op != nullptr && std::string(op) == "shorten";
  // Long links of this run differ from an earlier run's in the same database.
  const long run = static_cast<long>(std::time(nullptr));
  std::atomic<long> ops{0}, errors{0};
  std::atomic<bool> go{false};
  Clock::time_point deadline;
  std::vector<std::thread> threads;
  for (int i = 0; i < tasks; ++i) {
    threads.emplace_back([&, i] {
      mysql_thread_init();
      // New links draw other tokens in every run (those of an earlier run are taken).
      std::minstd_rand rng(static_cast<unsigned>(i) * 7919u + 1u +
                           (shorten ? static_cast<unsigned>(run) * 104729u : 0u));
      long mine = 0, failed = 0;
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      while (shorten && Clock::now() < deadline) {
        std::string link = "https://example.com/c/" + std::to_string(run) + "/" +
                           std::to_string(i) + "/" + std::to_string(mine + failed);
        if (const char* why = Shorten(pool, link, rng); why == nullptr) {
          mine++;
        } else if (++failed <= 3) {
          std::fprintf(stderr, "shorten %s: %s\n", link.c_str(), why);
        }
      }
      while (!shorten && Clock::now() < deadline) {
        MYSQL* m = pool.Take();
        if (m == nullptr) {
          failed++;
          continue;
        }
        long before = failed;
        bool usable = LookUp(m, tokens[rng() % tokens.size()], &failed);
        pool.HandBack(m, !usable);
        if (failed == before) mine++;
      }
      ops += mine;
      errors += failed;
      mysql_thread_end();
    });
  }
  double cpu0 = CpuSeconds();
  auto start = Clock::now();
  deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  go.store(true, std::memory_order_release);
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = CpuSeconds() - cpu0;
  std::printf(
      "client=%s op=%s tasks=%d ops=%ld ops_per_s=%.0f errors=%ld opened=%ld cpu_us_per_op=%.2f\n",
      persistent ? "persistent" : "pool", shorten ? "shorten" : "redirect", tasks, ops.load(),
      static_cast<double>(ops) / elapsed, errors.load(), pool.opened(),
      ops > 0 ? cpu * 1e6 / static_cast<double>(ops) : 0.0);
  mysql_library_end();
  return errors > 0 && ops == 0 ? 1 : 0;
}
