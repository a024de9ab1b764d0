// The MySQL packet framer and the message and row decoders on arbitrary bytes. The first byte
// sets the largest payload accepted and seeds the split points; the rest is what the server
// sent. The framer is fed all at once and in pieces and must cut the same payloads with the
// same verdict. Every payload then goes through each decoder (greeting, OK, error, EOF, column
// definition, prepare answer, text and binary rows with each column type), and the payload
// sequence drives the result-set and prepare state machines; decoded cells must lie inside
// their payload.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_util.h"
#include "mysql/packet.h"
#include "mysql/protocol.h"
#include "mysql/result.h"
#include "mysql/value.h"

namespace {

using Status = mysql::PacketDecoder::Status;

constexpr std::uint8_t kTypes[] = {
    mysql::type::kDecimal,   mysql::type::kTiny,      mysql::type::kShort,
    mysql::type::kLong,      mysql::type::kFloat,     mysql::type::kDouble,
    mysql::type::kNull,      mysql::type::kTimestamp, mysql::type::kLongLong,
    mysql::type::kInt24,     mysql::type::kDate,      mysql::type::kTime,
    mysql::type::kDateTime,  mysql::type::kYear,      mysql::type::kNewDate,
    mysql::type::kVarchar,   mysql::type::kBit,       mysql::type::kTimestamp2,
    mysql::type::kDateTime2, mysql::type::kTime2,     mysql::type::kNewDecimal,
    mysql::type::kVarString, mysql::type::kString,    0x42 /* unlisted */};

struct Framing {
  std::vector<std::string> payloads;
  Status end = Status::kNeedMore;
};

// Cuts payloads from `wire`, delivering at most `piece()` bytes per read.
template <class Piece>
Framing Frame(std::string_view wire, std::size_t max_payload, Piece piece) {
  mysql::PacketDecoder decoder(max_payload);
  Framing f;
  std::uint8_t seq = wire.size() > 3 ? static_cast<std::uint8_t>(wire[3]) : 0;
  std::size_t fed = 0;
  for (;;) {
    mysql::Bytes payload;
    Status s = decoder.Next(seq, payload);
    if (s == Status::kPacket) {
      f.payloads.emplace_back(mysql::AsText(payload));
      continue;
    }
    if (s != Status::kNeedMore || fed == wire.size()) {
      f.end = s;
      break;
    }
    std::size_t n = std::min(piece(), wire.size() - fed);
    auto room = decoder.Prepare(n);
    FUZZ_CHECK(room.size() >= n);
    std::memcpy(room.data(), wire.data() + fed, n);
    decoder.Commit(n);
    fed += n;
  }
  return f;
}

bool Inside(mysql::Bytes part, mysql::Bytes whole) {
  if (part.empty()) return true;
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

void WalkCursor(mysql::Bytes p) {
  mysql::Cursor c(p);
  std::size_t before = c.remaining();
  auto step = [&] {
    FUZZ_CHECK(c.remaining() <= before);
    before = c.remaining();
  };
  bool null = false;
  c.Int1();
  step();
  c.LenEnc(&null);
  step();
  FUZZ_CHECK(Inside(c.LenEncString(&null), p));
  step();
  FUZZ_CHECK(Inside(c.NulString(), p));
  step();
  c.Int(8);
  step();
  FUZZ_CHECK(Inside(c.Take(3), p));
  step();
  FUZZ_CHECK(Inside(c.Rest(), p));
  step();
}

void DecodeOne(mysql::Bytes p) {
  WalkCursor(p);
  std::string detail;
  auto greeting = mysql::ParseGreeting(p, &detail);
  if (greeting) FUZZ_CHECK(greeting->scramble_len <= greeting->scramble.size());
  (void)mysql::ParseErr(p);
  mysql::OkPacket ok;
  (void)mysql::ParseOk(p, ok);
  (void)mysql::EofStatus(p);
  mysql::Column col;
  (void)mysql::ParseColumn(p, col);
  mysql::PrepareOk prep;
  (void)mysql::ParsePrepareOk(p, prep);

  std::vector<mysql::Cell> cells;
  std::string text;
  for (std::size_t n = 1; n <= 3; ++n) {
    if (mysql::SplitTextRow(p, n, cells)) {
      FUZZ_CHECK(cells.size() == n);
      for (const auto& cell : cells) FUZZ_CHECK(Inside(cell.bytes, p));
    }
  }
  for (std::uint8_t type : kTypes) {
    for (std::uint16_t flags : {std::uint16_t{0}, mysql::kUnsignedFlag}) {
      const mysql::Column c{type, flags, static_cast<std::uint8_t>(p.empty() ? 0 : p[0] % 8)};
      (void)mysql::TextCellToText(c, p, text);
      (void)mysql::BinaryCellToText(c, p, text);
      const mysql::Column two[] = {c, c};
      if (mysql::SplitBinaryRow(p, two, cells)) {
        FUZZ_CHECK(cells.size() == 2);
        for (const auto& cell : cells) {
          FUZZ_CHECK(Inside(cell.bytes, p));
          if (!cell.null) (void)mysql::BinaryCellToText(c, cell.bytes, text);
        }
      }
      if (mysql::SplitTextRow(p, 1, cells) && !cells[0].null) {
        (void)mysql::TextCellToText(c, cells[0].bytes, text);
      }
    }
  }
}

void DriveResult(const std::vector<std::string>& payloads, mysql::ResultReader::Format format) {
  mysql::ResultReader reader;
  reader.Start(format);
  for (const auto& p : payloads) {
    auto step = reader.OnPacket(mysql::AsBytes(p));
    if (step == mysql::ResultReader::Step::kDone) {
      auto value = reader.Value();
      if (!value) FUZZ_CHECK(!value.error().text.empty());
      (void)reader.Failure();
      return;
    }
    if (step == mysql::ResultReader::Step::kFault) {
      FUZZ_CHECK(!reader.Fault().empty());
      FUZZ_CHECK(reader.FaultKind() != mysql::Error::Fault::kNone);
      return;
    }
  }
}

void DrivePrepare(const std::vector<std::string>& payloads) {
  mysql::PrepareReader reader;
  reader.Start();
  for (const auto& p : payloads) {
    auto step = reader.OnPacket(mysql::AsBytes(p));
    if (step == mysql::PrepareReader::Step::kFault) {
      FUZZ_CHECK(!reader.Fault().empty());
      FUZZ_CHECK(reader.FaultKind() != mysql::Error::Fault::kNone);
    }
    if (step != mysql::PrepareReader::Step::kNeedPacket) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t max_payload = 16 + static_cast<std::size_t>(bytes[0]) * 64;
  fuzz::Splitter splitter(bytes[0]);
  const std::string_view wire = fuzz::AsView(bytes + 1, size - 1);

  const Framing whole = Frame(wire, max_payload, [&] { return wire.size() + 1; });
  const Framing pieces = Frame(wire, max_payload, [&] { return splitter.Next(24); });
  FUZZ_CHECK(whole.end == pieces.end);
  FUZZ_CHECK(whole.payloads == pieces.payloads);
  for (const auto& p : whole.payloads) FUZZ_CHECK(p.size() <= max_payload);

  for (const auto& p : whole.payloads) DecodeOne(mysql::AsBytes(p));
  // A scripted exchange is usually a single payload in a corpus; split the wire itself as a
  // sequence of payloads too, so that the state machines see deeper answers cheaply.
  DriveResult(whole.payloads, mysql::ResultReader::Format::kText);
  DriveResult(whole.payloads, mysql::ResultReader::Format::kBinary);
  DrivePrepare(whole.payloads);
  return 0;
}
