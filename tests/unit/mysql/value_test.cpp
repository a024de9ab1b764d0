// Values to text, and splitting rows, including truncated and corrupt rows.
#include "mysql/value.h"

#include <gtest/gtest.h>

#include <string>

#include "support/fake_mysql.h"

namespace mysql {
namespace {

using fake::Le;
using fake::LenEncString;

// Checks how single cells become text and how whole rows are cut into cells, using bytes laid out
// by hand. DateTimeBytes makes the date part of a binary cell without its length prefix, which the
// row test has to add itself. Binary and text cells lead to the same form for dates, RFC 3339 with
// a trailing Z, so a reader need not know which way a value came. Corrupt binary cells are
// refused, whereas a text date that cannot exist is passed on unchanged.
std::string DateTimeBytes(int y, int mo, int d, int h, int mi, int s, uint32_t us, int len) {
  std::string b = Le(y, 2) + Le(mo, 1) + Le(d, 1);
  // The length picks the form: 4 bytes hold the date, 7 add the time and 11 add microseconds.
  // Arguments beyond the chosen length are ignored, so us has no effect at 7.
  if (len >= 7) b += Le(h, 1) + Le(mi, 1) + Le(s, 1);
  if (len == 11) b += Le(us, 4);
  return b;
}

TEST(BinaryCellToText, GivesEachTypeItsText) {
  struct Case {
    const char* name;
    Column col;
    std::string cell;
    std::string want;
  };
  // Each column is given as type, flags and fraction digits. The flags decide the sign: the byte
  // 0xd6 is 214 when unsigned and 214 - 256 = -42 otherwise. A TIME cell holds a sign, days and
  // the time of day, so 34 days and 22 hours give 34 * 24 + 22 = 838 hours. An empty cell is a
  // valid zero value, for dates as well as for times.
  const Case cases[] = {
      {"tiny", {type::kTiny, 0, 0}, Le(0xd6, 1), "-42"},
      {"tiny unsigned", {type::kTiny, kUnsignedFlag, 0}, Le(0xd6, 1), "214"},
      {"short", {type::kShort, 0, 0}, Le(42, 2), "42"},
      {"year", {type::kYear, kUnsignedFlag, 0}, Le(2024, 2), "2024"},
      {"long negative", {type::kLong, 0, 0}, Le(static_cast<uint32_t>(-7), 4), "-7"},
      {"int24", {type::kInt24, 0, 0}, Le(42, 4), "42"},
      {"longlong min",
       {type::kLongLong, 0, 0},
       Le(0x8000000000000000ull, 8),
       "-9223372036854775808"},
      {"longlong unsigned max",
       {type::kLongLong, kUnsignedFlag, 0},
       Le(~0ull, 8),
       "18446744073709551615"},
      {"decimal as sent", {type::kNewDecimal, 0, 2}, "-12.50", "-12.50"},
      {"bytes as stored",
       {type::kVarString, 0, 0},
       std::string("a\0\xff ", 4),
       std::string("a\0\xff ", 4)},
      {"datetime",
       {type::kDateTime, 0, 0},
       DateTimeBytes(2024, 1, 2, 3, 4, 5, 0, 7),
       "2024-01-02T03:04:05Z"},
      {"datetime fraction trimmed",
       {type::kDateTime, 0, 6},
       DateTimeBytes(2024, 1, 2, 3, 4, 5, 500000, 11),
       "2024-01-02T03:04:05.5Z"},
      {"datetime fraction of one microsecond",
       {type::kTimestamp, 0, 6},
       DateTimeBytes(1999, 12, 31, 23, 59, 59, 1, 11),
       "1999-12-31T23:59:59.000001Z"},
      {"datetime zero fraction",
       {type::kDateTime, 0, 6},
       DateTimeBytes(2024, 1, 2, 3, 4, 5, 0, 11),
       "2024-01-02T03:04:05Z"},
      {"date",
       {type::kDate, 0, 0},
       DateTimeBytes(2024, 2, 29, 0, 0, 0, 0, 4),
       "2024-02-29T00:00:00Z"},
      {"zero date as year 1", {type::kDateTime, 0, 0}, "", "0001-01-01T00:00:00Z"},
      {"zero date sent in full",
       {type::kDate, 0, 0},
       DateTimeBytes(0, 0, 0, 0, 0, 0, 0, 4),
       "0001-01-01T00:00:00Z"},
      {"day 0 carries into the month before",
       {type::kDate, 0, 0},
       DateTimeBytes(2024, 3, 0, 0, 0, 0, 0, 4),
       "2024-02-29T00:00:00Z"},
      {"time",
       {type::kTime, 0, 0},
       Le(0, 1) + Le(0, 4) + Le(12, 1) + Le(34, 1) + Le(56, 1),
       "12:34:56"},
      {"time negative past a day",
       {type::kTime, 0, 0},
       Le(1, 1) + Le(34, 4) + Le(22, 1) + Le(59, 1) + Le(59, 1),
       "-838:59:59"},
      {"time with the column's digits",
       {type::kTime, 0, 1},
       Le(0, 1) + Le(0, 4) + Le(12, 1) + Le(34, 1) + Le(56, 1) + Le(500000, 4),
       "12:34:56.5"},
      {"time zero", {type::kTime, 0, 0}, "", "00:00:00"},
      {"double", {type::kDouble, 0, 0}, Le(0x3ff8000000000000ull, 8), "1.5"},
      {"double large", {type::kDouble, 0, 0}, Le(0x412e848000000000ull, 8), "1e+06"},
  };
  for (const Case& c : cases) {
    // The old content shows that the result replaces what is in the string and is not appended to
    // it, even when the cell is empty.
    std::string out = "stale";
    ASSERT_TRUE(BinaryCellToText(c.col, AsBytes(c.cell), out)) << c.name;
    EXPECT_EQ(out, c.want) << c.name;
  }
}

TEST(BinaryCellToText, RejectsCorruptEncodings) {
  struct Case {
    const char* name;
    Column col;
    std::string cell;
  };
  // Dates come in 0, 4, 7 or 11 bytes and a long in 4, so lengths of 5 and 3 are wrong. 1000000 is
  // the first microsecond count that no longer fits in a second.
  const Case cases[] = {
      {"short int", {type::kLong, 0, 0}, Le(1, 3)},
      {"datetime of 5 bytes", {type::kDateTime, 0, 0}, std::string(5, '\1')},
      {"microseconds over a second",
       {type::kDateTime, 0, 6},
       DateTimeBytes(2024, 1, 2, 3, 4, 5, 1000000, 11)},
      {"time of 3 bytes", {type::kTime, 0, 0}, std::string(3, '\0')},
      {"time with 61 seconds",
       {type::kTime, 0, 0},
       Le(0, 1) + Le(0, 4) + Le(1, 1) + Le(1, 1) + Le(61, 1)},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_FALSE(BinaryCellToText(c.col, AsBytes(c.cell), out)) << c.name;
  }
}

TEST(TextCellToText, DatesBecomeRfc3339AndTheRestStays) {
  struct Case {
    Column col;
    std::string cell;
    std::string want;
  };
  // Fraction zeros at the end are dropped: ".250000" becomes ".25", and ".000" vanishes together
  // with its point. The zero date becomes year 1, just as in the binary form. Types other than
  // dates keep the server's spelling.
  const Case cases[] = {
      {{type::kDateTime, 0, 0}, "2024-01-02 03:04:05", "2024-01-02T03:04:05Z"},
      {{type::kDateTime, 0, 6}, "2024-01-02 03:04:05.250000", "2024-01-02T03:04:05.25Z"},
      {{type::kTimestamp, 0, 3}, "2024-01-02 03:04:05.000", "2024-01-02T03:04:05Z"},
      {{type::kDate, 0, 0}, "2024-01-02", "2024-01-02T00:00:00Z"},
      {{type::kDateTime, 0, 0}, "0000-00-00 00:00:00", "0001-01-01T00:00:00Z"},
      {{type::kDate, 0, 0}, "0000-00-00", "0001-01-01T00:00:00Z"},
      {{type::kDate, 0, 0}, "2023-02-29", "2023-02-29"},  // impossible: kept as sent
      {{type::kTime, 0, 0}, "-838:59:59", "-838:59:59"},
      {{type::kLongLong, 0, 0}, "-42", "-42"},
      {{type::kNewDecimal, 0, 0}, "3.14", "3.14"},
      {{type::kDouble, 0, 0}, "1e100", "1e100"},
  };
  for (const Case& c : cases) {
    std::string out;
    // The call succeeds for the impossible date too; keeping the text is not treated as an error.
    ASSERT_TRUE(TextCellToText(c.col, AsBytes(c.cell), out));
    EXPECT_EQ(out, c.want) << c.cell;
  }
}

TEST(SplitRow, EveryTruncationAndTrailingGarbageFails) {
  // The binary form needs the column types, because a kLong cell is four bare bytes while strings
  // and dates carry a length. The text form gives each value its own length, so there the column
  // count is enough.
  const Column cols[] = {{type::kLong, 0, 0},
                         {type::kVarString, 0, 0},
                         {type::kDateTime, 0, 0},
                         {type::kLongLong, 0, 0}};
  // The 7 in Le(7, 4) is a value, but the one in Le(7, 1) is the length of the date bytes after
  // it. The missing last value takes no bytes of its own and is only marked in the row's null
  // bitmap.
  std::string binary =
      fake::BinaryRow({Le(7, 4), LenEncString("hello"),
                       Le(7, 1) + DateTimeBytes(2024, 1, 2, 3, 4, 5, 0, 7), std::nullopt});
  std::vector<Cell> cells;
  ASSERT_TRUE(SplitBinaryRow(AsBytes(binary), cols, cells));
  ASSERT_EQ(cells.size(), 4u);
  EXPECT_EQ(AsText(cells[1].bytes), "hello");
  EXPECT_TRUE(cells[3].null);
  // The loop ends one short of the full size, as the complete row is valid. The cuts reach into
  // the header, the bitmap, the length prefixes and the values.
  for (size_t n = 0; n < binary.size(); ++n) {
    EXPECT_FALSE(SplitBinaryRow(AsBytes(std::string_view(binary).substr(0, n)), cols, cells))
        << "binary row cut at " << n;
  }
  EXPECT_FALSE(SplitBinaryRow(AsBytes(binary + "x"), cols, cells));
  std::string bad_header = binary;
  // A binary row starts with a zero byte; with any other first byte the remainder must not be
  // taken for cells.
  bad_header[0] = 1;
  EXPECT_FALSE(SplitBinaryRow(AsBytes(bad_header), cols, cells));

  // A length of 300 does not fit in one byte, so some of the cuts below fall inside a length
  // prefix of several bytes.
  std::string text = fake::TextRow({"7", "hello", std::nullopt, std::string(300, 'z')});
  ASSERT_TRUE(SplitTextRow(AsBytes(text), 4, cells));
  EXPECT_TRUE(cells[2].null);
  EXPECT_EQ(cells[3].bytes.size(), 300u);
  for (size_t n = 0; n < text.size(); ++n) {
    EXPECT_FALSE(SplitTextRow(AsBytes(std::string_view(text).substr(0, n)), 4, cells))
        << "text row cut at " << n;
  }
  EXPECT_FALSE(SplitTextRow(AsBytes(text + "x"), 4, cells));
}

}  // namespace
}  // namespace mysql
