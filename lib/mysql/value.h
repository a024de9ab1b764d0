// Rows and values: splitting a text-protocol or binary-protocol row into cells, and turning a
// cell into the text the client hands out. Pure code over a row's payload; the cells point into
// it. Used by the result reader.
//
// Text of a value: character and binary columns give their bytes; integers their decimal digits
// (respecting UNSIGNED); DECIMAL, TIME and unlisted types the server's text; DATE, DATETIME and
// TIMESTAMP the RFC 3339 form in UTC ("2024-01-02T03:04:05.5Z": the wall-clock value taken as
// UTC, a fraction only when it is not zero and without trailing zeros, the zero date as
// 0001-01-01T00:00:00Z).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "mysql/packet.h"
#include "mysql/protocol.h"

namespace mysql {

namespace type {
inline constexpr uint8_t kDecimal = 0x00, kTiny = 0x01, kShort = 0x02, kLong = 0x03, kFloat = 0x04,
                         kDouble = 0x05, kNull = 0x06, kTimestamp = 0x07, kLongLong = 0x08,
                         kInt24 = 0x09, kDate = 0x0a, kTime = 0x0b, kDateTime = 0x0c, kYear = 0x0d,
                         kNewDate = 0x0e, kVarchar = 0x0f, kBit = 0x10, kTimestamp2 = 0x11,
                         kDateTime2 = 0x12, kTime2 = 0x13, kNewDecimal = 0xf6, kVarString = 0xfd,
                         kString = 0xfe;
}  // namespace type

struct Cell {
  Bytes bytes;  // the value's encoding (for length-prefixed values: without the prefix)
  bool null = false;
};

// Fills `cells` (reused) with one cell per column; false on a truncated or corrupt row, or on
// bytes left over after the last value, and then why in `fault` when it is given (a binary row
// without its 0x00 header is kUnexpectedPacket).
bool SplitTextRow(Bytes payload, size_t columns, std::vector<Cell>& cells,
                  Error::Fault* fault = nullptr);
bool SplitBinaryRow(Bytes payload, std::span<const Column> columns, std::vector<Cell>& cells,
                    Error::Fault* fault = nullptr);

// Replaces `out` with the text of a non-NULL cell; false when the cell's encoding is corrupt.
bool TextCellToText(const Column& col, Bytes cell, std::string& out);
bool BinaryCellToText(const Column& col, Bytes cell, std::string& out);

}  // namespace mysql
