/*
 * Follows a server answer packet by packet, with the caller doing all the sending and receiving.
 * ResultReader moves from the first packet through column definitions and their EOF to the rows,
 * and returns to the first state when another result follows. Server errors go to error_ and end
 * the answer normally, while malformed packets go to fault_ and return kFault. Start must come
 * before each answer, and Value or Failure is read after kDone. PrepareReader does the same for a
 * prepare answer by counting down the definitions it was promised.
 */
#include "mysql/result.h"

namespace mysql {

// Clears what the last answer left: a leftover error_ would make Value fail for the new one, and a
// leftover has_row_ would keep its first row from being taken.
void ResultReader::Start(Format format) {
  format_ = format;
  state_ = State::kFirst;
  pending_columns_ = 0;
  first_result_ = true;
  columns_.clear();
  result_columns_ = 0;
  has_row_ = false;
  null_ = false;
  value_.clear();
  error_.reset();
  fault_.clear();
}

ResultReader::Step ResultReader::Bad(std::string detail) {
  fault_ = std::move(detail);
  return Step::kFault;
}

ResultReader::Step ResultReader::EndOfResult(uint16_t status) {
  // Cleared after a plain OK too, so a row in a result set that follows an OK is not taken and
  // Value reports kNoRows.
  first_result_ = false;
  if (status & kStatusMoreResults) {
    state_ = State::kFirst;
    return Step::kNeedPacket;
  }
  return Step::kDone;
}

ResultReader::Step ResultReader::OnPacket(Bytes payload) {
  // The code below reads payload[0], so an empty payload must stop here.
  if (payload.empty()) return Bad("malformed packet: empty");
  switch (state_) {
    case State::kFirst: {
      uint8_t head = payload[0];
      if (head == kErrHeader) {
        Error e = ParseErr(payload);
        if (e.kind == Error::Kind::kInvalid) return Bad("malformed error packet");
        // The first error wins: after a refused file request, the server's own error does not
        // replace the refusal.
        if (!error_) error_ = std::move(e);
        return Step::kDone;
      }
      if (head == kOkHeader) {
        OkPacket ok;
        if (!ParseOk(payload, ok)) return Bad("malformed OK packet");
        return EndOfResult(ok.status);
      }
      if (head == kLocalInfileHeader) {
        // Never read a file of this machine for the server. The server answers the empty
        // packet with an OK or an error; either way the command counts as failed.
        if (!error_) {
          error_ = Other("local file request for '" + std::string(AsText(payload.subspan(1))) +
                         "' refused");
        }
        // The state stays kFirst, so the server's reply to the empty packet is read as a first
        // packet again.
        return Step::kSendEmpty;
      }
      Cursor c(payload);
      uint64_t n = c.LenEnc();
      // The count must fill the whole packet. Zero has to be refused because kColumns decrements
      // before it compares, and an unsigned 0 would wrap round.
      if (!c.ok() || !c.empty() || n == 0 || n > 4096) return Bad("malformed column count");
      pending_columns_ = static_cast<size_t>(n);
      // Value judges the column count of the first result set, so later sets must not overwrite
      // it.
      if (first_result_) result_columns_ = pending_columns_;
      columns_.clear();
      state_ = State::kColumns;
      return Step::kNeedPacket;
    }
    case State::kColumns: {
      Column col;
      if (!ParseColumn(payload, col)) return Bad("malformed column definition");
      columns_.push_back(col);
      if (--pending_columns_ == 0) state_ = State::kColumnsEof;
      return Step::kNeedPacket;
    }
    case State::kColumnsEof:
      if (!IsEof(payload)) return Bad("missing EOF after column definitions");
      state_ = State::kRows;
      return Step::kNeedPacket;
    case State::kRows: {
      if (IsEof(payload)) return EndOfResult(EofStatus(payload));
      // An error can arrive after some rows. Value checks error_ first, so a row already taken is
      // not returned as a success.
      if (payload[0] == kErrHeader) {
        Error e = ParseErr(payload);
        if (e.kind == Error::Kind::kInvalid) return Bad("malformed error packet");
        if (!error_) error_ = std::move(e);
        return Step::kDone;
      }
      // Later rows are split as well, though their values are dropped, so a malformed one is still
      // reported as a fault.
      bool ok = format_ == Format::kBinary ? SplitBinaryRow(payload, columns_, cells_)
                                           : SplitTextRow(payload, columns_.size(), cells_);
      if (!ok) return Bad("malformed row");
      if (first_result_ && !has_row_) {
        has_row_ = true;
        // With several columns nothing is converted; the row is only noted, and Value then reports
        // kColumns.
        if (columns_.size() == 1) {
          null_ = cells_[0].null;
          if (!null_) {
            bool conv = format_ == Format::kBinary
                            ? BinaryCellToText(columns_[0], cells_[0].bytes, value_)
                            : TextCellToText(columns_[0], cells_[0].bytes, value_);
            if (!conv) return Bad("malformed value");
          }
        }
      }
      return Step::kNeedPacket;
    }
  }
  return Bad("unexpected packet");
}

// The order of the checks decides which failure is reported: a server error hides the rest, and an
// empty result gives kNoRows even when it has several columns.
std::expected<std::string, Error> ResultReader::Value() const {
  if (error_) return std::unexpected(*error_);
  if (!has_row_) return std::unexpected(Make(Error::Kind::kNoRows, kNoRows));
  if (result_columns_ != 1) {
    return std::unexpected(
        Make(Error::Kind::kColumns, "sql: expected " + std::to_string(result_columns_) +
                                        " destination arguments in Scan, not 1"));
  }
  if (null_) return std::unexpected(Make(Error::Kind::kNullValue, kNullValue));
  return value_;
}

std::optional<Error> ResultReader::Failure() const { return error_; }

// The branches follow the wire order: parameters, their EOF, columns, their EOF. With 2 parameters
// and no columns, the answer is complete at the fourth packet: the prepare OK, two definitions and
// one EOF.
PrepareReader::Step PrepareReader::OnPacket(Bytes payload) {
  if (!started_) {
    started_ = true;
    if (IsErr(payload)) {
      Error e = ParseErr(payload);
      if (e.kind == Error::Kind::kInvalid) {
        fault_ = "malformed error packet";
        return Step::kFault;
      }
      error_ = std::move(e);
      return Step::kDone;
    }
    if (!ParsePrepareOk(payload, ok_)) {
      fault_ = "malformed prepare answer";
      return Step::kFault;
    }
    params_left_ = ok_.params;
    // An empty list has no EOF packet either, so a statement with neither parameters nor columns
    // is finished at once.
    params_eof_ = ok_.params != 0;
    columns_left_ = ok_.columns;
    columns_eof_ = ok_.columns != 0;
    return Finished() ? Step::kDone : Step::kNeedPacket;
  }
  // Only checked, not kept: the execute's answer repeats the column definitions.
  Column col;
  bool ok;
  if (params_left_ > 0) {
    ok = ParseColumn(payload, col);
    --params_left_;
  } else if (params_eof_) {
    ok = IsEof(payload);
    params_eof_ = false;
  } else if (columns_left_ > 0) {
    ok = ParseColumn(payload, col);
    --columns_left_;
  } else {
    // Reached when just the columns' EOF is outstanding, provided the caller stops feeding packets
    // after kDone.
    ok = IsEof(payload);
    columns_eof_ = false;
  }
  if (!ok) {
    fault_ = "malformed prepare answer";
    return Step::kFault;
  }
  return Finished() ? Step::kDone : Step::kNeedPacket;
}

}  // namespace mysql
