// The Range request header (RFC 7233, "bytes=" ranges only) and the pieces of a
// multipart/byteranges answer. Pure functions over text; used by the file server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// One satisfiable range: `length` bytes from `start`, already clipped to the content size.
struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;

  // "bytes FIRST-LAST/SIZE".
  std::string ContentRange(std::int64_t size) const;
  bool operator==(const ByteRange&) const = default;
};

enum class RangeError {
  kInvalid,    // not "bytes=", or a malformed range
  kNoOverlap,  // every range starts at or after the end of the content
};

// The message text of the error answer: "invalid range" / "invalid range: failed to overlap".
std::string_view RangeErrorText(RangeError e);

// Parses a Range header value against content of `size` bytes. An empty header gives no
// ranges. A suffix range "-N" covers the last N bytes (all of them when N > size). Ranges that
// select no byte (those starting at or after `size`, the suffix "-0", and every suffix when
// `size` is 0) are dropped; only when all are dropped is the result kNoOverlap. Every range
// returned holds at least one byte.
std::expected<std::vector<ByteRange>, RangeError> ParseRange(std::string_view header,
                                                             std::int64_t size);

// The sum of the ranges' lengths (an answer whose ranges add up to more than the content is not
// worth sending as ranges).
std::int64_t SumRanges(const std::vector<ByteRange>& ranges);

// Merges ranges that overlap or touch ("0-4,5-9" is "0-9"), whatever their order in the
// header. The merged ranges keep the order in which the first range of each was asked for, as a
// multipart answer lists its parts in the order of the request.
std::vector<ByteRange> CoalesceRanges(std::vector<ByteRange> ranges);

// The most ranges, after coalescing, that an answer sends as multipart/byteranges parts; a
// request for more gets the whole content with 200. Each part costs a part head of about 150
// bytes besides its content, so thousands of one-byte ranges would make an answer many times
// the file; the clients that ask for several ranges at once (document viewers, resuming
// downloaders) ask for a handful, and the whole file is always a correct answer to a Range
// request. With the ranges adding up to at most the content's size, the answer stays within
// the content's size plus about 2.5 KiB.
inline constexpr std::size_t kMaxRangeParts = 16;

// The delimiter and part head before range `index` of a multipart/byteranges body:
// ("\r\n" unless first) "--BOUNDARY\r\nContent-Range: ...\r\nContent-Type: ...\r\n\r\n".
std::string RangePartHead(std::string_view boundary, bool first, const ByteRange& range,
                          std::string_view content_type, std::int64_t size);
// The closing delimiter: "\r\n--BOUNDARY--\r\n".
std::string RangesClose(std::string_view boundary);
// The exact byte length of the whole multipart body for these ranges.
std::int64_t MultipartLength(const std::vector<ByteRange>& ranges, std::string_view boundary,
                             std::string_view content_type, std::int64_t size);

// 60 lowercase hexadecimal digits drawn from getrandom(2), for a multipart boundary.
std::string RandomBoundary();

}  // namespace http
