#include "mysql/value.h"

#include <charconv>
#include <cstdio>
#include <cstring>

namespace mysql {

namespace {

// Decides two things: in SplitBinaryRow that the value has a one-byte length, and in both
// CellToText functions that it is rewritten as RFC 3339.
bool IsDateType(uint8_t t) {
  return t == type::kDate || t == type::kNewDate || t == type::kDateTime || t == type::kTimestamp ||
         t == type::kDateTime2 || t == type::kTimestamp2;
}
bool IsTimeType(uint8_t t) { return t == type::kTime || t == type::kTime2; }

// Encoded width of a fixed-size binary value; 0 for length-prefixed ones, -1 for none at all.
int FixedWidth(uint8_t t) {
  // These widths must agree with the sizes BinaryCellToText reads. A kInt24 takes four bytes here,
  // not three.
  switch (t) {
    case type::kTiny:
      return 1;
    case type::kShort:
    case type::kYear:
      return 2;
    case type::kLong:
    case type::kInt24:
    case type::kFloat:
      return 4;
    case type::kLongLong:
    case type::kDouble:
      return 8;
    case type::kNull:
      return -1;
    default:
      return 0;
  }
}

// The defaults are the zero date. Fields may be out of range until Normalize has carried them or
// TextCellToText has checked them.
struct DateTime {
  int64_t year = 0;
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  uint32_t micros = 0;
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back (Howard Hinnant's algorithms).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Counts years from March, so that the leap day is the last day of a year: January and February
  // belong to the year before.
  y -= m <= 2;
  // Rounds the 400-year era down for negative years too, which keeps yoe within 0 to 399.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For 1970-01-01
  // the era is 4 and doe is 135080, so the result is 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}
// Writes only year, month and day; Normalize relies on the other fields staying as they are.
void CivilFromDays(int64_t z, DateTime& dt) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  dt.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  dt.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  dt.year = yoe + era * 400 + (dt.month <= 2);
}

// Carries out-of-range fields into the next larger unit, as a calendar does (month 0 of 2024 is
// December 2023), so that every binary value maps to one point in time.
void Normalize(DateTime& dt) {
  int64_t secs = static_cast<int64_t>(dt.hour) * 3600 + dt.minute * 60 + dt.second;
  int64_t m0 = dt.month - 1;
  // Rounds down for a negative month index: month 0 gives m0 = -1 and y one year back, and the
  // next line turns m0 into 11, December.
  int64_t y = dt.year + (m0 >= 0 ? m0 / 12 : (m0 - 11) / 12);
  m0 -= (y - dt.year) * 12;
  // The day is added as an offset from the first of the month, so 0 or 31 in a short month needs
  // no case of its own. 2024-01-31 with hour 25 has 90000 seconds: one day is carried and 3600
  // seconds remain, giving 2024-02-01 01:00:00.
  int64_t days = DaysFromCivil(y, m0 + 1, 1) + (dt.day - 1) + secs / 86400;
  secs %= 86400;
  CivilFromDays(days, dt);
  dt.hour = static_cast<int>(secs / 3600);
  dt.minute = static_cast<int>(secs / 60 % 60);
  dt.second = static_cast<int>(secs % 60);
}

// The width is a minimum, padded with zeros: a longer number keeps its digits, so an hour count of
// 838 stays whole.
void AppendDigits(std::string& out, int64_t v, int width) {
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(v));
  out.append(buf, n);
}

void FormatRfc3339(const DateTime& dt, std::string& out) {
  out.clear();
  if (dt.year < 0) {
    out.push_back('-');
    AppendDigits(out, -dt.year, 4);
  } else {
    AppendDigits(out, dt.year, 4);
  }
  out.push_back('-');
  AppendDigits(out, dt.month, 2);
  out.push_back('-');
  AppendDigits(out, dt.day, 2);
  out.push_back('T');
  AppendDigits(out, dt.hour, 2);
  out.push_back(':');
  AppendDigits(out, dt.minute, 2);
  out.push_back(':');
  AppendDigits(out, dt.second, 2);
  // Expects micros of at most 999999, so that exactly six digits are printed. The trimming loop
  // ends because one of them is not zero: 500000 is cut to "5" and written as ".5".
  if (dt.micros != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, "%06u", dt.micros);
    int n = 6;
    while (frac[n - 1] == '0') --n;
    out.push_back('.');
    out.append(frac, n);
  }
  out.push_back('Z');
}

void FormatZeroDate(std::string& out) { out = "0001-01-01T00:00:00Z"; }

// Parses "n" digits at s[pos..]; false when they are not all digits.
bool Digits(std::string_view s, size_t pos, size_t n, int& v) {
  // The bounds check comes first, so callers may probe any position without checking the length
  // themselves.
  if (pos + n > s.size()) return false;
  v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return true;
}

// Needs a month from 1 to 12, since it indexes the table with m - 1.
int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// The server's text of a DATE or DATETIME ("2024-01-02", "2024-01-02 03:04:05[.ffffff]").
// False for anything else, including an impossible date; then the text is kept as it is.
bool ParseTextDateTime(std::string_view s, DateTime& dt) {
  int year;
  // Lengths 21 to 26 hold a dot and one to six fraction digits. Length 20 would be a dot without
  // digits and is refused.
  if (!(s.size() == 10 || s.size() == 19 || (s.size() >= 21 && s.size() <= 26))) return false;
  if (!Digits(s, 0, 4, year) || s[4] != '-' || !Digits(s, 5, 2, dt.month) || s[7] != '-' ||
      !Digits(s, 8, 2, dt.day)) {
    return false;
  }
  // Only the shape has been checked so far; month, day and time ranges are left to TextCellToText.
  dt.year = year;
  if (s.size() > 10) {
    if (s[10] != ' ' || !Digits(s, 11, 2, dt.hour) || s[13] != ':' ||
        !Digits(s, 14, 2, dt.minute) || s[16] != ':' || !Digits(s, 17, 2, dt.second)) {
      return false;
    }
    if (s.size() > 19) {
      if (s[19] != '.') return false;
      int frac = 0;
      size_t n = s.size() - 20;
      if (!Digits(s, 20, n, frac)) return false;
      // Scales a short fraction to microseconds: ".5" has n = 1 and grows from 5 to 500000.
      for (size_t i = n; i < 6; ++i) frac *= 10;
      dt.micros = static_cast<uint32_t>(frac);
    }
  }
  return true;
}

// Compares with a prefix of the longest zero form, so the date alone, date and time, and any
// number of fraction digits match.
bool IsZeroText(std::string_view s) {
  static constexpr std::string_view kZero = "0000-00-00 00:00:00.000000";
  return s.size() <= kZero.size() && s == kZero.substr(0, s.size());
}

template <typename F>
void FormatFloat(F v, std::string& out) {
  // Shortest digits that read back as the same value, in exponent form when the exponent is
  // below -4 or at least 6 ("1e+06"), plain decimals otherwise.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) {
    out = "NaN";
    return;
  }
  std::string_view sci(buf, end - buf);
  size_t e = sci.find('e');
  int exp = 0;
  // from_chars takes a minus sign but no plus, so a "+" after the "e" is skipped. Infinity has no
  // "e" and goes out as printed.
  if (e != std::string_view::npos)
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), end, exp);
  if (e == std::string_view::npos || exp < -4 || exp >= 6) {
    out.assign(sci);
    return;
  }
  // Prints again in plain decimals: 100000 has exponent 5 and becomes "100000", while 1000000 has
  // exponent 6 and has already left as "1e+06".
  auto [fend, fec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.assign(buf, fend - buf);
}

}  // namespace

namespace {
// The end of a row split: false, with the reason, unless every byte went into a value.
bool RowEnd(const Cursor& c, Error::Fault* fault) {
  Error::Fault why = Error::Fault::kNone;
  if (!c.ok()) {
    why = FaultOf(c);
  } else if (!c.empty()) {
    why = Error::Fault::kExtraBytes;
  }
  if (fault && why != Error::Fault::kNone) *fault = why;
  return why == Error::Fault::kNone;
}
}  // namespace

bool SplitTextRow(Bytes payload, size_t columns, std::vector<Cell>& cells, Error::Fault* fault) {
  cells.resize(columns);
  Cursor c(payload);
  for (size_t i = 0; i < columns; ++i) {
    bool null = false;
    cells[i].bytes = c.LenEncString(&null);
    cells[i].null = null;
  }
  return RowEnd(c, fault);
}

bool SplitBinaryRow(Bytes payload, std::span<const Column> columns, std::vector<Cell>& cells,
                    Error::Fault* fault) {
  cells.resize(columns.size());
  Cursor c(payload);
  if (c.Int1() != kOkHeader) {
    if (!c.ok()) return RowEnd(c, fault);
    if (fault) *fault = Error::Fault::kUnexpectedPacket;
    return false;
  }
  // NULL bitmap with an offset of 2 bits.
  Bytes bitmap = c.Take((columns.size() + 7 + 2) / 8);
  if (!c.ok()) return RowEnd(c, fault);
  for (size_t i = 0; i < columns.size(); ++i) {
    size_t bit = i + 2;
    cells[i] = Cell{};
    if (bitmap[bit / 8] & (1u << (bit % 8))) {
      cells[i].null = true;
      continue;
    }
    uint8_t t = columns[i].type;
    int width = FixedWidth(t);
    if (width < 0) {
      cells[i].null = true;
    } else if (width > 0) {
      cells[i].bytes = c.Take(static_cast<size_t>(width));
    } else if (IsDateType(t) || IsTimeType(t)) {
      size_t n = c.Int1();
      cells[i].bytes = c.Take(n);
    } else {
      cells[i].bytes = c.LenEncString();
    }
    if (!c.ok()) return RowEnd(c, fault);
  }
  return RowEnd(c, fault);
}

bool TextCellToText(const Column& col, Bytes cell, std::string& out) {
  std::string_view s = AsText(cell);
  if (IsDateType(col.type)) {
    DateTime dt;
    // Tested before parsing, because month 0 and day 0 would fail the range check below and the
    // zero date would go out unconverted.
    if (IsZeroText(s)) {
      FormatZeroDate(out);
      return true;
    }
    // The month is checked before DaysInMonth uses it as an index. "2023-02-29" fails with 29 > 28
    // and is copied out unchanged.
    if (ParseTextDateTime(s, dt) && dt.month >= 1 && dt.month <= 12 && dt.day >= 1 &&
        dt.day <= DaysInMonth(dt.year, dt.month) && dt.hour < 24 && dt.minute < 60 &&
        dt.second < 60) {
      FormatRfc3339(dt, out);
      return true;
    }
  }
  out.assign(s);
  return true;
}

bool BinaryCellToText(const Column& col, Bytes cell, std::string& out) {
  Cursor c(cell);
  bool is_unsigned = col.flags & kUnsignedFlag;
  auto integer = [&](size_t n) {
    uint64_t u = c.Int(n);
    if (!c.ok()) return false;
    char buf[24];
    char* end;
    if (is_unsigned) {
      end = std::to_chars(buf, buf + sizeof buf, u).ptr;
    } else {
      // Sign-extend from n bytes.
      int shift = static_cast<int>(64 - 8 * n);
      // Moves the value's top bit to bit 63 and shifts back arithmetically: for n = 1, 0xFF is
      // shifted by 56 and becomes -1. With the unsigned flag it reads 255.
      int64_t v = static_cast<int64_t>(u << shift) >> shift;
      end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    }
    out.assign(buf, end);
    return true;
  };
  switch (col.type) {
    case type::kTiny:
      return integer(1);
    case type::kShort:
    case type::kYear:
      return integer(2);
    case type::kLong:
    case type::kInt24:
      return integer(4);
    case type::kLongLong:
      return integer(8);
    case type::kFloat: {
      uint32_t bits = c.Int4();
      if (!c.ok()) return false;
      float f;
      std::memcpy(&f, &bits, sizeof f);
      FormatFloat(f, out);
      return true;
    }
    case type::kDouble: {
      uint64_t bits = c.Int(8);
      if (!c.ok()) return false;
      double d;
      std::memcpy(&d, &bits, sizeof d);
      FormatFloat(d, out);
      return true;
    }
    default:
      break;
  }
  if (IsDateType(col.type)) {
    // Length 0: the zero date; 4: date; 7: date and time; 11: with microseconds.
    DateTime dt;
    if (cell.size() != 0 && cell.size() != 4 && cell.size() != 7 && cell.size() != 11) {
      return false;
    }
    if (cell.size() >= 4) {
      dt.year = c.Int2();
      dt.month = c.Int1();
      dt.day = c.Int1();
    }
    if (cell.size() >= 7) {
      dt.hour = c.Int1();
      dt.minute = c.Int1();
      dt.second = c.Int1();
    }
    if (cell.size() == 11) dt.micros = c.Int4();
    // Comes before Normalize, which would carry year 0, month 0, day 0 back to November 30 of year
    // -1. An empty cell ends here too, with the defaults untouched.
    if (dt.year == 0 && dt.month == 0 && dt.day == 0) {
      FormatZeroDate(out);
      return true;
    }
    if (dt.micros > 999999) return false;
    Normalize(dt);
    FormatRfc3339(dt, out);
    return true;
  }
  if (IsTimeType(col.type)) {
    // Length 0: 00:00:00; 8: sign, days, h, m, s; 12: with microseconds. Written as the server
    // writes it: hours counted past 24 and the column's number of fraction digits.
    if (cell.size() != 0 && cell.size() != 8 && cell.size() != 12) return false;
    bool negative = false;
    uint64_t days = 0;
    int h = 0, m = 0, s = 0;
    uint32_t micros = 0;
    if (cell.size() >= 8) {
      negative = c.Int1() != 0;
      days = c.Int4();
      h = c.Int1();
      m = c.Int1();
      s = c.Int1();
    }
    if (cell.size() == 12) micros = c.Int4();
    if (micros > 999999 || m > 59 || s > 59) return false;
    out.clear();
    if (negative) out.push_back('-');
    // Days are folded into the hours: 1 day and 2 hours give "26".
    AppendDigits(out, static_cast<int64_t>(days * 24 + h), 2);
    out.push_back(':');
    AppendDigits(out, m, 2);
    out.push_back(':');
    AppendDigits(out, s, 2);
    int digits = col.decimals;
    if (digits > 6) digits = micros != 0 ? 6 : 0;  // 0x1f: no fixed number of digits
    if (digits > 0) {
      char frac[16];
      std::snprintf(frac, sizeof frac, "%06u", micros);
      out.push_back('.');
      // Cuts the fraction, without rounding: three decimals turn 123456 into ".123".
      out.append(frac, digits);
    }
    return true;
  }
  out.assign(AsText(cell));  // strings, bytes, DECIMAL and the rest: as the server sent them
  return true;
}

}  // namespace mysql
