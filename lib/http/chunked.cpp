/*
 * Decodes chunked coding as a state machine that keeps its progress in members, so input may be
 * cut anywhere. The states cycle through size line, data and the CRLF after it until a size of 0
 * leads to the trailer, whose empty line ends the body. Once done or failed, the decoder stays so,
 * and later calls repeat that status.
 */
#include "http/chunked.h"

#include <algorithm>
#include <cstring>

#include "text/ascii.h"

namespace http {
namespace {

constexpr std::size_t kMaxLine = 4096;
constexpr std::size_t kMaxTrailer = 4096;

}  // namespace

ChunkedDecoder::Step ChunkedDecoder::Fail(Step step, std::string text) {
  state_ = State::kError;
  error_ = std::move(text);
  step.status = Status::kError;
  return step;
}

// The size line without its line end: hex digits, then an optional extension after ";" that
// is ignored; trailing blanks are allowed.
bool ChunkedDecoder::ParseSizeLine() {
  std::string_view line = line_;
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  line = line.substr(0, line.find(';'));
  if (line.empty()) {
    error_ = "empty hex number for chunk length";
    return false;
  }
  // For "1a;x=1" the line is now "1a": n becomes 1, then 1 * 16 + 10 = 26.
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    int v = text::HexDigitValue(line[i]);
    if (v < 0) {
      error_ = "invalid byte in chunk length";
      return false;
    }
    // Sixteen hex digits fill 64 bits; a seventeenth is refused before the shift could drop high
    // bits. Leading zeros count as digits too.
    if (i >= 16) {
      error_ = "http chunk length too large";
      return false;
    }
    n = (n << 4) | static_cast<unsigned>(v);
  }
  if (n > static_cast<std::uint64_t>(INT64_MAX)) {
    error_ = "http chunk length too large";
    return false;
  }
  remaining_ = n;
  return true;
}

ChunkedDecoder::Step ChunkedDecoder::Decode(std::string_view in, std::span<char> out) {
  Step step;
  std::size_t i = 0;
  while (i < in.size()) {
    switch (state_) {
      case State::kSizeLine: {
        const void* nl = std::memchr(in.data() + i, '\n', in.size() - i);
        std::size_t end = nl ? static_cast<const char*>(nl) - in.data() : in.size();
        // Checked before appending, so line_ stays below the limit however the line is split over
        // calls.
        if (line_.size() + (end - i) >= kMaxLine) {
          step.consumed = i;
          return Fail(step, "header line too long");
        }
        line_.append(in.data() + i, end - i);
        i = end;
        // No line end yet: the part is kept in line_ and counts as consumed, so the next call goes
        // on with new bytes.
        if (nl == nullptr) break;
        ++i;  // the "\n"
        if (!ParseSizeLine()) {
          step.consumed = i;
          return Fail(step, error_);
        }
        line_.clear();
        state_ = remaining_ == 0 ? State::kTrailer : State::kData;
        trailer_line_empty_ = true;
        break;
      }
      case State::kData: {
        std::size_t room = out.size() - step.produced;
        // A full `out` stops decoding only while data is still due. With room for 5,
        // "5\r\nhello\r\n0\r\n\r\n" is read to its end in one call: 15 bytes consumed, 5 produced,
        // kDone.
        if (room == 0) {
          step.consumed = i;
          return step;
        }
        std::size_t n = std::min(room, in.size() - i);
        if (remaining_ < n) n = static_cast<std::size_t>(remaining_);
        std::memcpy(out.data() + step.produced, in.data() + i, n);
        step.produced += n;
        i += n;
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::kDataCr;
        break;
      }
      case State::kDataCr:
        if (in[i] != '\r') {
          step.consumed = i;
          return Fail(step, "malformed chunked encoding");
        }
        ++i;
        state_ = State::kDataLf;
        break;
      case State::kDataLf:
        if (in[i] != '\n') {
          step.consumed = i;
          return Fail(step, "malformed chunked encoding");
        }
        ++i;
        state_ = State::kSizeLine;
        break;
      case State::kTrailer: {
        // Trailer fields are read and dropped; an empty line ends the body.
        char c = in[i++];
        // Counts across lines and calls, line ends included, so many short lines reach the limit
        // as well.
        if (++trailer_bytes_ > kMaxTrailer) {
          step.consumed = i;
          return Fail(step, "http: suspiciously long trailer after chunked body");
        }
        if (c == '\n') {
          if (trailer_line_empty_) {
            state_ = State::kDone;
            step.consumed = i;
            step.status = Status::kDone;
            return step;
          }
          trailer_line_empty_ = true;
        } else if (c != '\r') {
          trailer_line_empty_ = false;
        }
        break;
      }
      case State::kDone:
        step.consumed = i;
        step.status = Status::kDone;
        return step;
      case State::kError:
        step.consumed = i;
        step.status = Status::kError;
        return step;
    }
  }
  step.consumed = i;
  // With empty input the loop never runs, so a body already done or failed is reported here.
  if (state_ == State::kDone) step.status = Status::kDone;
  if (state_ == State::kError) step.status = Status::kError;
  return step;
}

}  // namespace http
