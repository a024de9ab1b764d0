// The Range header parser on arbitrary text, against a few fixed content sizes. Every range it
// returns lies inside the content; the multipart/byteranges length it predicts equals the bytes
// that the part heads, the ranges and the closing delimiter actually add up to.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "http/range.h"

namespace {

constexpr std::int64_t kSizes[] = {0, 1, 10000};
constexpr std::string_view kBoundary = "0123456789abcdef";
constexpr std::string_view kType = "text/plain; charset=utf-8";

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
      FUZZ_CHECK(r.start >= 0 && r.length >= 0);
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
  }
  return 0;
}
