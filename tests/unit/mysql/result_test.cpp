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

// Plays scripted server answers to the readers packet by packet and checks both the steps they
// return and the value or error they end with. FeedAll drives ResultReader until it is done or
// faults and counts what it consumed, so an answer abandoned too early shows up. An error sent by
// the server is a regular end, kDone with a failure to fetch, while a packet that cannot be parsed
// is kFault. Start comes before the first packet of an answer, and the prepare test calls it again
// to reuse one reader.
struct Fed {
  ResultReader::Step last;
  size_t fed;
};

Fed FeedAll(ResultReader& r, const std::vector<std::string>& packets) {
  Fed f{ResultReader::Step::kNeedPacket, 0};
  for (const std::string& p : packets) {
    f.last = r.OnPacket(AsBytes(p));
    ++f.fed;
    // Other steps let the loop go on. After a break, fed includes the packet that ended the
    // answer, so it equals the script's length only if that was the last one.
    if (f.last == ResultReader::Step::kDone || f.last == ResultReader::Step::kFault) break;
  }
  return f;
}

TEST(ResultReader, SingleRowReads) {
  struct Case {
    const char* name;
    ResultReader::Format format;
    std::vector<std::string> packets;
    std::string want;  // value, or the error text after "!"
  };
  const std::string int_col = ColumnDef(0x08);
  // Where there is more than one row, the first one counts and the others are read and dropped.
  // The last case spans ten packets: its second Eof carries 0x0008, a second result set follows,
  // and the value is still "5".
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
    // A missing row, a NULL and a server error all end in kDone as well; they come out of Value,
    // not out of the step.
    ASSERT_EQ(f.last, ResultReader::Step::kDone) << c.name;
    // "first row wins" has six packets, and all six must be taken although the value is known
    // after the fourth. Packets left over would be read as the answer to the next statement.
    EXPECT_EQ(f.fed, c.packets.size()) << c.name;
    auto v = r.Value();
    std::string got = v ? *v : "!" + v.error().text;
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(ResultReader, MalformedAnswersAreFaults) {
  const std::string col = ColumnDef(0x08);
  struct Case {
    const char* name;
    std::vector<std::string> packets;
  };
  // A length-encoded 0 is a single zero byte, which is also how an OK packet begins. Zero columns
  // and an OK packet without its fields therefore look alike to the reader, and both have to
  // fault.
  const Case cases[] = {
      {"empty packet", {""}},
      {"column count with extra bytes", {LenEnc(1) + "x"}},
      {"zero columns", {LenEnc(0) + ""}},
      {"truncated column definition", {LenEnc(1), col.substr(0, col.size() - 3)}},
      {"row instead of EOF after the columns", {LenEnc(1), col, fake::TextRow({"1"})}},
      {"row with a missing value", {LenEnc(2), col, col, Eof(), fake::TextRow({"1"})}},
      {"truncated error packet", {"\xff\x01"}},
      {"truncated OK packet", {std::string(1, '\0')}},
  };
  for (const Case& c : cases) {
    ResultReader r;
    r.Start(ResultReader::Format::kText);
    // FeedAll stops at the first fault, so this holds only if the reader objects to one of the
    // packets instead of waiting for more.
    EXPECT_EQ(FeedAll(r, c.packets).last, ResultReader::Step::kFault) << c.name;
  }
}

TEST(ResultReader, LocalFileRequestIsRefused) {
  ResultReader r;
  r.Start(ResultReader::Format::kText);
  // A first byte of 0xfb is the server asking for a file from the client. The reader opens nothing
  // and has an empty packet sent in its place, which lets the exchange finish.
  EXPECT_EQ(r.OnPacket(AsBytes("\xfb/etc/passwd")), ResultReader::Step::kSendEmpty);
  EXPECT_EQ(r.OnPacket(AsBytes(fake::Ok())), ResultReader::Step::kDone);
  // The server's closing OK must not wipe out the refusal noted earlier.
  ASSERT_TRUE(r.Failure());
  EXPECT_NE(r.Failure()->text.find("refused"), std::string::npos);
}

TEST(PrepareReader, ReadsDefinitionsAndRejectsBadOnes) {
  const std::string col = ColumnDef(0xfd);
  PrepareReader p;
  p.Start();
  EXPECT_EQ(p.OnPacket(AsBytes(fake::PrepareOk(9, 1, 2))), PrepareReader::Step::kNeedPacket);
  // The two parameter definitions come first, then their Eof, then the one column definition. The
  // Eof that ends the columns is sent separately below, since only that one finishes the answer.
  for (const std::string& pkt : {col, col, Eof(), col})
    EXPECT_EQ(p.OnPacket(AsBytes(pkt)), PrepareReader::Step::kNeedPacket);
  EXPECT_EQ(p.OnPacket(AsBytes(Eof())), PrepareReader::Step::kDone);
  EXPECT_EQ(p.Ok().statement_id, 9u);
  EXPECT_EQ(p.Ok().params, 2);

  p.Start();
  // With no parameters and no columns there is no definition or Eof to wait for, so the first
  // packet is also the last.
  EXPECT_EQ(p.OnPacket(AsBytes(fake::PrepareOk(1, 0, 0))), PrepareReader::Step::kDone);

  p.Start();
  EXPECT_EQ(p.OnPacket(AsBytes(fake::Err(1064, "syntax"))), PrepareReader::Step::kDone);
  ASSERT_TRUE(p.Failure());
  EXPECT_EQ(p.Failure()->text, "Error 1064: syntax");

  p.Start();
  EXPECT_EQ(p.OnPacket(AsBytes(fake::PrepareOk(1, 0, 1))), PrepareReader::Step::kNeedPacket);
  EXPECT_EQ(p.OnPacket(AsBytes(Eof())), PrepareReader::Step::kFault);  // a definition was due

  p.Start();
  // The length is given because the text starts with a zero byte and would otherwise be cut to
  // nothing. Three bytes are too few for a prepare answer.
  EXPECT_EQ(p.OnPacket(AsBytes(std::string("\0\1\0", 3))), PrepareReader::Step::kFault);
}

}  // namespace
}  // namespace mysql
