// The answer readers fed scripted packets: values, the failures of a single-row read, faults.
#include "mysql/result.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_mysql.h"

namespace mysql {
namespace {

using fake::ColumnDef;
using fake::Eof;
using fake::LenEnc;
using fake::LenEncString;

// Feeds scripted MySQL packets to the two answer readers one at a time and checks the step that
// each call returns. Start begins an answer, then OnPacket takes the packets in wire order until
// it reports the end or a fault. An error sent by the server ends as kDone with the failure kept
// for the caller, while a packet that breaks the protocol ends as kFault with a kind. The tables
// put the deciding packet last, so comparing the number fed with the number scripted shows that
// the reader stopped exactly there.
struct Fed {
  ResultReader::Step last;
  size_t fed;
};

// Stops at kDone or kFault, and fed includes the packet that caused it. A reader that ends too
// early therefore leaves fed below packets.size(), and one that wants more returns kNeedPacket as
// last. An empty list gives kNeedPacket and 0.
Fed FeedAll(ResultReader& r, const std::vector<std::string>& packets) {
  Fed f{ResultReader::Step::kNeedPacket, 0};
  for (const std::string& p : packets) {
    f.last = r.OnPacket(AsBytes(p));
    ++f.fed;
    if (f.last == ResultReader::Step::kDone || f.last == ResultReader::Step::kFault) break;
  }
  return f;
}

// Failures of the read, such as no row, NULL or two columns, still end in kDone, because the
// answer itself was well formed. They surface only through Value().
TEST(ResultReader, SingleRowReads) {
  struct Case {
    const char* name;
    ResultReader::Format format;
    // Wire order: column count, that many definitions, an EOF, the rows, and a closing EOF. An
    // error or OK packet can stand in place of the whole set.
    std::vector<std::string> packets;
    std::string want;  // value, or the error text after "!"
  };
  const std::string int_col = ColumnDef(0x08);
  // In the last case the EOF with 0x0008 does not end the answer but the one with 0x0002 does, so
  // all ten packets are read and the value is still "5" from the first result.
  const Case cases[] = {
      {"text integer",
       ResultReader::Format::kText,
       {LenEnc(1), int_col, Eof(), fake::TextRow({"42"}), Eof()},
       "42"},
      {"first row wins",
       ResultReader::Format::kText,
       {LenEnc(1), int_col, Eof(), fake::TextRow({"1"}), fake::TextRow({"2"}), Eof()},
       "1"},
      {"binary string",
       ResultReader::Format::kBinary,
       {LenEnc(1), ColumnDef(0xfd), Eof(), fake::BinaryRow({LenEncString("abcd")}), Eof()},
       "abcd"},
      {"no row",
       ResultReader::Format::kText,
       {LenEnc(1), int_col, Eof(), Eof()},
       "!sql: no rows in result set"},
      {"NULL",
       ResultReader::Format::kText,
       {LenEnc(1), int_col, Eof(), fake::TextRow({std::nullopt}), Eof()},
       "!sql: converting NULL to string is unsupported"},
      {"two columns",
       ResultReader::Format::kText,
       {LenEnc(2), int_col, int_col, Eof(), fake::TextRow({"1", "2"}), Eof()},
       "!sql: expected 2 destination arguments in Scan, not 1"},
      {"error packet",
       ResultReader::Format::kText,
       {fake::Err(1146, "Table 'pravink.x' doesn't exist")},
       "!Error 1146: Table 'pravink.x' doesn't exist"},
      {"error while rows are read",
       ResultReader::Format::kText,
       {LenEnc(1), int_col, Eof(), fake::TextRow({"1"}), fake::Err(1317, "interrupted")},
       "!Error 1317: interrupted"},
      {"OK without a result set",
       ResultReader::Format::kBinary,
       {fake::Ok()},
       "!sql: no rows in result set"},
      {"further results are read to the end",
       ResultReader::Format::kText,
       {LenEnc(1), int_col, Eof(), fake::TextRow({"5"}), Eof(0x0008), LenEnc(1), int_col, Eof(),
        fake::TextRow({"6"}), Eof(0x0002)},
       "5"},
  };
  for (const Case& c : cases) {
    ResultReader r;
    r.Start(c.format);
    Fed f = FeedAll(r, c.packets);
    ASSERT_EQ(f.last, ResultReader::Step::kDone) << c.name;
    // Proves that the reader drains the answer instead of stopping at the first row: "first row
    // wins" is done only at its sixth packet, the closing EOF. Packets left unread would be taken
    // for the answer to the next command.
    EXPECT_EQ(f.fed, c.packets.size()) << c.name;
    auto v = r.Value();
    // The "!" puts value and error into one string, so an error text can never pass for an equal
    // value.
    std::string got = v ? *v : "!" + v.error().text;
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(ResultReader, MalformedAnswersAreFaults) {
  using F = Error::Fault;
  const std::string col = ColumnDef(0x08);
  const std::string dt_col = ColumnDef(0x0c);
  struct Case {
    const char* name;
    std::vector<std::string> packets;
    F fault;
    // Last and with a default, so that only the binary cases need to name a format.
    ResultReader::Format format = ResultReader::Format::kText;
  };
  // Broken packets are cut from good ones: substr(0, size - 3) makes a definition run out, and
  // "\xff" + substr(1) replaces its first length byte. Strings holding zero bytes are built with
  // an explicit length, since a plain literal would end at the first zero.
  const Case cases[] = {
      {"empty packet", {""}, F::kTruncatedPacket},
      {"column count with extra bytes", {LenEnc(1) + "x"}, F::kExtraBytes},
      {"truncated column count", {"\xfc\x01"}, F::kTruncatedPacket},
      // 0x00 starts an OK packet, so a count of zero only fits a longer encoding.
      {"zero columns (an OK packet of one byte)", {LenEnc(0) + ""}, F::kTruncatedPacket},
      {"zero columns in three bytes", {std::string("\xfc\0\0", 3)}, F::kBadColumnCount},
      {"5000 columns", {LenEnc(5000)}, F::kBadColumnCount},
      {"EOF instead of a column count", {Eof()}, F::kUnexpectedPacket},
      {"truncated column definition",
       {LenEnc(1), col.substr(0, col.size() - 3)},
       F::kTruncatedPacket},
      {"column definition with a length of 0xff",
       {LenEnc(1), "\xff" + col.substr(1)},
       F::kCorruptValue},
      {"EOF instead of a column definition", {LenEnc(2), col, Eof()}, F::kUnexpectedPacket},
      {"row instead of EOF after the columns",
       {LenEnc(1), col, fake::TextRow({"1"})},
       F::kUnexpectedPacket},
      {"row with a missing value",
       {LenEnc(2), col, col, Eof(), fake::TextRow({"1"})},
       F::kTruncatedPacket},
      {"row with bytes after its last value",
       {LenEnc(1), col, Eof(), fake::TextRow({"1"}) + "x"},
       F::kExtraBytes},
      {"row with a length of 0xff",
       {LenEnc(2), col, col, Eof(), LenEncString("1") + "\xff"},
       F::kCorruptValue},
      {"binary row without its header",
       {LenEnc(1), col, Eof(), "\x01" + fake::BinaryRow({fake::Le(1, 8)}).substr(1)},
       F::kUnexpectedPacket,
       ResultReader::Format::kBinary},
      {"binary DATETIME of 5 bytes",
       {LenEnc(1), dt_col, Eof(), fake::BinaryRow({"\x05" + std::string(5, '\x01')})},
       F::kCorruptValue,
       ResultReader::Format::kBinary},
      {"truncated error packet", {"\xff\x01"}, F::kTruncatedPacket},
      {"truncated error packet among the rows",
       {LenEnc(1), col, Eof(), "\xff\x01"},
       F::kTruncatedPacket},
      {"truncated OK packet", {std::string(1, '\0')}, F::kTruncatedPacket},
      {"OK packet with a count of 0xff",
       {std::string("\0\xff", 2) + fake::Le(0, 5)},
       F::kCorruptValue},
  };
  for (const Case& c : cases) {
    ResultReader r;
    r.Start(c.format);
    Fed f = FeedAll(r, c.packets);
    EXPECT_EQ(f.last, ResultReader::Step::kFault) << c.name;
    // Equal counts mean that every packet before the broken one was accepted. For the EOF in place
    // of the second definition that is 3 of 3.
    EXPECT_EQ(f.fed, c.packets.size()) << c.name << ": the fault is in the last packet";
    EXPECT_EQ(FaultName(r.FaultKind()), FaultName(c.fault)) << c.name;
    EXPECT_FALSE(r.Fault().empty()) << c.name;
  }
}

TEST(ResultReader, LocalFileRequestIsRefused) {
  ResultReader r;
  r.Start(ResultReader::Format::kText);
  // 0xfb in place of a column count is the server asking for a local file. The reader has an empty
  // packet sent instead of the file's content, and the exchange is not over yet.
  EXPECT_EQ(r.OnPacket(AsBytes("\xfb/etc/passwd")), ResultReader::Step::kSendEmpty);
  // The server still answers the empty packet, and that answer must be read before the reader is
  // done. Its OK does not clear the refusal, which stays as the Failure checked below.
  EXPECT_EQ(r.OnPacket(AsBytes(fake::Ok())), ResultReader::Step::kDone);
  ASSERT_TRUE(r.Failure());
  EXPECT_NE(r.Failure()->text.find("refused"), std::string::npos);
}

// One reader serves all the answers here, so each Start must clear what the answer before it left
// behind.
TEST(PrepareReader, ReadsDefinitionsAndRejectsBadOnes) {
  const std::string col = ColumnDef(0xfd);
  PrepareReader p;
  p.Start();
  // Statement id 9 with one column and two parameters.
  EXPECT_EQ(p.OnPacket(AsBytes(fake::PrepareOk(9, 1, 2))), PrepareReader::Step::kNeedPacket);
  // Parameters come before columns, and each group closes with its own EOF: two definitions, EOF,
  // one definition. The final EOF is fed separately because it alone gives kDone.
  for (const std::string& pkt : {col, col, Eof(), col})
    EXPECT_EQ(p.OnPacket(AsBytes(pkt)), PrepareReader::Step::kNeedPacket);
  EXPECT_EQ(p.OnPacket(AsBytes(Eof())), PrepareReader::Step::kDone);
  EXPECT_EQ(p.Ok().statement_id, 9u);
  EXPECT_EQ(p.Ok().params, 2);

  p.Start();
  // With no parameters and no columns nothing follows the OK, so waiting for an EOF here would
  // hang on a real connection.
  EXPECT_EQ(p.OnPacket(AsBytes(fake::PrepareOk(1, 0, 0))), PrepareReader::Step::kDone);

  p.Start();
  // A server error is a complete answer, hence kDone with a Failure and not kFault.
  EXPECT_EQ(p.OnPacket(AsBytes(fake::Err(1064, "syntax"))), PrepareReader::Step::kDone);
  ASSERT_TRUE(p.Failure());
  EXPECT_EQ(p.Failure()->text, "Error 1064: syntax");

  p.Start();
  EXPECT_EQ(p.OnPacket(AsBytes(fake::PrepareOk(1, 0, 1))), PrepareReader::Step::kNeedPacket);
  EXPECT_EQ(p.OnPacket(AsBytes(Eof())), PrepareReader::Step::kFault);  // a definition was due

  p.Start();
  EXPECT_EQ(p.OnPacket(AsBytes(std::string("\0\1\0", 3))), PrepareReader::Step::kFault);
}

TEST(PrepareReader, FaultsOfThePrepareAnswer) {
  using F = Error::Fault;
  const std::string col = ColumnDef(0xfd);
  struct Case {
    const char* name;
    std::vector<std::string> packets;
    F fault;
  };
  // A group must hold exactly the announced number of definitions: one too many fails where the
  // EOF is due, one too few fails at the early EOF.
  const Case cases[] = {
      {"truncated error packet", {"\xff\x01"}, F::kTruncatedPacket},
      {"EOF instead of the prepare OK", {Eof()}, F::kUnexpectedPacket},
      {"truncated prepare OK", {std::string("\0\1\0", 3)}, F::kTruncatedPacket},
      {"EOF where a parameter is due", {fake::PrepareOk(1, 0, 1), Eof()}, F::kUnexpectedPacket},
      {"truncated parameter", {fake::PrepareOk(1, 0, 1), col.substr(0, 9)}, F::kTruncatedPacket},
      {"definition where the EOF is due",
       {fake::PrepareOk(1, 0, 1), col, col},
       F::kUnexpectedPacket},
      {"EOF where a column is due",
       {fake::PrepareOk(1, 2, 1), col, Eof(), col, Eof()},
       F::kUnexpectedPacket},
  };
  for (const Case& c : cases) {
    PrepareReader p;
    p.Start();
    PrepareReader::Step last = PrepareReader::Step::kNeedPacket;
    size_t fed = 0;
    for (const std::string& pkt : c.packets) {
      last = p.OnPacket(AsBytes(pkt));
      ++fed;
      // Stops on every step but kNeedPacket, so an early kDone is caught by the check of last.
      if (last != PrepareReader::Step::kNeedPacket) break;
    }
    EXPECT_EQ(last, PrepareReader::Step::kFault) << c.name;
    EXPECT_EQ(fed, c.packets.size()) << c.name;
    EXPECT_EQ(FaultName(p.FaultKind()), FaultName(c.fault)) << c.name;
  }
}

}  // namespace
}  // namespace mysql
