// Which protocol fault an error names: the login exchange on scripted packets, and faults met
// over the wire by a connection (ping answers, idle checks, a command too large to send). The
// answer readers' faults are in result_test.cpp, the result faults over the wire in
// client_test.cpp.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mysql/auth.h"
#include "mysql/connection.h"
#include "mysql/pool.h"
#include "mysql/protocol.h"
#include "support/fake_mysql.h"
#include "support/run_sync.h"

namespace mysql {
namespace {

using F = Error::Fault;
using fake::FakeConn;
using fake::FakeServer;

using testing_support::RunSync;

// Builds the greeting by hand so that an Authenticator can be driven without a socket; only the
// method differs between callers. std::copy checks no bounds, so g.scramble must hold at least as
// many bytes as kScramble, and scramble_len has to match what was copied.
Greeting GreetingOf(std::string_view method) {
  Greeting g;
  g.capabilities = cap::kProtocol41 | cap::kSecureConn | cap::kPluginAuth;
  std::string_view s = FakeConn::kScramble;
  std::copy(s.begin(), s.end(), g.scramble.begin());
  g.scramble_len = s.size();
  g.plugin = method;
  return g;
}

TEST(AuthFaults, EachFaultOfTheLoginExchange) {
  struct Case {
    const char* name;
    std::string_view method;
    std::vector<std::string> packets;  // the last one fails
    F fault;
  };
  // A complete switch request: 0xfe, the method name, its NUL, then one byte of method data. The
  // NUL is appended as a char because a literal converted to std::string would end at it.
  const std::string native_switch = std::string("\xfe") + "mysql_native_password" + '\0' + "x";
  // Packets holding a NUL are built with an explicit length, or they would be cut short. "\xfe"
  // and "dialog" are separate literals because 'd' is a hex digit and would be read as part of the
  // escape.
  const Case cases[] = {
      {"empty packet", "mysql_native_password", {""}, F::kTruncatedPacket},
      {"truncated OK", "mysql_native_password", {std::string(1, '\0')}, F::kTruncatedPacket},
      {"OK with a count of 0xff",
       "mysql_native_password",
       {std::string("\0\xff\0\0\0\0", 6)},
       F::kCorruptValue},
      {"switch request without its NUL",
       "mysql_native_password",
       {"\xfe"
        "dialog"},
       F::kTruncatedPacket},
      {"second method switch",
       "mysql_native_password",
       {native_switch, native_switch},
       F::kUnexpectedPacket},
      {"unknown packet", "mysql_native_password", {"\x07"}, F::kUnexpectedPacket},
      {"data for a method that takes none",
       "mysql_native_password",
       {"\x01x"},
       F::kUnexpectedPacket},
      {"caching_sha2 status missing", "caching_sha2_password", {"\x01"}, F::kTruncatedPacket},
      {"caching_sha2 status with extra bytes",
       "caching_sha2_password",
       {"\x01\x03\x03"},
       F::kExtraBytes},
      {"unknown caching_sha2 status", "caching_sha2_password", {"\x01\x07"}, F::kCorruptValue},
      {"packet after the fast path",
       "caching_sha2_password",
       {"\x01\x03", "\x01\x03"},
       F::kUnexpectedPacket},
      {"no public key where it is due",
       "caching_sha2_password",
       {"\x01\x04", "\x07"},
       F::kUnexpectedPacket},
      {"public key that is no key",
       "caching_sha2_password",
       {"\x01\x04", "\x01not a key"},
       F::kBadPublicKey},
      {"sha256 key that is no key", "sha256_password", {"\x01not a key"}, F::kBadPublicKey},
  };
  for (const Case& c : cases) {
    Authenticator auth(GreetingOf(c.method), "secret");
    std::string method, note;
    std::vector<uint8_t> response, out;
    // The method must come back unchanged, otherwise the packets below would be judged under other
    // rules than the case names.
    ASSERT_TRUE(auth.Start(method, response, note)) << c.name;
    ASSERT_EQ(method, c.method) << c.name;
    Authenticator::Step step;
    // Every packet but the last has to be accepted, so that the fault is known to come from the
    // last one. In "second method switch" the first native_switch passes and the identical second
    // one fails. A case needs at least one packet, since step is set only here.
    for (size_t i = 0; i < c.packets.size(); ++i) {
      step = auth.OnPacket(AsBytes(c.packets[i]), out);
      if (i + 1 < c.packets.size()) {
        ASSERT_NE(step.kind, Authenticator::Step::Kind::kFail) << c.name << ": packet " << i;
      }
    }
    ASSERT_EQ(step.kind, Authenticator::Step::Kind::kFail) << c.name;
    // Kind and text are the same for all of these faults, so the fault value is what tells them
    // apart. It is compared by name to make a failed check readable.
    EXPECT_EQ(step.error.kind, Error::Kind::kInvalid) << c.name;
    EXPECT_EQ(step.error.text, "invalid connection") << c.name;
    EXPECT_EQ(FaultName(step.error.fault), FaultName(c.fault)) << c.name;
    EXPECT_FALSE(step.detail.empty()) << c.name;
  }
}

// An error sent by the server and a switch to a method the client refuses both end the login, but
// the packets themselves are well formed. They keep their own kinds, kServer and kOther, and the
// fault stays "None".
TEST(AuthFaults, RefusalsAndServerErrorsAreNoFaults) {
  Authenticator auth(GreetingOf("mysql_native_password"), "secret");
  std::string method, note;
  std::vector<uint8_t> response, out;
  ASSERT_TRUE(auth.Start(method, response, note));
  auto step = auth.OnPacket(AsBytes(fake::Err(1045, "Access denied")), out);
  ASSERT_EQ(step.kind, Authenticator::Step::Kind::kFail);
  EXPECT_EQ(step.error.kind, Error::Kind::kServer);
  EXPECT_EQ(FaultName(step.error.fault), "None");
  Authenticator refusing(GreetingOf("mysql_native_password"), "secret");
  ASSERT_TRUE(refusing.Start(method, response, note));
  // The name is properly ended by its NUL, so this fails for the method asked for and not as a
  // truncated packet, unlike the "dialog" case above.
  step = refusing.OnPacket(AsBytes(std::string("\xfe") + "mysql_clear_password" + '\0'), out);
  ASSERT_EQ(step.kind, Authenticator::Step::Kind::kFail);
  EXPECT_EQ(step.error.kind, Error::Kind::kOther);
  EXPECT_EQ(FaultName(step.error.fault), "None");
}

TEST(ConnectionFaults, AnswersToPing) {
  struct Case {
    const char* name;
    std::string answer;
    F fault;
  };
  // The EOF packet is whole but is no answer to a ping. The other two stop early: the OK has no
  // counts after its header, and the error packet holds one byte of its two-byte code.
  const Case cases[] = {
      {"EOF packet", fake::Eof(), F::kUnexpectedPacket},
      {"truncated OK", std::string(1, '\0'), F::kTruncatedPacket},
      {"truncated error packet", "\xff\x01", F::kTruncatedPacket},
  };
  for (const Case& c : cases) {
    // The server is declared before io and pool and so is destroyed after them. WaitForClose keeps
    // the server's end open, so the client sees the bad answer and not a lost connection.
    FakeServer server([&](FakeConn& conn, int) {
      ASSERT_TRUE(conn.Accept());
      auto p = conn.Read();
      ASSERT_TRUE(p);
      conn.Send(1, c.answer);
      conn.WaitForClose();
    });
    asio::io_context io;
    Pool pool(server.Config());
    testing::internal::CaptureStderr();
    auto r = RunSync(io, pool.Ping());
    // The capture is ended before the first ASSERT. An early return with it still active would
    // make the next CaptureStderr abort the test program.
    std::string diag = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text, "invalid connection") << c.name;
    EXPECT_EQ(FaultName(r.error().fault), FaultName(c.fault)) << c.name;
    EXPECT_NE(diag.find("[mysql] "), std::string::npos) << c.name;
    EXPECT_EQ(pool.IdleCount(), 0u) << c.name << ": a broken connection is not kept";
  }
}

TEST(ConnectionFaults, IdleChecksNameWhatTheyFound) {
  struct Case {
    const char* name;
    std::function<void(FakeConn&)> spoil;
    F fault;
  };
  const Case cases[] = {
      {"closed while idle", [](FakeConn& c) { c.Close(); }, F::kConnectionLost},
      {"stray bytes while idle", [](FakeConn& c) { c.Send(0, fake::Ok()); }, F::kUnsolicitedData},
  };
  for (const Case& c : cases) {
    std::atomic<bool> spoiled{false};
    FakeServer server([&](FakeConn& conn, int) {
      ASSERT_TRUE(conn.Accept());
      auto p = conn.Read();
      ASSERT_TRUE(p);
      // The first ping gets a good answer, so the connection is sound until spoil runs. The flag
      // is set after spoil, which lets the client wait until the damage is done.
      conn.Send(1, fake::Ok());
      c.spoil(conn);
      spoiled = true;
      conn.WaitForClose();
    });
    asio::io_context io;
    // A Connection is opened directly, without a Pool, so that the test itself chooses when the
    // connection counts as reused.
    auto opened = RunSync(io, Connection::Open(io.get_executor(), server.Config()));
    ASSERT_TRUE(opened) << c.name << ": " << opened.error().text;
    std::unique_ptr<Connection> conn = std::move(*opened);
    ASSERT_TRUE(RunSync(io, conn->Ping())) << c.name;
    // Waits at most about 5 seconds (1000 times 5 ms), so a script that stops early leads to
    // failed checks below and not to a hang.
    for (int i = 0; i < 1000 && !spoiled; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the bytes reach the client
    // The first ping ran unmarked; this one runs as the first use after an idle time. What it
    // finds must be reported as kBadConn with the "driver: bad connection" text, not as the
    // "invalid connection" of a bad answer.
    conn->MarkReused();
    testing::internal::CaptureStderr();
    auto r = RunSync(io, conn->Ping());
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, Error::Kind::kBadConn) << c.name;
    EXPECT_EQ(r.error().text, "driver: bad connection") << c.name;
    EXPECT_EQ(FaultName(r.error().fault), FaultName(c.fault)) << c.name;
  }
}

TEST(ConnectionFaults, CommandTooLargeToSend) {
  std::atomic<bool> pinged{false};
  FakeServer server([&](FakeConn& conn, int) {
    ASSERT_TRUE(conn.Accept());
    auto p = conn.Read();
    ASSERT_TRUE(p);
    pinged = p->payload == "\x0e";  // nothing of the refused command came first
    conn.Send(1, fake::Ok());
    conn.WaitForClose();
  });
  asio::io_context io;
  Pool pool(server.Config());
  // The quoted text alone has kMaxPayloadSent bytes; the nine characters around it put the
  // statement over the limit.
  std::string sql = "SELECT '" + std::string(kMaxPayloadSent, 'x') + "'";
  auto r = RunSync(io, pool.QueryRowText(sql));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::kOther);
  EXPECT_EQ(r.error().text, kPacketTooLarge);
  EXPECT_EQ(FaultName(r.error().fault), "PacketTooLarge");
  EXPECT_TRUE(RunSync(io, pool.Ping())) << "the connection stays usable";
  EXPECT_TRUE(pinged);
  // One connection in total shows that the ping used the one on which the command was refused, and
  // that no new one was opened.
  EXPECT_EQ(server.connections(), 1);
}

}  // namespace
}  // namespace mysql
