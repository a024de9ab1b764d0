// The operator endpoints as a handler: paths, methods, the bearer check, and /readyz against
// a scripted MySQL server that answers the ping, never answers it, or is not there.
#include "operations/endpoints.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "support/fake_mysql.h"
#include "support/recorder.h"

namespace shortener::operations {
namespace {

using testing_support::Recorder;

// Sends hand-built requests through the operator endpoints and checks the recorded answers, first
// for paths, methods and tokens, then for readiness. The readiness tests play a scripted MySQL
// server that signals through atomics while the test drives the io_context itself, so it decides
// when a ping is answered. Checks that overlap share one ping, and each gives up after its limit
// while the ping goes on. Contexts, pools and endpoints are therefore created and destroyed in a
// deliberate order.
struct Get {
  http::EmptyBody body;
  http::Request req;
  explicit Get(std::string path, std::string method = "GET") {
    req.method = std::move(method);
    req.target = path;
    req.path = std::move(path);
    // Copied from req.path because the argument has just been moved from.
    req.raw_path = req.path;
    req.headers.Add("Host", "localhost:9090");
    req.host = "localhost:9090";
    // The request points at the body member next to it, so a Get has to stay where it was built; a
    // copy would point at the body of the first object.
    req.body = &body;
  }
  Get& Auth(std::string value) {
    req.headers.Add("Authorization", std::move(value));
    return *this;
  }
};

// A pool that is never asked anything, a registry with one counter, a drain flag.
struct Fixture {
  mysql::Pool pool{mysql::Config{}};
  metrics::Registry registry;
  // Initialised from registry, which has to be declared above it for that reason.
  metrics::Counter jobs = registry.AddCounter("jobs_total", "Jobs.");
  DrainFlag drain;
};

Recorder Serve(OperatorEndpoints& ops, Get& get) {
  Recorder rec;
  testing_support::RunHandler(ops.AsHandler(), get.req, rec);
  return rec;
}

// Serves on `io`, which must outlive the pool: the connection a ping opens stays bound to the
// context it was opened on.
Recorder ServeOn(asio::io_context& io, OperatorEndpoints& ops, Get& get) {
  Recorder rec;
  asio::co_spawn(io, ops.Serve(get.req, rec), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  // A context that has run out of work stays stopped, and without this a second call on the same
  // one would return before doing anything.
  io.restart();
  io.run();
  return rec;
}

void WaitFor(const std::atomic<bool>& flag) {
  // Gives up after 2000 naps of 5 ms, about ten seconds, and does not say so; a caller that
  // depends on the flag has to check it afterwards.
  for (int i = 0; i < 2000 && !flag; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// A TCP port on 127.0.0.1 that nothing listens on.
uint16_t ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and bind picks a free one, which getsockname then writes back here.
  // The socket never listens, so a connection to that port is refused.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(OperatorEndpoints, HealthzMetricsAndTheRest) {
  Fixture f;
  f.jobs.Add(7);
  // The empty token turns the bearer check off, which leaves paths and methods as the only things
  // tested here.
  OperatorEndpoints ops(f.registry, f.pool, f.drain, "");
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* content_type;
    const char* body;  // nullptr: checked below
  } cases[] = {
      {"GET", "/healthz", 200, "text/plain; charset=utf-8", "ok"},
      {"HEAD", "/healthz", 200, "text/plain; charset=utf-8", "ok"},  // the server drops the body
      {"GET", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8", nullptr},
      {"GET", "/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/healthz/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/metricsx", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"POST", "/healthz", 405, "text/plain; charset=utf-8", "405 method not allowed\n"},
      {"DELETE", "/metrics", 405, "text/plain; charset=utf-8", "405 method not allowed\n"},
  };
  for (const Case& c : cases) {
    Get get(c.path, c.method);
    Recorder rec = Serve(ops, get);
    EXPECT_EQ(rec.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(rec.head_headers.Value("Content-Type"), c.content_type) << c.path;
    EXPECT_EQ(rec.head_headers.Value("Cache-Control"), "no-store") << c.path;
    if (c.body != nullptr) {
      EXPECT_EQ(rec.body, c.body) << c.path;
    } else {
      // Rendering again gives the same text because nothing changes the registry in between. The
      // line breaks in the search below make sure that the whole line matches, not the end of a
      // longer name.
      EXPECT_EQ(rec.body, f.registry.Render());
      EXPECT_NE(rec.body.find("\njobs_total 7\n"), std::string::npos) << rec.body;
    }
    if (c.status == 405) {
      EXPECT_EQ(rec.head_headers.Value("Allow"), "GET, HEAD");
    }
  }
}

TEST(OperatorEndpoints, WithATokenEveryPathNeedsIt) {
  Fixture f;
  OperatorEndpoints ops(f.registry, f.pool, f.drain, "s3cret");
  struct Case {
    const char* path;
    const char* auth;  // nullptr: no field
    int status;
  } cases[] = {
      {"/healthz", "Bearer s3cret", 200},  {"/metrics", "Bearer s3cret", 200},
      {"/nowhere", "Bearer s3cret", 404},  {"/healthz", nullptr, 401},
      {"/healthz", "Bearer s3cre", 401},   {"/healthz", "Bearer s3cretx", 401},
      {"/healthz", "Basic czNjcmV0", 401}, {"/metrics", nullptr, 401},
      {"/readyz", nullptr, 401},   // refused before anything asks the database
      {"/nowhere", nullptr, 401},  // no hint of which paths exist
      {"/a/../healthz", nullptr, 401},
  };
  for (const Case& c : cases) {
    Get get(c.path);
    // A null entry adds no field at all, which is not the same as an empty value.
    if (c.auth != nullptr) get.Auth(c.auth);
    Recorder rec = Serve(ops, get);
    EXPECT_EQ(rec.status, c.status) << c.path << " " << (c.auth ? c.auth : "(none)");
    // A missing token, a wrong one and an unknown path all get the same refusal, so the answer
    // does not reveal which of them it was.
    if (c.status == 401) {
      EXPECT_EQ(rec.head_headers.Value("WWW-Authenticate"), "Bearer");
      EXPECT_EQ(rec.body, "401 unauthorized\n");
      EXPECT_EQ(rec.body.find("s3cret"), std::string::npos);
    }
  }
}

TEST(Readyz, ReadyWhenThePingAnswers) {
  fake::FakeServer server([](fake::FakeConn& c, int) {
    if (!c.Accept()) return;
    auto p = c.Read();
    // The script answers nothing but this one-byte command, so a 200 below proves that a ping was
    // sent and not some query.
    if (!p || p->payload != std::string(1, '\x0e')) return;
    // The command had sequence number 0, so its reply carries 1.
    c.Send(1, fake::Ok());
    // Keeps the server's end open after the reply, so that the client decides when the connection
    // ends.
    c.WaitForClose();
  });
  asio::io_context io;
  mysql::Pool pool(server.Config());
  metrics::Registry registry;
  DrainFlag drain;
  OperatorEndpoints ops(registry, pool, drain, "");
  Get get("/readyz");
  Recorder rec = ServeOn(io, ops, get);
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(rec.body, "ok");
  EXPECT_EQ(rec.head_headers.Value("Content-Type"), "text/plain; charset=utf-8");

  // Draining: not ready, and the database is not asked again.
  drain.Begin();
  Get again("/readyz");
  rec = ServeOn(io, ops, again);
  EXPECT_EQ(rec.status, 503);
  EXPECT_EQ(rec.body, "draining");
  EXPECT_EQ(server.connections(), 1);
  Get health("/healthz");
  EXPECT_EQ(ServeOn(io, ops, health).status, 200);  // alive all the same
}

TEST(Readyz, TheDatabasesErrorIsTheReason) {
  // Taken before the pool is set up, because the expected error text contains the number.
  const uint16_t port = ClosedPort();
  asio::io_context io;
  mysql::Config cfg;
  cfg.port = port;
  mysql::Pool pool(cfg);
  metrics::Registry registry;
  DrainFlag drain;
  OperatorEndpoints ops(registry, pool, drain, "");
  Get get("/readyz");
  Recorder rec = ServeOn(io, ops, get);
  EXPECT_EQ(rec.status, 503);
  EXPECT_EQ(rec.body, "database: dial tcp 127.0.0.1:" + std::to_string(port) +
                          ": connect: connection refused");
}

// The server accepts the login and reads the ping, then answers only when the test says so.
struct HangingServer {
  // Both flags stand above the server because its script uses them: they exist before it starts
  // and are destroyed after it.
  std::atomic<bool> got_ping{false};
  std::atomic<bool> release{false};
  fake::FakeServer server{[this](fake::FakeConn& c, int) {
    if (!c.Accept()) return;
    auto p = c.Read();
    if (!p) return;
    got_ping = true;
    WaitFor(release);
    c.Send(1, fake::Ok());  // the late answer
    c.WaitForClose();
  }};
  // Runs before the members are destroyed, so a script still waiting for the release goes on at
  // once and does not sit out the ten seconds of WaitFor.
  ~HangingServer() { release = true; }
};

TEST(Readyz, APingThatNeverAnswersIs503WithoutWaitingForIt) {
  HangingServer hang;
  asio::io_context io;
  mysql::Pool pool(hang.server.Config());
  metrics::Registry registry;
  DrainFlag drain;
  // Held by pointer so that the test can destroy the endpoints while their ping is still under
  // way.
  auto ops = std::make_unique<OperatorEndpoints>(registry, pool, drain, "");

  // Two checks at once share one ping.
  Get first("/readyz");
  Get second("/readyz");
  Recorder rec1;
  Recorder rec2;
  int finished = 0;
  // The pair is captured by value because p is gone after each turn of the loop, long before the
  // coroutine runs.
  for (auto p : {std::pair{&first, &rec1}, std::pair{&second, &rec2}}) {
    asio::co_spawn(
        io,
        [&, p]() -> asio::awaitable<void> {
          co_await ops->Serve(p.first->req, *p.second);
          ++finished;
        },
        asio::detached);
  }
  // Stepping stops as soon as both checks are done. A plain run() would also wait for the ping,
  // which is not answered until later.
  while (finished < 2 && io.run_one()) {
  }
  ASSERT_EQ(finished, 2);
  EXPECT_TRUE(hang.got_ping);
  EXPECT_FALSE(hang.release) << "the checks returned while the ping was still unanswered";
  for (Recorder* rec : {&rec1, &rec2}) {
    EXPECT_EQ(rec->status, 503);
    EXPECT_EQ(rec->body, "database: no answer within 1s");
  }
  EXPECT_EQ(hang.server.connections(), 1);

  // The endpoints go away; the ping answers afterwards and finishes cleanly: its connection
  // goes back to the pool.
  ops.reset();
  // Only now can the script send its reply. The endpoints are already gone, so whatever the ping
  // still needs must not belong to them.
  hang.release = true;
  io.restart();
  io.run();
  EXPECT_EQ(pool.IdleCount(), 1u);
}

TEST(Readyz, ShuttingDownWithAPingAndACheckInFlightFreesBoth) {
  HangingServer hang;
  mysql::Pool pool(hang.server.Config());
  metrics::Registry registry;
  DrainFlag drain;
  // A limit of one minute keeps the check waiting for the whole test, so it is still in flight
  // when the context is destroyed.
  OperatorEndpoints ops(registry, pool, drain, "", std::chrono::minutes(1));
  Get get("/readyz");
  Recorder rec;
  {
    // Scoped so that it is destroyed first. That also destroys the suspended coroutines, which
    // still refer to the endpoints, the request and the recorder outside.
    asio::io_context io;
    asio::co_spawn(io, ops.Serve(get.req, rec), asio::detached);
    // The flag is set on the server's thread, so the loop runs the context in slices of 5 ms and
    // looks at it in between.
    for (int i = 0; i < 2000 && !hang.got_ping; ++i) io.run_one_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(hang.got_ping);
  }  // the context goes with the waiting check, its timer and the ping (leaks show under ASan)
  // Still untouched: the check was dropped without writing an answer.
  EXPECT_EQ(rec.status, 0);
}

TEST(Readyz, ChecksOnOtherThreadsShareOnePingAndWakeOnTheirOwn) {
  HangingServer hang;
  // Both contexts stand above the pool and so outlive it, along with any connection opened on
  // them.
  asio::io_context io_a;
  asio::io_context io_b;
  mysql::Pool pool(hang.server.Config());
  DrainFlag drain;
  // A generous limit: this test is about who wakes whom, not about time.
  ReadinessProbe probe(pool, drain, std::chrono::minutes(1));
  // A default std::expected<void, ...> counts as success, so both start as errors; otherwise a
  // check that never ran would pass.
  std::expected<void, std::string> result_a = std::unexpected(std::string("not run"));
  std::expected<void, std::string> result_b = result_a;
  asio::co_spawn(
      io_a, [&]() -> asio::awaitable<void> { result_a = co_await probe.Check(); }, asio::detached);
  std::thread a([&] { io_a.run(); });
  // The second check starts only once the ping is on its way, so it has one to join.
  WaitFor(hang.got_ping);
  asio::co_spawn(
      io_b, [&]() -> asio::awaitable<void> { result_b = co_await probe.Check(); }, asio::detached);
  std::thread b([&] { io_b.run(); });
  // The reply is held back until both checks are waiting. Released earlier, the ping could finish
  // before the second check joined, and sharing would go untested.
  for (int i = 0; i < 2000 && probe.Waiting() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(probe.Waiting(), 2u);
  hang.release = true;
  // Each thread ends when its context has no work left, so a return from both joins shows that
  // each check was woken on its own context. After that the results can be read without a lock.
  a.join();
  b.join();
  EXPECT_TRUE(result_a) << result_a.error();
  EXPECT_TRUE(result_b) << result_b.error();
  EXPECT_EQ(hang.server.connections(), 1);
  EXPECT_EQ(probe.Waiting(), 0u);
}

TEST(Readyz, AfterTheLimitANewCheckStartsANewPing) {
  // The first connection hangs; the second answers at once.
  std::atomic<bool> release{false};
  fake::FakeServer server([&](fake::FakeConn& c, int index) {
    if (!c.Accept()) return;
    auto p = c.Read();
    if (!p) return;
    // Only the first connection is held back, so the second check can succeed only on a new one.
    if (index == 0) WaitFor(release);
    c.Send(1, fake::Ok());
    c.WaitForClose();
  });
  asio::io_context io;
  mysql::Pool pool(server.Config());
  DrainFlag drain;
  ReadinessProbe probe(pool, drain, std::chrono::milliseconds(200));
  std::expected<void, std::string> r1;
  std::expected<void, std::string> r2;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // This check uses up its 200 ms and leaves its ping hanging. The next one must not join
        // that ping, or it would time out as well.
        r1 = co_await probe.Check();
        r2 = co_await probe.Check();
        done = true;
      },
      asio::detached);
  // Stops when both checks are through, although the first ping is still open and would keep run()
  // going.
  while (!done && io.run_one()) {
  }
  ASSERT_TRUE(done);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error(), "database: no answer within 200ms");
  EXPECT_TRUE(r2) << r2.error();
  EXPECT_EQ(server.connections(), 2);
  // Lets the first ping finish inside the run below, while the context and the pool both still
  // exist.
  release = true;
  io.restart();
  io.run();
}

}  // namespace
}  // namespace shortener::operations
