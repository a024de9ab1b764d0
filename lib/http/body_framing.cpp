/*
 * Tracks one request body through Start, then reads by Take or by DirectReadSize and Took, until
 * it has ended or failed. Counted bodies run down remaining_, while chunked ones leave the end and
 * the errors to the decoder.
 */
#include "http/body_framing.h"

#include <algorithm>
#include <cstring>

namespace http {

void BodyFraming::Start(bool chunked, std::int64_t content_length) {
  chunked_ = chunked;
  remaining_ = chunked ? -1 : content_length;
  decoder_ = ChunkedDecoder();
  // A body of length 0 has ended before any read; a chunked one ends only when the decoder says
  // so.
  ended_ = !chunked && remaining_ == 0;
  failed_ = false;
  error_.clear();
  expect_continue_ = false;
  continue_sent_ = false;
}

std::unexpected<std::string> BodyFraming::Fail(std::string text) {
  failed_ = true;
  error_ = std::move(text);
  return std::unexpected(error_);
}

bool BodyFraming::MayBeArriving() const {
  if (ended_ || failed_) return false;
  return !ContinuePending();
}

bool BodyFraming::MoreThanLeft(std::size_t limit) const {
  return !chunked_ && static_cast<std::uint64_t>(remaining_) > limit;
}

BodyFraming::Step BodyFraming::Take(std::string_view in, std::span<char> out) {
  if (chunked_) {
    auto step = decoder_.Decode(in, out);
    if (step.status == ChunkedDecoder::Status::kError) {
      Fail(decoder_.ErrorText());
    } else if (step.status == ChunkedDecoder::Status::kDone) {
      ended_ = true;
    }
    return {step.consumed, step.produced};
  }
  // Stops at the body's end, so bytes after it stay in `in`: with 5 remaining, 20 in `in` and room
  // for 100, it takes 5.
  std::size_t n = std::min(DirectReadSize(out.size()), in.size());
  std::memcpy(out.data(), in.data(), n);
  Took(n);
  return {n, n};
}

std::size_t BodyFraming::DirectReadSize(std::size_t want) const {
  if (chunked_) return 0;
  if (static_cast<std::uint64_t>(remaining_) < want) return static_cast<std::size_t>(remaining_);
  return want;
}

void BodyFraming::Took(std::size_t n) {
  remaining_ -= static_cast<std::int64_t>(n);
  if (remaining_ == 0) ended_ = true;
}

}  // namespace http
