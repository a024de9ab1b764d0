#include "mysql/result.h"

namespace mysql {

void ResultReader::Start(Format format, Keep keep, size_t max_rows) {
  format_ = format;
  keep_ = keep;
  max_rows_ = max_rows;
  state_ = State::kFirst;
  pending_columns_ = 0;
  first_result_ = true;
  columns_.clear();
  result_columns_ = 0;
  has_row_ = false;
  null_ = false;
  value_.clear();
  rows_.clear();
  row_count_ = 0;
  affected_rows_ = 0;
  error_.reset();
  fault_kind_ = Error::Fault::kNone;
  fault_.clear();
}

ResultReader::Step ResultReader::Bad(Error::Fault fault, std::string detail) {
  fault_kind_ = fault;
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
  using F = Error::Fault;
  if (payload.empty()) return Bad(F::kTruncatedPacket, "malformed packet: empty");
  switch (state_) {
    case State::kFirst: {
      uint8_t head = payload[0];
      if (head == kErrHeader) {
        Error e = ParseErr(payload);
        if (e.kind == Error::Kind::kInvalid) return Bad(e.fault, "malformed error packet");
        if (!error_) error_ = std::move(e);
        return Step::kDone;
      }
      if (head == kOkHeader) {
        OkPacket ok;
        F why = F::kNone;
        if (!ParseOk(payload, ok, &why)) return Bad(why, "malformed OK packet");
        if (first_result_) affected_rows_ = ok.affected_rows;
        return EndOfResult(ok.status);
      }
      if (head == kLocalInfileHeader) {
        // Never read a file of this machine for the server. The server answers the empty
        // packet with an OK or an error; either way the command counts as failed.
        if (!error_) {
          error_ = Other("local file request for '" + std::string(AsText(payload.subspan(1))) +
                         "' refused");
        }
        return Step::kSendEmpty;
      }
      if (IsEof(payload)) return Bad(F::kUnexpectedPacket, "malformed column count");
      Cursor c(payload);
      uint64_t n = c.LenEnc();
      if (!c.ok()) return Bad(FaultOf(c), "malformed column count");
      if (!c.empty()) return Bad(F::kExtraBytes, "malformed column count");
      if (n == 0 || n > 4096) return Bad(F::kBadColumnCount, "malformed column count");
      pending_columns_ = static_cast<size_t>(n);
      if (first_result_) result_columns_ = pending_columns_;
      columns_.clear();
      state_ = State::kColumns;
      return Step::kNeedPacket;
    }
    case State::kColumns: {
      // No definition is short enough to pass for an EOF packet.
      if (IsEof(payload)) return Bad(F::kUnexpectedPacket, "malformed column definition");
      Column col;
      F why = F::kNone;
      if (!ParseColumn(payload, col, &why)) return Bad(why, "malformed column definition");
      columns_.push_back(col);
      if (--pending_columns_ == 0) state_ = State::kColumnsEof;
      return Step::kNeedPacket;
    }
    case State::kColumnsEof:
      if (!IsEof(payload)) return Bad(F::kUnexpectedPacket, "missing EOF after column definitions");
      state_ = State::kRows;
      return Step::kNeedPacket;
    case State::kRows: {
      if (IsEof(payload)) return EndOfResult(EofStatus(payload));
      if (payload[0] == kErrHeader) {
        Error e = ParseErr(payload);
        if (e.kind == Error::Kind::kInvalid) return Bad(e.fault, "malformed error packet");
        if (!error_) error_ = std::move(e);
        return Step::kDone;
      }
      F why = F::kNone;
      bool ok = format_ == Format::kBinary ? SplitBinaryRow(payload, columns_, cells_, &why)
                                           : SplitTextRow(payload, columns_.size(), cells_, &why);
      if (!ok) return Bad(why, "malformed row");
      if (first_result_ && keep_ == Keep::kAllRows) return KeepRow();
      if (first_result_ && !has_row_) {
        has_row_ = true;
        if (columns_.size() == 1) {
          null_ = cells_[0].null;
          if (!null_) {
            bool conv = format_ == Format::kBinary
                            ? BinaryCellToText(columns_[0], cells_[0].bytes, value_)
                            : TextCellToText(columns_[0], cells_[0].bytes, value_);
            if (!conv) return Bad(F::kCorruptValue, "malformed value");
          }
        }
      }
      return Step::kNeedPacket;
    }
  }
  return Bad(F::kUnexpectedPacket, "unexpected packet");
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

ResultReader::Step ResultReader::KeepRow() {
  has_row_ = true;
  // Past the bound the rows are only counted; a failed read must still end in step.
  if (++row_count_ > max_rows_) {
    if (row_count_ == max_rows_ + 1) std::vector<std::optional<std::string>>().swap(rows_);
    return Step::kNeedPacket;
  }
  for (size_t i = 0; i < cells_.size(); ++i) {
    std::optional<std::string>& v = rows_.emplace_back();
    if (cells_[i].null) continue;
    v.emplace();
    bool conv = format_ == Format::kBinary ? BinaryCellToText(columns_[i], cells_[i].bytes, *v)
                                           : TextCellToText(columns_[i], cells_[i].bytes, *v);
    if (!conv) return Bad(Error::Fault::kCorruptValue, "malformed value");
  }
  return Step::kNeedPacket;
}

std::expected<Rows, Error> ResultReader::TakeRows() {
  if (error_) return std::unexpected(*error_);
  if (row_count_ > max_rows_) {
    return std::unexpected(Other("sql: result set has more than " + std::to_string(max_rows_) +
                                 " rows (" + std::to_string(row_count_) + ")"));
  }
  return Rows(result_columns_, std::move(rows_));
}

std::optional<Error> ResultReader::Failure() const { return error_; }

PrepareReader::Step PrepareReader::Bad(Error::Fault fault, std::string detail) {
  fault_kind_ = fault;
  fault_ = std::move(detail);
  return Step::kFault;
}

PrepareReader::Step PrepareReader::OnPacket(Bytes payload) {
  using F = Error::Fault;
  if (!started_) {
    started_ = true;
    if (IsErr(payload)) {
      Error e = ParseErr(payload);
      if (e.kind == Error::Kind::kInvalid) return Bad(e.fault, "malformed error packet");
      error_ = std::move(e);
      return Step::kDone;
    }
    F why = F::kNone;
    if (!ParsePrepareOk(payload, ok_, &why)) return Bad(why, "malformed prepare answer");
    params_left_ = ok_.params;
    params_eof_ = ok_.params != 0;
    columns_left_ = ok_.columns;
    columns_eof_ = ok_.columns != 0;
    return Finished() ? Step::kDone : Step::kNeedPacket;
  }
  // Only checked, not kept: the execute's answer repeats the column definitions.
  Column col;
  F why = F::kNone;
  if (params_left_ > 0 || (!params_eof_ && columns_left_ > 0)) {
    if (params_left_ > 0) {
      --params_left_;
    } else {
      --columns_left_;
    }
    // No definition is short enough to pass for an EOF packet.
    if (IsEof(payload)) return Bad(F::kUnexpectedPacket, "malformed prepare answer");
    if (!ParseColumn(payload, col, &why)) return Bad(why, "malformed prepare answer");
  } else {
    if (params_eof_) {
      params_eof_ = false;
    } else {
      columns_eof_ = false;
    }
    if (!IsEof(payload)) return Bad(F::kUnexpectedPacket, "malformed prepare answer");
  }
  return Finished() ? Step::kDone : Step::kNeedPacket;
}

}  // namespace mysql
