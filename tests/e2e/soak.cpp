// The load and fault soak: many clients at once against a running service on 127.0.0.1:5252,
// while the database is restarted once, some clients vanish mid-request and a crowd of slow
// clients trickles bytes. Afterwards every short link handed out is resolved again and must
// lead to exactly its own long link. Prints the counts; exits 1 on any failure.
//
//   soak          the full run (tests/e2e/run-soak drives it; see tests/e2e/README.md)
//   soak warmup   a short run of the normal mix only, to bring the service to its warm idle state
//
// Settings (environment): SOAK_SECONDS (60), SOAK_CONNECTIONS (256), SOAK_SLOW_CLIENTS (1000),
// SOAK_VANISHING (50), SOAK_PUBLIC_HOST (soak.test), SOAK_DB_COMMAND (a scripts/db to run with
// "stop" and "start"; unset: the database is left alone), SOAK_DB_DOWN_SECONDS (3),
// SOAK_SERVICE_LOG (the service's standard error, to tell token races from lost shortens).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "http_client.h"
#include "ledger.h"
#include "workload.h"

extern char** environ;

namespace soak {
namespace {

using namespace std::chrono_literals;
constexpr std::uint16_t kPort = 5252;
// Every request must be answered within this; the service has no reason to take longer even
// while its database is away (a stopped local server refuses connections at once).
constexpr auto kAnswerBound = 10s;
constexpr auto kOutageGrace = 5s;
constexpr auto kVerifyBudget = 45s;
constexpr int kVerifiers = 64;

struct Config {
  bool warmup = false;
  int seconds = 60;
  int connections = 256;
  int slow_clients = 1000;
  int vanishing = 50;
  std::string host = "soak.test";
  std::string db_command;
  std::string service_log;
  int db_down_seconds = 3;
};

int EnvInt(const char* name, int fallback, int lo, int hi) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  int n = std::atoi(v);
  return n < lo ? lo : (n > hi ? hi : n);
}

Config ReadConfig(int argc, char** argv) {
  Config c;
  c.warmup = argc > 1 && std::string(argv[1]) == "warmup";
  c.seconds = EnvInt("SOAK_SECONDS", 60, 5, 600);
  c.connections = EnvInt("SOAK_CONNECTIONS", 256, 1, 4096);
  c.slow_clients = EnvInt("SOAK_SLOW_CLIENTS", 1000, 0, 10000);
  c.vanishing = EnvInt("SOAK_VANISHING", 50, 0, 10000);
  c.db_down_seconds = EnvInt("SOAK_DB_DOWN_SECONDS", 3, 0, 60);
  if (const char* h = std::getenv("SOAK_PUBLIC_HOST"); h && *h) c.host = h;
  if (const char* d = std::getenv("SOAK_DB_COMMAND"); d && *d) c.db_command = d;
  if (const char* l = std::getenv("SOAK_SERVICE_LOG"); l && *l) c.service_log = l;
  if (c.warmup) {
    c.seconds = 3;
    c.connections = 16;
    c.slow_clients = 0;
    c.vanishing = 0;
    c.db_command.clear();
  }
  return c;
}

// Runs `command action` with the soak's environment and no descriptor but 0-2 (the database
// started from it must not keep the soak's client sockets open); true on exit status 0.
bool RunDbCommand(const std::string& command, const char* action) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  std::string arg0 = command;
  std::string arg1 = action;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, command.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  return r == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// How many inserts the service logged as failing on the unique token key: two requests that
// drew the same token at once both found it free, and the later insert was refused.
std::uint64_t TokenRaces(const std::string& log_path) {
  if (log_path.empty()) return 0;
  std::ifstream in(log_path, std::ios::binary);
  std::uint64_t n = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("Error 1062: Duplicate entry '") != std::string::npos &&
        line.ends_with("' for key 'newLink'")) {
      ++n;
    }
  }
  return n;
}

std::int64_t Ticks(Clock::time_point t) { return t.time_since_epoch().count(); }
Clock::time_point FromTicks(std::int64_t n) { return Clock::time_point(Clock::duration(n)); }

struct Soak {
  asio::io_context& io;
  Config cfg;
  Workload work;
  Ledger ledger;
  Clock::time_point origin;
  Clock::time_point stop_at;
  // Written by the database thread, read after it is joined.
  std::atomic<std::int64_t> db_stop_begin{0};
  std::atomic<std::int64_t> db_start_end{0};
  std::atomic<bool> db_ok{true};
  std::uint64_t vanished = 0;
  std::uint64_t slow_answered = 0;
  std::uint64_t slow_outage = 0;
  bool verify_incomplete = false;
};

asio::awaitable<void> Sleep(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> SleepUntil(Clock::time_point at) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_at(at);
  co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

bool IsNormal(Kind k) { return static_cast<int>(k) <= static_cast<int>(Kind::kBad); }
bool IsVerify(Kind k) {
  return k == Kind::kVerifyShorten || k == Kind::kVerifyUnshorten || k == Kind::kVerifyRedirect;
}

// Whether a request over `span` overlapped the database outage, grace included; the same
// window JudgeOutage applies at the end, read live.
bool InOutage(const Soak& s, Span span) {
  std::int64_t stop = s.db_stop_begin, start = s.db_start_end;
  if (stop == 0 || span.end < FromTicks(stop)) return false;
  return start == 0 || span.start <= FromTicks(start) + kOutageGrace;
}

// Sends `p` on `c` (connecting first when needed), counts and judges the answer. The verdict,
// or nullopt when no answer came.
asio::awaitable<std::optional<Verdict>> Exchange(Soak& s, Conn& c, const Planned& p) {
  if (!c.IsOpen()) {
    Failure f = co_await c.Connect(kPort, Clock::now() + kAnswerBound);
    if (f != Failure::kNone) {
      s.ledger.CountFailure(p.kind, f);
      s.ledger.Fail(std::string(KindName(p.kind)) + ": connect: " + FailureName(f));
      co_return std::nullopt;
    }
  }
  Span span{Clock::now(), {}};
  Answer a;
  Failure f = co_await c.Send(p.wire, span.start + kAnswerBound);
  if (f == Failure::kNone) f = co_await c.Read(p.no_body, span.start + kAnswerBound, a);
  span.end = Clock::now();
  bool in_outage = InOutage(s, span);
  if (IsNormal(p.kind)) s.ledger.CountLatency(p.kind, span, p.label, in_outage);
  if (f != Failure::kNone) {
    c.Close();
    s.ledger.CountFailure(p.kind, f);
    s.ledger.Fail(std::string(KindName(p.kind)) + ": " + FailureName(f), p.label);
    co_return std::nullopt;
  }
  s.ledger.CountAnswer(p.kind, a.status, in_outage);
  if (a.Closes() || p.closes) c.Close();
  Judgement j = s.work.Judge(p, a);
  switch (j.verdict) {
    case Verdict::kOk:
      if (!j.token.empty()) s.ledger.ShortLink(p.link, j.token, span);
      break;
    case Verdict::kOutage:
      if (IsVerify(p.kind)) {
        s.ledger.Fail("LOST: an answer of a database outage after the run", p.label);
      } else {
        s.ledger.OutageAnswer(p.kind, span, p.label, IsShorten(p.kind) ? p.link : "");
      }
      break;
    case Verdict::kWrong:
      s.ledger.Fail(std::string(KindName(p.kind)) + ": " + j.why, j.detail);
      break;
  }
  co_return j.verdict;
}

asio::awaitable<void> NormalClient(Soak& s, int id) {
  std::mt19937_64 rng(0x50a4 + id * 7919);
  Conn c(s.io);
  // Spread the first connects a little, as real clients arrive.
  co_await Sleep(std::chrono::milliseconds(id % 50));
  while (Clock::now() < s.stop_at) {
    Planned p = s.work.Next(rng, s.ledger.Known());
    auto v = co_await Exchange(s, c, p);
    if (!v) co_await Sleep(200ms);  // counted already; do not spin on a service that is gone
  }
  c.Close();
}

// Connects, sends its head (or, for a slow body, the head at once and the body) one byte at a
// time with pauses of about two seconds, so that it finishes within the service's 60 s bound on
// a request head and before the run ends; then its answer must be right.
asio::awaitable<void> SlowClient(Soak& s, int id) {
  std::mt19937_64 rng(0x51c0 + id);
  co_await Sleep(std::chrono::milliseconds(2000LL * id / std::max(1, s.cfg.slow_clients)));
  Kind kind = id % 2 == 0 ? Kind::kSlowHead : Kind::kSlowBody;
  std::size_t head_size = 0;
  Planned p = s.work.Slow(kind, id, head_size);
  Conn c(s.io);
  Failure f = co_await c.Connect(kPort, Clock::now() + kAnswerBound);
  if (f != Failure::kNone) {
    s.ledger.CountFailure(kind, f);
    s.ledger.Fail(std::string(KindName(kind)) + ": connect: " + FailureName(f));
    co_return;
  }
  std::size_t from = kind == Kind::kSlowBody ? head_size : 0;
  if (from > 0)
    f = co_await c.Send(std::string_view(p.wire).substr(0, from), Clock::now() + kAnswerBound);
  double budget = std::min(0.8 * s.cfg.seconds, 50.0);
  double pause = budget / static_cast<double>(p.wire.size() - from) *
                 std::uniform_real_distribution<double>(0.7, 1.0)(rng);
  auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(pause));
  Span span{Clock::now(), {}};
  std::size_t sent = from;
  for (; sent < p.wire.size() && f == Failure::kNone; ++sent) {
    co_await Sleep(step);
    f = co_await c.Send(std::string_view(p.wire).substr(sent, 1), Clock::now() + kAnswerBound);
  }
  Answer a;
  if (f == Failure::kNone) f = co_await c.Read(p.no_body, Clock::now() + kAnswerBound, a);
  span.end = Clock::now();
  c.Close();
  if (f != Failure::kNone) {
    s.ledger.CountFailure(kind, f);
    s.ledger.Fail(
        std::string(KindName(kind)) + ": " + FailureName(f),
        "after " + std::to_string(sent) + " of " + std::to_string(p.wire.size()) + " bytes");
    co_return;
  }
  s.ledger.CountAnswer(kind, a.status, InOutage(s, span));
  Judgement j = s.work.Judge(p, a);
  if (j.verdict == Verdict::kOk) {
    ++s.slow_answered;
    if (!j.token.empty()) s.ledger.ShortLink(p.link, j.token, span);
  } else if (j.verdict == Verdict::kOutage) {
    ++s.slow_outage;
    s.ledger.OutageAnswer(kind, span, p.label, IsShorten(kind) ? p.link : "");
  } else {
    s.ledger.Fail(std::string(KindName(kind)) + ": " + j.why, j.detail);
  }
}

// Starts a request and disappears partway: in the head, in the body, or while the answer is
// on its way; half of them close, half reset.
asio::awaitable<void> Vanisher(Soak& s, int id) {
  double at = s.cfg.seconds * (0.05 + 0.85 * id / std::max(1, s.cfg.vanishing));
  co_await SleepUntil(
      s.origin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at)));
  static const std::string kHost = "Host: 127.0.0.1:5252\r\n";
  static const std::string kCuts[] = {
      "GET /static/style.css HTTP/1.1\r\nHost: 127.0",
      "POST /api/shorten HTTP/1.1\r\n" + kHost + "Content-Length: 4000\r\n\r\n" +
          "https://vanish.example/" + std::string(1000, 'v'),
      "POST /api/shorten HTTP/1.1\r\n" + kHost +
          "Transfer-Encoding: chunked\r\n\r\n40\r\nhttps://vanish.example/",
      "GET /static/qr.js HTTP/1.1\r\n" + kHost + "\r\n",
  };
  Conn c(s.io);
  Failure f = co_await c.Connect(kPort, Clock::now() + kAnswerBound);
  if (f != Failure::kNone) {
    s.ledger.Fail(std::string("vanishing client: connect: ") + FailureName(f));
    co_return;
  }
  const std::string& cut = kCuts[(id / 2) % 4];
  f = co_await c.Send(cut, Clock::now() + kAnswerBound);
  co_await Sleep(50ms);
  if (id % 2 == 0) {
    c.Close();
  } else {
    c.Reset();
  }
  ++s.vanished;
}

// A fresh connection every half second: the service still accepts and answers whatever the
// other clients are doing.
asio::awaitable<void> Prober(Soak& s) {
  while (Clock::now() < s.stop_at) {
    Conn c(s.io);
    co_await Exchange(s, c, s.work.Probe());
    c.Close();
    co_await Sleep(500ms);
  }
}

asio::awaitable<void> Verifier(Soak& s, std::size_t first, Clock::time_point deadline) {
  Conn c(s.io);
  const std::vector<KnownLink>& known = s.ledger.Known();
  for (std::size_t i = first; i < known.size(); i += kVerifiers) {
    if (Clock::now() > deadline) {
      s.verify_incomplete = true;
      break;
    }
    auto v = co_await Exchange(s, c, s.work.Unshorten(known[i], Kind::kVerifyUnshorten));
    bool ok = v == Verdict::kOk;
    if (i % 8 == 0) {
      v = co_await Exchange(s, c, s.work.Redirect(known[i], Kind::kVerifyRedirect, "GET"));
      ok = ok && v == Verdict::kOk;
    }
    if (ok) s.ledger.CountVerified();
  }
  c.Close();
}

void RestartDatabase(Soak& s) {
  std::this_thread::sleep_until(s.origin + std::chrono::seconds(s.cfg.seconds) / 3);
  s.db_stop_begin = Ticks(Clock::now());
  std::cout << "soak: stopping the database" << std::endl;
  bool ok = RunDbCommand(s.cfg.db_command, "stop");
  std::this_thread::sleep_for(std::chrono::seconds(s.cfg.db_down_seconds));
  std::cout << "soak: starting the database" << std::endl;
  ok = RunDbCommand(s.cfg.db_command, "start") && ok;
  s.db_start_end = Ticks(Clock::now());
  s.db_ok = ok;
}

template <typename Task>
void Spawn(Soak& s, Task task) {
  asio::co_spawn(s.io, std::move(task), [&s](std::exception_ptr e) {
    if (e) s.ledger.Fail("a client task ended with an exception");
  });
}

std::string Nonce() {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx%x", static_cast<unsigned long long>(std::time(nullptr)),
                static_cast<unsigned>(getpid()));
  return buf;
}

}  // namespace
}  // namespace soak

int main(int argc, char** argv) {
  using namespace soak;
  Config cfg = ReadConfig(argc, argv);
  Files files;
  std::string error;
  if (!files.Load(error)) {
    std::cerr << "soak: " << error << "\n";
    return 2;
  }
  asio::io_context io(1);
  Clock::time_point origin = Clock::now();
  Soak s{io,
         cfg,
         Workload(cfg.host, Nonce(), std::move(files)),
         Ledger(origin),
         origin,
         origin + std::chrono::seconds(cfg.seconds)};
  std::cout << "soak" << (cfg.warmup ? " warm-up" : "") << ": " << cfg.seconds << " s, "
            << cfg.connections << " connections, " << cfg.slow_clients << " slow clients, "
            << cfg.vanishing
            << " vanishing clients, database restart: " << (cfg.db_command.empty() ? "no" : "yes")
            << std::endl;

  for (int i = 0; i < cfg.connections; ++i) Spawn(s, NormalClient(s, i));
  for (int i = 0; i < cfg.slow_clients; ++i) Spawn(s, SlowClient(s, i));
  for (int i = 0; i < cfg.vanishing; ++i) Spawn(s, Vanisher(s, i));
  Spawn(s, Prober(s));
  std::thread db;
  if (!cfg.db_command.empty()) db = std::thread([&s] { RestartDatabase(s); });
  io.run();
  if (db.joinable()) db.join();

  std::optional<Span> window;
  if (!cfg.db_command.empty()) {
    if (!s.db_ok) s.ledger.Fail("the database restart command failed");
    window = Span{FromTicks(s.db_stop_begin), FromTicks(s.db_start_end) + kOutageGrace};
  }
  std::vector<std::string> again = s.ledger.JudgeOutage(window, TokenRaces(cfg.service_log));

  // Links refused because two requests drew one token at once must be accepted now.
  io.restart();
  for (const std::string& link : again) {
    Spawn(s, [](Soak& s, std::string link) -> asio::awaitable<void> {
      Conn c(s.io);
      co_await Exchange(s, c, s.work.ShortenAgain(link));
      c.Close();
    }(s, link));
  }
  io.run();

  std::cout << "soak: verifying " << s.ledger.Links() << " short links" << std::endl;
  io.restart();
  Clock::time_point deadline = Clock::now() + kVerifyBudget;
  for (int i = 0; i < kVerifiers; ++i) Spawn(s, Verifier(s, i, deadline));
  io.run();
  if (s.verify_incomplete) s.ledger.Fail("verification did not finish in time");

  s.ledger.Print(std::cout);
  std::cout << "vanishing clients: " << s.vanished << " of " << cfg.vanishing << "\n";
  std::cout << "slow clients answered correctly: " << s.slow_answered << " of " << cfg.slow_clients
            << " (and " << s.slow_outage << " with an outage answer)\n";
  bool pass = s.ledger.Failures() == 0;
  std::cout << "soak" << (cfg.warmup ? " warm-up" : "") << ": " << (pass ? "PASS" : "FAIL")
            << std::endl;
  return pass ? 0 : 1;
}
