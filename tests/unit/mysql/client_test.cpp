// The client and pool against the scripted fake server: login methods, refusals, faults on the
// wire, the idle check and the retry rule, and the pool's idle limit and order.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mysql/pool.h"
#include "support/fake_mysql.h"
#include "support/run_sync.h"
#include "support/test_db.h"

namespace {

using fake::FakeConn;
using fake::FakeServer;

using testing_support::RunSync;

std::string PingText(const FakeServer& server, std::string password = "secret") {
  asio::io_context io;
  // A new pool has no connection yet, so the ping has to dial and log in first. That makes its
  // result the result of the login under test.
  mysql::Pool pool(server.Config(password));
  auto r = RunSync(io, pool.Ping());
  return r ? "ok" : r.error().text;
}

void WaitFor(const std::atomic<bool>& flag) {
  // Gives up after 1000 rounds of 5 ms, about 5 seconds, and does not report it; a caller that
  // must know checks the flag afterwards.
  for (int i = 0; i < 1000 && !flag; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Answers a ping after the login; fails the test when anything else came first.
// Starts `n` "SELECT 1" on `io` at once; the i-th answer (or error text) lands in got[i].
void SpawnQueries(asio::io_context& io, mysql::Pool& pool, std::vector<std::string>& got, int n) {
  for (int i = 0; i < n; ++i) {
    // Nothing runs until the caller runs io. The coroutines keep references to pool and got, so
    // both must live until then, and got must already have n elements because they are written by
    // index.
    asio::co_spawn(
        io,
        [&pool, &got, i]() -> asio::awaitable<void> {
          auto r = co_await pool.QueryRow("SELECT 1", {});
          got[i] = r ? *r : r.error().text;
        },
        asio::detached);
  }
}

// A failed ASSERT in here leaves just this helper, and the calling script goes on with its next
// line.
void ExpectPing(FakeConn& c) {
  auto p = c.Read();
  ASSERT_TRUE(p);
  // Each command starts the packet numbers again at 0, so the answer below is number 1.
  EXPECT_EQ(p->seq, 0);
  EXPECT_EQ(p->payload, std::string(1, '\x0e')) << "nothing may be sent between login and ping";
  c.Send(1, fake::Ok());
}

struct RsaKey {
  // Null when the key could not be made, which the test checks before using it.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_RSA_gen(2048), EVP_PKEY_free};
  std::string PublicPem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), key.get());
    char* data;
    // data points into memory that the BIO owns, so the text is copied into a string before the
    // BIO is freed.
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
  }
  std::string Decrypt(std::string_view cipher) const {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY_decrypt_init(ctx.get());
    // Has to be the padding the client encrypts with, or the decryption below fails.
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING);
    size_t n = 0;
    auto in = reinterpret_cast<const unsigned char*>(cipher.data());
    // Called without an output buffer, this yields an upper limit for the length. The second call
    // writes the plain text and sets n to its real length, to which the string is then cut. On
    // failure "!" comes back, one byte that cannot match the seven expected ones.
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &n, in, cipher.size()) <= 0) return "!";
    std::string out(n, '\0');
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, in,
                         cipher.size()) <= 0) {
      return "!";
    }
    out.resize(n);
    return out;
  }
};

// (password + NUL) XOR the scramble, as the server recovers it.
std::string Unscramble(std::string plain, std::string_view scramble) {
  // XOR undoes itself, so applying the scramble again restores the password. The scramble starts
  // over when the text is longer.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] ^= scramble[i % scramble.size()];
  return plain;
}

TEST(MysqlLogin, NativePasswordAndTheLoginPacket) {
  FakeServer server([](FakeConn& c, int) {
    auto login = c.Handshake("mysql_native_password");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->user, "pravink");
    EXPECT_EQ(login->database, "pravink");
    EXPECT_EQ(login->collation, 45);
    EXPECT_EQ(login->method, "mysql_native_password");
    EXPECT_TRUE(login->flags & 0x200) << "protocol 41";
    // These must stay clear in the client's answer even when the greeting offers them.
    for (uint32_t refused : {0x2u /*found rows*/, 0x20u /*compress*/, 0x80u /*local files*/,
                             0x800u /*ssl*/, 0x10000u /*multi statements*/}) {
      EXPECT_FALSE(login->flags & refused) << std::hex << refused;
    }
    EXPECT_TRUE(fake::VerifyNative(FakeConn::kScramble, login->auth_response, "secret"));
    // The greeting was packet 0 and the login packet 1, so the server continues with 2.
    c.Send(2, fake::Ok());
    ExpectPing(c);
  });
  EXPECT_EQ(PingText(server), "ok");
}

TEST(MysqlLogin, CachingSha2FastPath) {
  FakeServer server([](FakeConn& c, int) {
    auto login = c.Handshake("caching_sha2_password");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->method, "caching_sha2_password");
    EXPECT_TRUE(fake::VerifyCachingSha2(FakeConn::kScramble, login->auth_response, "secret"));
    // The client has nothing to send after this packet, so the OK follows directly as number 3.
    c.Send(2, "\x01\x03");  // fast authentication succeeded
    c.Send(3, fake::Ok());
    ExpectPing(c);
  });
  EXPECT_EQ(PingText(server), "ok");
}

TEST(MysqlLogin, FullRsaLoginsSendTheEncryptedPassword) {
  RsaKey rsa;
  ASSERT_TRUE(rsa.key);
  const std::string pem = rsa.PublicPem();
  for (std::string_view method : {"caching_sha2_password", "sha256_password"}) {
    // Declared before the server and so destroyed after it, as the script holds a reference to it.
    std::atomic<bool> decrypted_ok{false};
    FakeServer server([&](FakeConn& c, int) {
      auto login = c.Handshake(method);
      ASSERT_TRUE(login);
      // With caching_sha2_password the exchange runs: 2 full authentication, 3 key request, 4 key,
      // 5 encrypted password, 6 OK. With sha256_password the login packet already carries the key
      // request, so it is 2 key, 3 encrypted password, 4 OK.
      uint8_t seq = 2;
      if (method == "caching_sha2_password") {
        c.Send(seq++, "\x01\x04");  // full authentication needed
        auto req = c.Read();
        ASSERT_TRUE(req);
        EXPECT_EQ(req->payload, "\x02") << "asks for the public key";
        seq = req->seq + 1;
      } else {
        EXPECT_EQ(login->auth_response, "\x01") << "asks for the public key";
      }
      // The byte 0x01 marks the packet as further login data; the client has to strip it before it
      // reads the PEM text.
      c.Send(seq++, "\x01" + pem);
      auto enc = c.Read();
      ASSERT_TRUE(enc);
      EXPECT_EQ(enc->seq, seq);
      std::string plain = rsa.Decrypt(enc->payload);
      // The length 7 is given so that the closing NUL counts: the client must encrypt the password
      // together with it.
      decrypted_ok = Unscramble(plain, FakeConn::kScramble) == std::string("secret\0", 7);
      c.Send(enc->seq + 1, fake::Ok());
      ExpectPing(c);
    });
    EXPECT_EQ(PingText(server), "ok") << method;
    // The script sends OK whatever it decrypted, so a successful ping alone would not prove that
    // the password was right.
    EXPECT_TRUE(decrypted_ok) << method;
  }
}

TEST(MysqlLogin, FollowsAMethodSwitch) {
  const std::string fresh = "ZYXWVUTSRQPONMLKJIHG";
  FakeServer server([&](FakeConn& c, int) {
    auto login = c.Handshake("caching_sha2_password");
    ASSERT_TRUE(login);
    // The switch request is 0xfe, the method's name, a NUL, the new scramble and a final NUL.
    c.Send(2, "\xfe" + std::string("mysql_native_password") + '\0' + fresh + '\0');
    auto resp = c.Read();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->seq, 3);
    // Checked against the new scramble: a client that reused the one from the greeting, or took
    // the final NUL as part of the new one, fails here.
    EXPECT_TRUE(fake::VerifyNative(fresh, resp->payload, "secret"));
    c.Send(4, fake::Ok());
    ExpectPing(c);
  });
  EXPECT_EQ(PingText(server), "ok");
}

TEST(MysqlLogin, RefusedAndUnknownMethods) {
  struct Case {
    const char* name;
    std::string switch_request;
    std::string want;
  };
  // A method the client does not know and two that it knows but declines have different texts. A
  // lone 0xfe without a name is the old form of the request and stands for mysql_old_password.
  const Case cases[] = {
      {"unknown method", std::string("\xfe") + "dialog" + '\0' + "x",
       "this authentication plugin is not supported"},
      {"old password (bare switch)", "\xfe",
       "this user requires mysql_old_password authentication, which this client refuses"},
      {"clear password", std::string("\xfe") + "mysql_clear_password" + '\0',
       "this user requires mysql_clear_password authentication, which this client refuses"},
  };
  for (const Case& c : cases) {
    FakeServer server([&](FakeConn& conn, int) {
      ASSERT_TRUE(conn.Handshake());
      conn.Send(2, c.switch_request);
      // The client has to hang up without answering the request, so that no form of the password
      // is sent.
      EXPECT_TRUE(conn.WaitForClose()) << c.name;
    });
    EXPECT_EQ(PingText(server), c.want) << c.name;
    // A refusal is final: a second connection would mean that the pool had tried the login again.
    EXPECT_EQ(server.connections(), 1) << c.name;
  }
}

TEST(MysqlLogin, UnknownGreetingMethodFallsBackToNative) {
  FakeServer server([](FakeConn& c, int) {
    auto login = c.Handshake("auth_gssapi_client");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->method, "mysql_native_password");
    // The reply is computed from the scramble of the same greeting, although that greeting named
    // another method.
    EXPECT_TRUE(fake::VerifyNative(FakeConn::kScramble, login->auth_response, "secret"));
    c.Send(2, fake::Ok());
    ExpectPing(c);
  });
  // The fallback is not an error for the caller, so the diagnostic on stderr is the one trace of
  // it.
  testing::internal::CaptureStderr();
  EXPECT_EQ(PingText(server), "ok");
  std::string diag = testing::internal::GetCapturedStderr();
  EXPECT_NE(diag.find("could not use requested auth plugin 'auth_gssapi_client'"),
            std::string::npos)
      << diag;
}

TEST(MysqlGreeting, FailuresBeforeLogin) {
  using F = mysql::Error::Fault;
  struct Case {
    const char* name;
    std::string greeting;
    std::string want;
    // Stays kNone for a server that is understood but cannot be used; of the cases here, just the
    // cut-off greeting counts as a fault on the wire.
    F fault = F::kNone;
  };
  // Masking out 0x200 leaves every other capability set, so protocol 41 is the sole thing missing.
  // The last greeting is 6 bytes, the version byte and "10.11", and ends before the NUL that would
  // close the version text.
  const Case cases[] = {
      {"protocol 9", fake::Greeting("mysql_native_password", FakeConn::kScramble, 9),
       "unsupported protocol version 9. Version 10 or higher is required"},
      {"no protocol 41",
       fake::Greeting("mysql_native_password", FakeConn::kScramble, 10, 0xffffffff & ~0x200u),
       "MySQL server does not support required protocol 41+"},
      {"error packet", fake::Err(1040, "Too many connections", "08004"),
       "Error 1040: Too many connections"},
      {"truncated greeting",
       std::string("\x0a"
                   "10.11",
                   6),
       "invalid connection", F::kTruncatedPacket},
  };
  for (const Case& c : cases) {
    FakeServer server([&](FakeConn& conn, int) {
      conn.Send(0, c.greeting);
      conn.WaitForClose();
    });
    asio::io_context io;
    mysql::Pool pool(server.Config());
    auto r = RunSync(io, pool.Ping());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text, c.want) << c.name;
    EXPECT_EQ(mysql::FaultName(r.error().fault), mysql::FaultName(c.fault)) << c.name;
    EXPECT_EQ(server.connections(), 1) << c.name << ": not retried";
  }
}

TEST(MysqlPool, ServerClosingBeforeItsGreetingIsRetried) {
  {
    FakeServer server([](FakeConn& c, int index) {
      // Returning from the script ends the connection, so the client sees it close before a
      // greeting arrives.
      if (index == 0) return;  // closes at once
      ASSERT_TRUE(c.Accept());
      ExpectPing(c);
    });
    EXPECT_EQ(PingText(server), "ok");
    // The first connection fails and the second one answers, without the caller noticing.
    EXPECT_EQ(server.connections(), 2);
  }
  {
    // Every connection is closed at once, so the retries run out and the caller gets the error.
    FakeServer server([](FakeConn&, int) {});
    testing::internal::CaptureStderr();
    EXPECT_EQ(PingText(server), "driver: bad connection");
    // Ends the capture and drops the diagnostics, which would otherwise clutter the test's output.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(server.connections(), 3) << "two attempts, then one on a new connection";
  }
}

TEST(MysqlPool, NothingListeningGivesTheDialText) {
  // A port with no listener on it, so the dial itself is refused.
  uint16_t port = testdb::FreePort();
  asio::io_context io;
  mysql::Config cfg;
  cfg.port = port;
  mysql::Pool pool(cfg);
  auto r = RunSync(io, pool.Ping());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, mysql::Error::Kind::kConnect);
  EXPECT_EQ(r.error().text,
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
  // A dial that fails is told by its kind; the fault is for broken traffic on a connection that
  // was made.
  EXPECT_EQ(r.error().fault, mysql::Error::Fault::kNone);
}

TEST(MysqlWire, FaultsBreakTheConnectionWithoutRetry) {
  using F = mysql::Error::Fault;
  struct Case {
    const char* name;
    std::function<void(FakeConn&)> answer;  // after reading the command
    F fault;
  };
  // The client's command is packet 0, so a correct answer starts at 1. Except in the first case
  // the numbers are right, which leaves the content, the size or the early close as the thing
  // being tested.
  const Case cases[] = {
      {"wrong sequence number", [](FakeConn& c) { c.Send(5, fake::Ok()); }, F::kSequenceMismatch},
      {"truncated OK", [](FakeConn& c) { c.Send(1, std::string(1, '\0')); }, F::kTruncatedPacket},
      {"empty packet", [](FakeConn& c) { c.Send(1, ""); }, F::kTruncatedPacket},
      {"closed mid-result",
       [](FakeConn& c) {
         c.Send(1, fake::LenEnc(1));
         c.Send(2, fake::ColumnDef(0x08));
         // Closed after the column definition, where the client still waits for the EOF packet and
         // the rows.
         c.Close();
       },
       F::kConnectionLost},
      {"row shorter than its columns",
       [](FakeConn& c) {
         c.Send(1, fake::LenEnc(2));
         c.Send(2, fake::ColumnDef(0x08));
         c.Send(3, fake::ColumnDef(0x08));
         c.Send(4, fake::Eof());
         // One value where two columns were announced.
         c.Send(5, fake::TextRow({"1"}));
       },
       F::kTruncatedPacket},
      {"row instead of the EOF after the columns",
       [](FakeConn& c) {
         c.Send(1, fake::LenEnc(1));
         c.Send(2, fake::ColumnDef(0x08));
         // Comes in the place of the EOF that must separate the columns from the rows.
         c.Send(3, fake::TextRow({"1"}));
       },
       F::kUnexpectedPacket},
      {"result set of 5000 columns", [](FakeConn& c) { c.Send(1, fake::LenEnc(5000)); },
       F::kBadColumnCount},
      {"row with bytes after its last value",
       [](FakeConn& c) {
         c.Send(1, fake::LenEnc(1));
         c.Send(2, fake::ColumnDef(0x08));
         c.Send(3, fake::Eof());
         c.Send(4, fake::TextRow({"1"}) + "x");
       },
       F::kExtraBytes},
      {"oversized packet",
       [](FakeConn& c) {
         // Continuation packets of the largest size, well past what the client accepts.
         std::string chunk(0xffffff, 'x');
         // A payload of 0xffffff bytes says that the packet goes on in the next one. Six of them
         // add up to 100663290 bytes of a single packet that has still not ended.
         for (uint8_t seq = 1; seq <= 6; ++seq) c.Send(seq, chunk);
       },
       F::kPacketTooLarge},
  };
  for (const Case& c : cases) {
    FakeServer server([&](FakeConn& conn, int) {
      ASSERT_TRUE(conn.Accept());
      // The command is read first, so that the fault falls into its answer and not into the login.
      auto q = conn.Read();
      ASSERT_TRUE(q);
      c.answer(conn);
      conn.WaitForClose();
    });
    asio::io_context io;
    mysql::Pool pool(server.Config());
    testing::internal::CaptureStderr();
    auto r = RunSync(io, pool.QueryRowText("SELECT 1"));
    std::string diag = testing::internal::GetCapturedStderr();
    // The caller sees the same text for each of these faults; what tells them apart is the fault
    // code checked next.
    EXPECT_EQ(r ? *r : r.error().text, "invalid connection") << c.name;
    if (!r) {
      EXPECT_EQ(mysql::FaultName(r.error().fault), mysql::FaultName(c.fault)) << c.name;
    }
    EXPECT_NE(diag.find("[mysql] "), std::string::npos) << c.name;
    // After a fault the client no longer knows where the next packet starts, so the connection
    // cannot be used again.
    EXPECT_EQ(pool.IdleCount(), 0u) << c.name << ": a broken connection is not kept";
    EXPECT_EQ(server.connections(), 1) << c.name << ": not retried";
  }
}

// A server whose greeting says MariaDB 10.2 or later gets a statement text it has prepared on
// this connection before as one write: prepare, execute and close, the last two naming "the
// statement prepared last". The first time, and always for other servers, the prepare's answer
// comes first (it gives the parameter count that the execute must match). With the pipeline
// off (a proxy that claims such a version), every server gets the prepare first.
TEST(MysqlWire, MariaDbGetsAKnownStatementInOneWrite) {
  struct Case {
    std::string version;
    bool pipeline;
    bool one_write;
  };
  const Case cases[] = {
      {"5.5.5-10.11.6-MariaDB-0+deb12u1", true, true},
      {"11.4.2-MariaDB", true, true},
      {"5.5.5-10.1.48-MariaDB", true, false},
      {"8.0.36", true, false},
      {"5.5.5-10.11.6-MariaDB-0+deb12u1", false, false},
  };
  for (const Case& k : cases) {
    std::atomic<bool> second_in_one_write{false};
    FakeServer server([&](FakeConn& c, int) {
      c.Send(0, fake::Greeting("mysql_native_password", FakeConn::kScramble, 10,
                               0xffffffff & ~0x800u, k.version));
      ASSERT_TRUE(c.Read());
      c.Send(2, fake::Ok());
      // The first run teaches the client the parameter count of this text. That is what allows the
      // second run to be sent without waiting.
      ASSERT_TRUE(c.ServeStatement("first"));
      auto prep = c.Read();
      ASSERT_TRUE(prep);
      ASSERT_EQ(prep->payload.substr(0, 1), "\x16");
      // The script reads both packets before it has sent anything. A client that waited for the
      // prepare's answer would get stuck here.
      if (k.one_write) {
        // Both follow before any answer, and name the statement prepared last.
        auto exec = c.Read();
        auto close = c.Read();
        ASSERT_TRUE(exec && close);
        // 0x17 is the execute command and 0x19 the close. The four 0xff bytes take the place of
        // the statement number, which the client cannot know yet.
        EXPECT_EQ(exec->payload.substr(0, 5), std::string("\x17\xff\xff\xff\xff", 5));
        EXPECT_EQ(close->payload, std::string("\x19\xff\xff\xff\xff", 5));
        second_in_one_write = true;
      }
      // Statement number 9 with one parameter and one column, hence two definitions, each followed
      // by an EOF.
      c.Send(1, fake::PrepareOk(9, 1, 1));
      c.Send(2, fake::ColumnDef(0xfd));
      c.Send(3, fake::Eof());
      c.Send(4, fake::ColumnDef(0xfd));
      c.Send(5, fake::Eof());
      if (!k.one_write) {
        auto exec = c.Read();
        ASSERT_TRUE(exec);
        // With the answer in hand the client uses the real number, 9, written as four bytes with
        // the lowest first.
        EXPECT_EQ(exec->payload.substr(0, 5), std::string("\x17\x09\x00\x00\x00", 5));
      }
      // The numbering restarts at 1 because this answers the execute, a command of its own.
      c.Send(1, fake::LenEnc(1));
      c.Send(2, fake::ColumnDef(0xfd));
      c.Send(3, fake::Eof());
      c.Send(4, fake::BinaryRow({fake::LenEncString("second")}));
      c.Send(5, fake::Eof());
      if (!k.one_write) {
        ASSERT_TRUE(c.Read());  // the close, with the execute
      }
      ExpectPing(c);
    });
    asio::io_context io;
    mysql::Config cfg = server.Config();
    cfg.pipeline = k.pipeline;
    mysql::Pool pool(cfg);
    // The text must be the same in both calls, since the client remembers parameter counts by
    // statement text.
    EXPECT_EQ(RunSync(io, pool.QueryRow("SELECT ?", {"x"})).value_or("!"), "first") << k.version;
    EXPECT_EQ(RunSync(io, pool.QueryRow("SELECT ?", {"x"})).value_or("!"), "second") << k.version;
    EXPECT_EQ(second_in_one_write.load(), k.one_write) << k.version;
    // A ping that still works shows that client and server agree on where the answers ended, with
    // no packet left over.
    EXPECT_TRUE(RunSync(io, pool.Ping())) << k.version;
    EXPECT_EQ(server.connections(), 1) << k.version;
  }
}

TEST(MysqlWire, LocalFileRequestIsRefused) {
  std::atomic<bool> got_empty{false};
  FakeServer server([&](FakeConn& c, int) {
    ASSERT_TRUE(c.Accept());
    auto q = c.Read();
    ASSERT_TRUE(q);
    // An answer starting with 0xfb asks the client to send the named file.
    c.Send(1, "\xfb/etc/passwd");
    auto reply = c.Read();
    ASSERT_TRUE(reply);
    // The protocol expects an answer even to a request that is declined: an empty packet, number
    // 2, ends the transfer with nothing sent.
    got_empty = reply->seq == 2 && reply->payload.empty();
    c.Send(3, fake::Err(1148, "The used command is not allowed"));
    ExpectPing(c);  // the connection stays usable
  });
  asio::io_context io;
  mysql::Pool pool(server.Config());
  auto r = RunSync(io, pool.QueryRowText("LOAD DATA LOCAL INFILE '/etc/passwd' INTO TABLE t"));
  ASSERT_FALSE(r);
  // The server's own message does not contain this word, so the text must come from the client's
  // refusal.
  EXPECT_NE(r.error().text.find("refused"), std::string::npos) << r.error().text;
  EXPECT_TRUE(got_empty);
  EXPECT_TRUE(RunSync(io, pool.Ping()));
  EXPECT_EQ(server.connections(), 1);
}

TEST(MysqlPool, IdleCheckReplacesABadIdleConnection) {
  struct Case {
    const char* name;
    bool close;  // else: stray bytes
    std::string diagnostic;
  };
  const Case cases[] = {
      {"closed while idle", true, "closing bad idle connection: EOF"},
      {"stray bytes while idle", false, "closing bad idle connection: unexpected read from socket"},
  };
  for (const Case& c : cases) {
    std::atomic<bool> spoiled{false};
    FakeServer server([&](FakeConn& conn, int index) {
      ASSERT_TRUE(conn.Accept());
      // The answer carries the connection's index, so "v0" or "v1" tells the test which connection
      // ran the statement.
      ASSERT_TRUE(conn.ServeStatement("v" + std::to_string(index)));
      if (index == 0) {
        if (c.close) {
          conn.Close();
        } else {
          // A valid packet, but one that nobody asked for. Taken as the answer to the next
          // command, it would shift every later answer by one.
          conn.Send(0, fake::Ok());
        }
        spoiled = true;
        // Keeps the script from returning, so that in the second case the connection stays open
        // with the stray bytes in it.
        conn.WaitForClose();
      }
    });
    asio::io_context io;
    mysql::Pool pool(server.Config());
    EXPECT_EQ(RunSync(io, pool.QueryRow("SELECT ?", {"x"})).value_or("!"), "v0");
    // The next query must not start before the connection is spoiled, or the idle check would find
    // nothing wrong.
    WaitFor(spoiled);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // bytes reach the client
    testing::internal::CaptureStderr();
    auto r = RunSync(io, pool.QueryRow("SELECT ?", {"x"}));
    std::string diag = testing::internal::GetCapturedStderr();
    // The statement ran on the new connection and the caller got a plain result; the bad
    // connection shows up in the diagnostic alone.
    EXPECT_EQ(r ? *r : "!" + r.error().text, "v1") << c.name;
    EXPECT_NE(diag.find(c.diagnostic), std::string::npos) << c.name << ": " << diag;
    EXPECT_EQ(server.connections(), 2) << c.name;
  }
}

TEST(MysqlPool, KeepsTwoIdleConnectionsAndTakesTheLastHandedBack) {
  std::atomic<int> answered{0};
  std::atomic<bool> quit_on_third{false};
  std::atomic<int> quits{0};
  // The pool needs the server's configuration and is therefore built after it, so the script
  // reaches it through this pointer. It is set before io runs, and hence before the first
  // connection is made.
  std::atomic<mysql::Pool*> pool_seen{nullptr};
  FakeServer server([&](FakeConn& c, int index) {
    ASSERT_TRUE(c.Accept());
    auto prep = c.Read();
    ASSERT_TRUE(prep);
    // Hold every answer until all three are connected, then answer in connection order.
    while (server.connections() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    while (answered.load() != index) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // No parameters and no columns, so no definitions follow and the client can execute at once.
    c.Send(1, fake::PrepareOk(1, 0, 0));
    auto exec = c.Read();
    ASSERT_TRUE(exec);
    c.Send(1, fake::LenEnc(1));
    c.Send(2, fake::ColumnDef(0xfd));
    c.Send(3, fake::Eof());
    c.Send(4, fake::BinaryRow({fake::LenEncString("c" + std::to_string(index))}));
    c.Send(5, fake::Eof());
    auto close = c.Read();
    ASSERT_TRUE(close);
    // The close travels with the execute, so it says nothing about the hand-back: wait until
    // the client has handed this connection back before answering the next one.
    if (index < 2) {
      // Connection 0 waits for one idle connection and connection 1 for two. The third is not
      // waited for, since the pool keeps two and the count would not reach 3. The loop ends after
      // 2000 rounds, so a failure does not hang the test.
      for (int i = 0; i < 2000 && pool_seen.load()->IdleCount() != size_t(index) + 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Lets the script of the next index go on, which fixes the order in which connections are
    // handed back.
    answered++;
    // Later commands on this connection: statements answered with its index, or QUIT.
    while (auto p = c.Read()) {
      if (p->payload == "\x01") {
        quits++;
        if (index == 2) quit_on_third = true;
        break;
      }
      c.Send(1, fake::PrepareOk(1, 0, 0));
      // The execute. The close that belongs to it is read after the answer, so that the loop
      // starts again on a fresh command.
      c.Read();
      c.Send(1, fake::LenEnc(1));
      c.Send(2, fake::ColumnDef(0xfd));
      c.Send(3, fake::Eof());
      c.Send(4, fake::BinaryRow({fake::LenEncString("c" + std::to_string(index))}));
      c.Send(5, fake::Eof());
      c.Read();
    }
  });
  asio::io_context io;
  mysql::Pool pool(server.Config());
  pool_seen = &pool;
  // Sized in advance, because the coroutines store their answers by index.
  std::vector<std::string> got(3);
  SpawnQueries(io, pool, got, 3);
  io.run();
  EXPECT_EQ(pool.IdleCount(), 2u);
  // The QUIT reaches the server's script some time after io.run() has returned, so the test waits
  // for it instead of checking at once.
  WaitFor(quit_on_third);
  EXPECT_TRUE(quit_on_third) << "the third connection handed back is closed";
  // c1 was handed back after c0, so it is taken first; taken twice in a row, it stays first.
  EXPECT_EQ(RunSync(io, pool.QueryRow("SELECT 1", {})).value_or("!"), "c1");
  EXPECT_EQ(RunSync(io, pool.QueryRow("SELECT 1", {})).value_or("!"), "c1");
  // Still three: both later queries used an idle connection and did not dial.
  EXPECT_EQ(server.connections(), 3);
  pool.Close();
  EXPECT_EQ(pool.IdleCount(), 0u);
  for (int i = 0; i < 1000 && quits < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // One QUIT came from the third connection when it was handed back, and two from the idle ones on
  // Close.
  EXPECT_EQ(quits.load(), 3) << "closing the pool quits the idle connections";
}

// Three statements finish in the same turn of the event loop while a fourth, starting just
// before them in that turn, finds no idle connection. With the hand-off the fourth takes the
// first one handed back instead of opening a new one, and the other two are kept idle: three
// connections, one closed in the end. Without it (the default) the fourth opens a fourth
// connection at once, and two are closed: one of the three handed back, and the fourth's.
TEST(MysqlPool, AnOperationFindingNoIdleTakesOneHandedBackInTheSameTurnWithTheHandOff) {
  struct Case {
    bool hand_off;
    int connections;
    int quits;
    std::string fourth_got;  // the start of the fourth's answer
  };
  // Two connections stay idle in both cases, so the rest are closed: 3 - 2 = 1 with the hand-off
  // and 4 - 2 = 2 without. "again c" is what a connection says from its second statement on; "c3"
  // is the first answer of a fourth connection.
  const Case cases[] = {{true, 3, 1, "again c"}, {false, 4, 2, "c3"}};
  for (const Case& k : cases) {
    std::atomic<int> executes_read{0};
    std::atomic<bool> answer{false};
    std::atomic<int> answers_sent{0};
    std::atomic<int> quits{0};
    FakeServer server([&](FakeConn& c, int index) {
      ASSERT_TRUE(c.Accept());
      ASSERT_TRUE(c.Read());  // prepare
      c.Send(1, fake::PrepareOk(1, 1, 0));
      c.Send(2, fake::ColumnDef(0xfd));
      c.Send(3, fake::Eof());
      ASSERT_TRUE(c.Read());  // execute (and the close with it)
      // Counts the connections whose client is now waiting for a result. The three answers are
      // held back until all of them have got this far.
      executes_read++;
      while (!answer) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      c.Send(1, fake::LenEnc(1));
      c.Send(2, fake::ColumnDef(0xfd));
      c.Send(3, fake::Eof());
      c.Send(4, fake::BinaryRow({fake::LenEncString("c" + std::to_string(index))}));
      c.Send(5, fake::Eof());
      answers_sent++;
      ASSERT_TRUE(c.Read());  // the close
      // Serves whatever comes later on this connection. It returns when the connection ends, so
      // the line after it counts closed connections.
      c.ServeStatements([&](std::string_view) {
        return FakeConn::Reply{FakeConn::Reply::Kind::kRow, "again c" + std::to_string(index)};
      });
      quits++;
    });
    asio::io_context io;
    mysql::PoolLimits limits;
    limits.hand_off = k.hand_off;
    mysql::Pool pool(server.Config(), limits);
    std::vector<std::string> got(4);
    SpawnQueries(io, pool, got, 3);
    // The fourth starts when a byte arrives on a socket of its own, which is written before the
    // three answers are sent, while this thread is held: one turn of the loop then sees the byte
    // first and the three answers after it.
    asio::local::stream_protocol::socket trigger_in(io), trigger_out(io);
    // Both ends are in this process, so the test decides when the fourth operation's byte becomes
    // readable.
    asio::local::connect_pair(trigger_in, trigger_out);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          char byte;
          // Parks the fourth operation on its own socket; it does not touch the pool until the
          // byte arrives.
          co_await asio::async_read(trigger_in, asio::buffer(&byte, 1), asio::use_awaitable);
          auto r = co_await pool.QueryRow("SELECT 1", {});
          got[3] = r ? *r : r.error().text;
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // Waiting on a timer gives the loop back between checks, which the three queries need in
          // order to connect and send their executes.
          asio::steady_timer t(io);
          while (executes_read < 3) {
            t.expires_after(std::chrono::milliseconds(1));
            co_await t.async_wait(asio::use_awaitable);
          }
          // Written before answer is set, so the byte is ready ahead of the three results.
          EXPECT_EQ(::write(trigger_out.native_handle(), "x", 1), 1);
          answer = true;
          // Unlike the timer above, these sleeps block the thread that runs the loop, and that is
          // the point: nothing is handled until the byte and all three answers are waiting. With
          // co_await here, the loop would pick them up in separate turns.
          for (int i = 0; i < 5000 && answers_sent < 3; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the bytes arrive
        },
        asio::detached);
    io.run();
    // Which query got which connection is not fixed, so just the first letter is compared.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i].substr(0, 1), "c") << got[i];
    EXPECT_EQ(got[3].substr(0, k.fourth_got.size()), k.fourth_got) << k.hand_off << ": " << got[3];
    EXPECT_EQ(server.connections(), k.connections) << k.hand_off;
    EXPECT_EQ(pool.IdleCount(), 2u) << k.hand_off;
    // Whatever is beyond the two idle places has been closed by the end.
    for (int i = 0; i < 1000 && quits < k.quits; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A little more time, so that a connection closed in excess would be counted too and not
    // merely missed.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(quits.load(), k.quits) << k.hand_off;
    // Comes after the count, because closing the pool ends the two idle connections and would
    // raise it.
    pool.Close();
  }
}

}  // namespace
