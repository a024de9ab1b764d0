// The Range header parser on arbitrary text, against a few fixed content sizes. Every range it
// returns lies inside the content and holds a byte; the multipart/byteranges length it predicts
// equals the bytes that the part heads, the ranges and the closing delimiter actually add up to;
// coalescing keeps exactly the bytes asked for, in ranges that neither overlap nor touch.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_util.h"
#include "http/range.h"

namespace {

constexpr std::int64_t kSizes[] = {0, 1, 10000};
constexpr std::string_view kBoundary = "0123456789abcdef";
constexpr std::string_view kType = "text/plain; charset=utf-8";

// The merged ranges cover exactly the bytes of the given ones, and no two of them overlap or
// touch.
void CheckCoalesced(const std::vector<http::ByteRange>& ranges, std::int64_t content) {
  const std::vector<http::ByteRange> merged = http::CoalesceRanges(ranges);
  FUZZ_CHECK(merged.size() <= ranges.size());
  FUZZ_CHECK(merged.empty() == ranges.empty());
  std::vector<bool> asked(static_cast<std::size_t>(content)), sent(asked.size());
  for (const http::ByteRange& r : ranges) {
    for (std::int64_t i = r.start; i < r.start + r.length; ++i) asked[i] = true;
  }
  for (const http::ByteRange& r : merged) {
    FUZZ_CHECK(r.start >= 0 && r.length >= 1 && r.length <= content - r.start);
    for (std::int64_t i = r.start; i < r.start + r.length; ++i) sent[i] = true;
    for (const http::ByteRange& other : merged) {
      if (&other == &r) continue;
      FUZZ_CHECK(other.start + other.length < r.start || r.start + r.length < other.start);
    }
  }
  FUZZ_CHECK(asked == sent);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view header = fuzz::AsView(bytes, size);
  for (std::int64_t content : kSizes) {
    auto ranges = http::ParseRange(header, content);
    if (!ranges) {
      FUZZ_CHECK(!http::RangeErrorText(ranges.error()).empty());
      continue;
    }
    if (header.empty()) FUZZ_CHECK(ranges->empty());
    std::int64_t sum = 0;
    std::int64_t body = 0;
    for (std::size_t i = 0; i < ranges->size(); ++i) {
      const http::ByteRange& r = (*ranges)[i];
      FUZZ_CHECK(r.start >= 0 && r.length >= 1);
      FUZZ_CHECK(r.start <= content && r.length <= content - r.start);
      FUZZ_CHECK(r.ContentRange(content).starts_with("bytes "));
      sum += r.length;
      body += static_cast<std::int64_t>(
                  http::RangePartHead(kBoundary, i == 0, r, kType, content).size()) +
              r.length;
    }
    body += static_cast<std::int64_t>(http::RangesClose(kBoundary).size());
    FUZZ_CHECK(http::SumRanges(*ranges) == sum);
    if (!ranges->empty()) {
      FUZZ_CHECK(http::MultipartLength(*ranges, kBoundary, kType, content) == body);
    }
    CheckCoalesced(*ranges, content);
  }
  return 0;
}
