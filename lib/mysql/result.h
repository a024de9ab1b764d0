// Reading a command's answer as a sans-I/O state machine: an OK or error packet, or a result set
// (column count, column definitions, EOF, rows, EOF), possibly followed by further results. The
// connection feeds it every packet until it says done; it keeps the first row's only value as
// text, or (when asked) every row of the first result set, and reads the rest to the end. Also
// reads the answer to COM_STMT_PREPARE. Used by Connection; unit-tested on scripted packets.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "mysql/error.h"
#include "mysql/packet.h"
#include "mysql/protocol.h"
#include "mysql/rows.h"
#include "mysql/value.h"

namespace mysql {

class ResultReader {
 public:
  enum class Format { kText, kBinary };
  enum class Step {
    kNeedPacket,  // feed the next packet
    kSendEmpty,   // a local-file request: send an empty packet (refusing it), then feed on
    kDone,        // the answer is complete; see Outcome()
    kFault,       // a protocol fault; the connection is unusable (FaultKind(), Fault())
  };

  enum class Keep {
    kFirstValue,  // the first row's only value (Value())
    kAllRows,     // every row of the first result set, all columns (TakeRows())
  };

  // Starts on a new answer; buffers are kept from earlier answers. With kAllRows at most
  // `max_rows` rows are kept: the rest are still read to the end, so the connection stays in
  // step, and TakeRows() then fails.
  void Start(Format format, Keep keep = Keep::kFirstValue, size_t max_rows = 0);
  Step OnPacket(Bytes payload);

  // After kDone: the first row's only value as text, or why there is none (the server's error,
  // no row, more than one column, NULL, a refused local-file request).
  std::expected<std::string, Error> Value() const;
  // After kDone with kAllRows: the first result set's rows (none, of no columns, when the answer
  // was an OK packet), or the failure: the server's error, a refused local-file request, or
  // more rows than `max_rows` (kOther). Moves the rows out.
  std::expected<Rows, Error> TakeRows();
  // After kDone: whether the answer was a success (no error packet, no refused file request).
  std::optional<Error> Failure() const;
  // After kFault: which fault, and the detail for the diagnostic line.
  Error::Fault FaultKind() const { return fault_kind_; }
  const std::string& Fault() const { return fault_; }
  // After kDone: the affected-rows count of the first result's OK packet (0 when the first
  // result was a result set). Without the found-rows capability, which the client does not ask
  // for, an UPDATE counts the rows it changed, not those it matched.
  uint64_t AffectedRows() const { return affected_rows_; }

 private:
  enum class State { kFirst, kColumns, kColumnsEof, kRows };
  Step Bad(Error::Fault fault, std::string detail);
  Step EndOfResult(uint16_t status);
  Step KeepRow();  // kAllRows: the row in cells_

  Format format_ = Format::kBinary;
  Keep keep_ = Keep::kFirstValue;
  size_t max_rows_ = 0;
  State state_ = State::kFirst;
  size_t pending_columns_ = 0;
  bool first_result_ = true;  // only the first result set's first row is taken
  std::vector<Column> columns_;
  std::vector<Cell> cells_;
  size_t result_columns_ = 0;
  bool has_row_ = false;
  bool null_ = false;
  std::string value_;
  std::vector<std::optional<std::string>> rows_;  // kAllRows: row-major values
  size_t row_count_ = 0;                          // rows of the first result set seen
  uint64_t affected_rows_ = 0;
  std::optional<Error> error_;
  Error::Fault fault_kind_ = Error::Fault::kNone;
  std::string fault_;
};

// The answer to COM_STMT_PREPARE: a prepare OK with its parameter and column definitions (each
// list ended by an EOF packet), or an error packet.
class PrepareReader {
 public:
  enum class Step { kNeedPacket, kDone, kFault };
  void Start() { *this = PrepareReader(); }
  Step OnPacket(Bytes payload);

  const PrepareOk& Ok() const { return ok_; }
  const std::optional<Error>& Failure() const { return error_; }
  Error::Fault FaultKind() const { return fault_kind_; }
  const std::string& Fault() const { return fault_; }

 private:
  Step Bad(Error::Fault fault, std::string detail);
  bool Finished() const {
    return params_left_ == 0 && !params_eof_ && columns_left_ == 0 && !columns_eof_;
  }

  bool started_ = false;
  size_t params_left_ = 0;
  bool params_eof_ = false;
  size_t columns_left_ = 0;
  bool columns_eof_ = false;
  PrepareOk ok_;
  std::optional<Error> error_;
  Error::Fault fault_kind_ = Error::Fault::kNone;
  std::string fault_;
};

}  // namespace mysql
