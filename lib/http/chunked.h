// The decoder of a chunked request body: a pure state machine over bytes. The connection feeds
// it whatever arrived; it copies the data bytes out and consumes the framing (chunk-size lines
// with their extensions, the CRLF after each chunk, the last chunk and the trailer, which is
// read and dropped). Limits: a chunk-size line of at most 4,096 bytes, a trailer of at most
// 4,096 bytes. One decoder per body; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace http {

class ChunkedDecoder {
 public:
  enum class Status { kOk, kDone, kError };
  struct Step {
    std::size_t consumed = 0;  // input bytes used
    std::size_t produced = 0;  // data bytes written to out
    Status status = Status::kOk;
  };

  // Decodes as much of `in` as fits into `out`. kOk: feed more (the unconsumed input again,
  // followed by new bytes); kDone: the body has ended (consumed stops right after it); kError:
  // the framing is malformed (see ErrorText). Stops early once `out` is full.
  Step Decode(std::string_view in, std::span<char> out);

  bool Done() const { return state_ == State::kDone; }
  const std::string& ErrorText() const { return error_; }

 private:
  enum class State { kSizeLine, kData, kDataCr, kDataLf, kTrailer, kDone, kError };
  Step Fail(Step step, std::string text);
  bool ParseSizeLine();

  State state_ = State::kSizeLine;
  std::string line_;             // the chunk-size line gathered so far
  std::uint64_t remaining_ = 0;  // data bytes left in the current chunk
  std::size_t trailer_bytes_ = 0;
  bool trailer_line_empty_ = true;  // no byte seen yet on the current trailer line but "\r"
  std::string error_;
};

}  // namespace http
