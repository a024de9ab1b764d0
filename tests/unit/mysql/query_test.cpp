// Reads of every row and column, and affected-row counts: the result reader on scripted packets,
// then Pool::Query and Pool::ExecCount against the scripted server (the row bound must leave the
// connection in step with the server).
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "mysql/pool.h"
#include "mysql/result.h"
#include "support/fake_mysql.h"
#include "support/run_sync.h"

namespace mysql {
namespace {

using fake::ColumnDef;
using fake::Eof;
using fake::FakeConn;
using fake::FakeServer;
using fake::Le;
using fake::LenEnc;
using fake::LenEncString;

using Table = std::vector<std::vector<std::optional<std::string>>>;

// Copies the rows into plain vectors so that a whole result can be compared at once. A result
// without rows gives an empty table whatever its columns, so the column count needs its own check.
Table ToTable(const Rows& rows) {
  Table t(rows.size());
  for (size_t r = 0; r < rows.size(); ++r) {
    for (size_t c = 0; c < rows.columns(); ++c) t[r].push_back(rows.at(r, c));
  }
  return t;
}

// An OK packet with an affected-rows count.
std::string OkAffecting(uint64_t affected, uint16_t status = 0x0002) {
  // Header byte, affected rows, last insert id, status, warnings. The count is length-encoded and
  // grows with its value: 300 takes a marker and two bytes, 70000 a marker and three.
  return std::string(1, '\0') + LenEnc(affected) + LenEnc(0) + Le(status, 2) + Le(0, 2);
}

// Binary DATETIME of 2024-01-02 03:04:05.
std::string BinaryDateTime() { return "\x07" + Le(2024, 2) + "\x01\x02\x03\x04\x05"; }

TEST(ResultReaderRows, KeepsEveryRowAndColumn) {
  struct Case {
    const char* name;
    ResultReader::Format format;
    std::vector<std::string> packets;
    size_t columns;
    Table want;
  };
  const std::string int_col = ColumnDef(0x08);
  // Same type as int_col, apart from the flag. Eight bytes of 0xff must read as
  // 18446744073709551615 here, where a signed column would give -1.
  const std::string uint_col = ColumnDef(0x08, kUnsignedFlag);
  const std::string str_col = ColumnDef(0xfd);
  const std::string dt_col = ColumnDef(0x0c);
  // The wanted cells fix the output form: NULL stays distinct from "", and a DATETIME becomes
  // "2024-01-02T03:04:05Z", with trailing zeros of the fraction dropped (".500000" gives ".5"). In
  // the last case Eof(0x0008) announces another result set, which must be read through but adds
  // neither rows nor columns.
  const Case cases[] = {
      {"text rows with NULLs",
       ResultReader::Format::kText,
       {LenEnc(3), int_col, str_col, dt_col, Eof(),
        fake::TextRow({"1", "a", "2024-01-02 03:04:05"}),
        fake::TextRow({"-2", std::nullopt, "2024-01-02 03:04:05.500000"}),
        fake::TextRow({std::nullopt, "", std::nullopt}), Eof()},
       3,
       {{"1", "a", "2024-01-02T03:04:05Z"},
        {"-2", std::nullopt, "2024-01-02T03:04:05.5Z"},
        {std::nullopt, "", std::nullopt}}},
      {"binary rows with NULLs",
       ResultReader::Format::kBinary,
       {LenEnc(4), int_col, uint_col, str_col, dt_col, Eof(),
        fake::BinaryRow(
            {Le(static_cast<uint64_t>(-7), 8), Le(~0ull, 8), LenEncString("xy"), BinaryDateTime()}),
        fake::BinaryRow({Le(3, 8), std::nullopt, LenEncString("z"), std::nullopt}), Eof()},
       4,
       {{"-7", "18446744073709551615", "xy", "2024-01-02T03:04:05Z"},
        {"3", std::nullopt, "z", std::nullopt}}},
      {"no row", ResultReader::Format::kText, {LenEnc(2), int_col, str_col, Eof(), Eof()}, 2, {}},
      {"OK without a result set", ResultReader::Format::kBinary, {fake::Ok()}, 0, {}},
      {"only the first result set is kept",
       ResultReader::Format::kText,
       {LenEnc(1), int_col, Eof(), fake::TextRow({"5"}), fake::TextRow({"6"}), Eof(0x0008),
        LenEnc(2), int_col, int_col, Eof(), fake::TextRow({"7", "8"}), Eof(0x0002)},
       1,
       {{"5"}, {"6"}}},
  };
  for (const Case& c : cases) {
    ResultReader r;
    r.Start(c.format, ResultReader::Keep::kAllRows, 10);
    size_t fed = 0;
    ResultReader::Step last = ResultReader::Step::kNeedPacket;
    // Stops at the first step that asks for no more, and fed then shows whether that came too
    // early. In the last case, ending at the first set's closing EOF would give 6 of 12 packets.
    for (const std::string& p : c.packets) {
      last = r.OnPacket(AsBytes(p));
      ++fed;
      if (last != ResultReader::Step::kNeedPacket) break;
    }
    ASSERT_EQ(last, ResultReader::Step::kDone) << c.name;
    EXPECT_EQ(fed, c.packets.size()) << c.name;
    auto rows = r.TakeRows();
    ASSERT_TRUE(rows) << c.name << ": " << rows.error().text;
    EXPECT_EQ(rows->columns(), c.columns) << c.name;
    EXPECT_EQ(ToTable(*rows), c.want) << c.name;
  }
}

TEST(ResultReaderRows, RowBoundReadsToTheEndAndFails) {
  const std::string col = ColumnDef(0x08);
  const std::vector<std::string> packets = {
      LenEnc(1), col, Eof(), fake::TextRow({"1"}), fake::TextRow({"2"}), fake::TextRow({"3"}),
      Eof()};
  struct Case {
    size_t max_rows;
    std::string want;  // rows joined by ",", or the error text after "!"
  };
  // The bound is inclusive, so 3 rows pass with a bound of 3. The number in brackets is the full
  // row count, which means rows past the bound are still counted. Zero allows no rows at all; it
  // does not mean unlimited.
  const Case cases[] = {
      {3, "1,2,3"},
      {2, "!sql: result set has more than 2 rows (3)"},
      {0, "!sql: result set has more than 0 rows (3)"},
  };
  for (const Case& c : cases) {
    ResultReader r;
    r.Start(ResultReader::Format::kText, ResultReader::Keep::kAllRows, c.max_rows);
    // Passing the bound must not end the read early. With a bound of 0 the first row is already
    // too many, yet the reader has to ask for packets until the closing EOF, or the rest would be
    // left on the connection.
    for (size_t i = 0; i + 1 < packets.size(); ++i) {
      ASSERT_EQ(r.OnPacket(AsBytes(packets[i])), ResultReader::Step::kNeedPacket)
          << c.max_rows << ": packet " << i;
    }
    ASSERT_EQ(r.OnPacket(AsBytes(packets.back())), ResultReader::Step::kDone) << c.max_rows;
    auto rows = r.TakeRows();
    std::string got;
    if (rows) {
      for (size_t i = 0; i < rows->size(); ++i) got += (i ? "," : "") + rows->at(i, 0).value();
    } else {
      EXPECT_EQ(rows.error().kind, Error::Kind::kOther);
      got = "!" + rows.error().text;
    }
    EXPECT_EQ(got, c.want) << c.max_rows;
  }
}

TEST(ResultReaderRows, FailuresAndAffectedRows) {
  const std::string col = ColumnDef(0x08);
  ResultReader r;
  r.Start(ResultReader::Format::kText, ResultReader::Keep::kAllRows, 10);
  for (const std::string& p : {LenEnc(1), col, Eof(), fake::TextRow({"1"})})
    ASSERT_EQ(r.OnPacket(AsBytes(p)), ResultReader::Step::kNeedPacket);
  // An error packet in the middle of the rows also ends with kDone; the failure shows only in
  // TakeRows, which gives the error and not the row already read.
  ASSERT_EQ(r.OnPacket(AsBytes(fake::Err(1317, "interrupted"))), ResultReader::Step::kDone);
  auto rows = r.TakeRows();
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().text, "Error 1317: interrupted");

  // The first OK packet's count, whichever mode; a result set counts nothing.
  for (auto keep : {ResultReader::Keep::kFirstValue, ResultReader::Keep::kAllRows}) {
    // The same reader is started again after a failure and after a count, so Start has to clear
    // both. Without that, the 300 would still be there in the result-set check below.
    r.Start(ResultReader::Format::kBinary, keep, 10);
    // Status 0x000a contains the 0x0008 bit, so another result follows and the reader asks for
    // more. The second OK ends the answer, and its 9 must neither replace the 300 nor be added to
    // it.
    ASSERT_EQ(r.OnPacket(AsBytes(OkAffecting(300, 0x000a))), ResultReader::Step::kNeedPacket);
    ASSERT_EQ(r.OnPacket(AsBytes(OkAffecting(9))), ResultReader::Step::kDone);
    EXPECT_EQ(r.AffectedRows(), 300u);
    r.Start(ResultReader::Format::kBinary, keep, 10);
    for (const std::string& p : {LenEnc(1), col, Eof(), Eof()}) r.OnPacket(AsBytes(p));
    EXPECT_EQ(r.AffectedRows(), 0u);
  }
}

TEST(Rows, IndexOutOfRangeThrows) {
  // The cells are given row by row: four cells in two columns make two rows, and (1, 0) is the
  // third cell, "c".
  Rows rows(2, {std::string("a"), std::nullopt, std::string("c"), std::string("d")});
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows.at(1, 0), "c");
  EXPECT_FALSE(rows.at(0, 1));
  // Row and column are checked separately. Taken as a flat index, (0, 2) would still lie inside
  // the four cells and return "c".
  EXPECT_THROW(rows.at(0, 2), std::out_of_range);
  EXPECT_THROW(rows.at(2, 0), std::out_of_range);
  EXPECT_EQ(Rows().size(), 0u);
}

using testing_support::RunSync;

// Answers one prepared statement with a result set of `types` columns and `rows` (binary rows),
// or with `ok` when there are no columns. False when the client did not send what it should.
bool ServeResult(FakeConn& c, const std::vector<uint8_t>& types,
                 const std::vector<std::string>& rows, const std::string& ok = fake::Ok()) {
  // Plays one statement in the fixed order prepare, execute, close. It returns at the first
  // command that is not the expected one, so later scripted steps do not answer the wrong request.
  auto prep = c.Read();
  if (!prep || prep->payload.empty() || prep->payload[0] != 0x16) return false;
  uint8_t seq = 1;
  // Statement id 7 is the one the close at the end has to carry. Column definitions and their EOF
  // follow only if there are columns.
  c.Send(seq++, fake::PrepareOk(7, static_cast<uint16_t>(types.size()), 0));
  if (!types.empty()) {
    for (uint8_t t : types) c.Send(seq++, ColumnDef(t));
    c.Send(seq++, Eof());
  }
  auto exec = c.Read();
  if (!exec || exec->payload.empty() || exec->payload[0] != 0x17) return false;
  // Packet numbers start afresh with each command: the client's packet is 0, so the answer begins
  // at 1.
  seq = 1;
  if (types.empty()) {
    c.Send(seq++, ok);
  } else {
    c.Send(seq++, LenEnc(types.size()));
    for (uint8_t t : types) c.Send(seq++, ColumnDef(t));
    c.Send(seq++, Eof());
    for (const std::string& row : rows) c.Send(seq++, row);
    c.Send(seq++, Eof());
  }
  // A close gets no answer, but it must be read here, or the next step of the script would take it
  // for its own command. The payload is the command byte and the id in four little-endian bytes,
  // compared by explicit length because of the NULs.
  auto close = c.Read();
  return close && close->payload == std::string("\x19\x07\0\0\0", 5);
}

// Anything but a ping is left unanswered and pinged stays false, so leftovers of an earlier
// command show up as a failure.
void AnswerPing(FakeConn& c, std::atomic<bool>& pinged) {
  auto p = c.Read();
  if (!p || p->payload != "\x0e") return;
  pinged = true;  // before the answer, which the client may see at once
  c.Send(1, fake::Ok());
}

TEST(PoolQuery, ReadsEveryRowOverTheWire) {
  std::atomic<bool> served{false}, pinged{false};
  FakeServer server([&](FakeConn& c, int) {
    ASSERT_TRUE(c.Accept());
    // The third row's DATETIME is a lone zero length byte, the binary form of the zero date. It is
    // not NULL, and is expected as "0001-01-01T00:00:00Z".
    served = ServeResult(c, {0x08, 0xfd, 0x0c},
                         {fake::BinaryRow({Le(1, 8), LenEncString("a"), BinaryDateTime()}),
                          fake::BinaryRow({Le(2, 8), std::nullopt, std::nullopt}),
                          fake::BinaryRow({Le(3, 8), LenEncString("c"), std::string(1, '\0')})});
    AnswerPing(c, pinged);
  });
  asio::io_context io;
  Pool pool(server.Config());
  auto rows = RunSync(io, pool.Query("SELECT id, name, at FROM t LIMIT 3", {}));
  ASSERT_TRUE(rows) << rows.error().text;
  EXPECT_EQ(rows->columns(), 3u);
  EXPECT_EQ(ToTable(*rows), (Table{{"1", "a", "2024-01-02T03:04:05Z"},
                                   {"2", std::nullopt, std::nullopt},
                                   {"3", "c", "0001-01-01T00:00:00Z"}}));
  EXPECT_TRUE(RunSync(io, pool.Ping()));  // answered only after the server saw the close
  EXPECT_TRUE(served) << "prepare, execute, then the statement closed";
  EXPECT_TRUE(pinged);
  EXPECT_EQ(server.connections(), 1);
}

TEST(PoolQuery, RowBoundFailsAndKeepsTheConnection) {
  std::atomic<bool> served{false}, pinged{false};
  FakeServer server([&](FakeConn& c, int) {
    ASSERT_TRUE(c.Accept());
    std::vector<std::string> rows;
    for (int i = 0; i < 5; ++i) rows.push_back(fake::BinaryRow({Le(i, 8)}));
    served = ServeResult(c, {0x08}, rows);
    AnswerPing(c, pinged);
  });
  asio::io_context io;
  Pool pool(server.Config());
  // The server sends five rows against a bound of 2. The "(5)" in the error shows that all of them
  // were read, which is what lets the connection go back to the pool.
  auto rows = RunSync(io, pool.Query("SELECT id FROM t", {}, 2));
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().kind, Error::Kind::kOther);
  EXPECT_EQ(rows.error().text, "sql: result set has more than 2 rows (5)");
  EXPECT_EQ(pool.IdleCount(), 1u) << "the connection is kept";
  EXPECT_TRUE(RunSync(io, pool.Ping()));  // answered only after the server saw the close
  EXPECT_TRUE(served) << "the answer was read to its end and the statement closed";
  EXPECT_TRUE(pinged);
  EXPECT_EQ(server.connections(), 1);
}

TEST(PoolExecCount, GivesTheAffectedRows) {
  std::atomic<int> served{0};
  std::atomic<bool> pinged{false};
  FakeServer server([&](FakeConn& c, int) {
    ASSERT_TRUE(c.Accept());
    // The three statements are served in the order the client sends them, on one connection. A
    // step that fails leaves served below 3.
    if (ServeResult(c, {}, {}, OkAffecting(0))) ++served;
    if (ServeResult(c, {}, {}, OkAffecting(70000))) ++served;
    if (ServeResult(c, {}, {}, OkAffecting(4))) ++served;
    AnswerPing(c, pinged);
  });
  asio::io_context io;
  Pool pool(server.Config());
  // 99 stands in for an error, so that a failed call is not mistaken for a true count of 0.
  EXPECT_EQ(RunSync(io, pool.ExecCount("UPDATE t SET a = 1 WHERE 0", {})).value_or(99), 0u);
  EXPECT_EQ(RunSync(io, pool.ExecCount("UPDATE t SET a = 1", {})).value_or(99), 70000u);
  EXPECT_TRUE(RunSync(io, pool.Exec("DELETE FROM t", {})));  // Exec as before, same connection
  EXPECT_TRUE(RunSync(io, pool.Ping()));
  EXPECT_EQ(served.load(), 3);
  EXPECT_EQ(server.connections(), 1);
}

}  // namespace
}  // namespace mysql
