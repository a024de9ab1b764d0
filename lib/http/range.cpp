/*
 * Turns a Range header into byte ranges clamped to the content, and builds the framing for a
 * multipart answer that carries several of them. ParseRange yields ranges that each hold at least
 * one byte and lie inside the content, which the inclusive end in ContentRange relies on.
 * CoalesceRanges can then merge overlaps, and MultipartLength adds up the very heads and closing
 * line that the other helpers produce, so the length can be known before any content is sent.
 */
#include "http/range.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>

#include "text/ascii.h"

namespace http {
namespace {

// A decimal integer with an optional sign, the whole text; nullopt on junk or overflow.
std::optional<std::int64_t> ParseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    // The sign is removed here because from_chars accepts none for an unsigned type. A second
    // sign, as in "+-5", therefore fails.
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  // A negative number may be one larger in magnitude than a positive one. That extreme value is
  // returned as INT64_MIN directly below, because it does not fit in int64_t before negation.
  if (v > kMax + (negative ? 1 : 0)) return std::nullopt;
  if (negative) return v == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(v);
  return static_cast<std::int64_t>(v);
}

}  // namespace

std::string ByteRange::ContentRange(std::int64_t size) const {
  // The header's end is inclusive: start 0 and length 500 of 1234 bytes give "bytes 0-499/1234".
  return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
         std::to_string(size);
}

std::string_view RangeErrorText(RangeError e) {
  return e == RangeError::kNoOverlap ? "invalid range: failed to overlap" : "invalid range";
}

std::expected<std::vector<ByteRange>, RangeError> ParseRange(std::string_view header,
                                                             std::int64_t size) {
  std::vector<ByteRange> ranges;
  // An empty result without an error means that no range was asked for. "bytes=" and "bytes=,"
  // also end that way, since empty list items are skipped.
  if (header.empty()) return ranges;
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return std::unexpected(RangeError::kInvalid);
  std::string_view list = header.substr(kUnit.size());
  bool dropped = false;
  while (true) {
    size_t comma = list.find(',');
    std::string_view part = text::TrimWhitespace(list.substr(0, comma));
    if (!part.empty()) {
      size_t dash = part.find('-');
      if (dash == std::string_view::npos) return std::unexpected(RangeError::kInvalid);
      std::string_view first = text::TrimWhitespace(part.substr(0, dash));
      std::string_view last = text::TrimWhitespace(part.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        // "-N": the last N bytes. "-0", or any suffix of empty content, selects no byte and is
        // as unsatisfiable as a range past the end.
        if (last.empty() || last.front() == '-') return std::unexpected(RangeError::kInvalid);
        auto n = ParseInt(last);
        if (!n || *n < 0) return std::unexpected(RangeError::kInvalid);
        // With a size of 10, "-3" gives start 7 and length 3, while "-50" is cut to the whole 10
        // bytes.
        std::int64_t len = std::min(*n, size);
        if (len == 0) {
          dropped = true;
        } else {
          r.start = size - len;
          r.length = len;
          ranges.push_back(r);
        }
      } else {
        auto a = ParseInt(first);
        if (!a || *a < 0) return std::unexpected(RangeError::kInvalid);
        // With a size of 10, "10-" starts just past the last byte. It is only noted as dropped,
        // because another range in the list may still be usable.
        if (*a >= size) {
          dropped = true;
        } else {
          r.start = *a;
          if (last.empty()) {
            r.length = size - r.start;
          } else {
            auto b = ParseInt(last);
            if (!b || r.start > *b) return std::unexpected(RangeError::kInvalid);
            // An end past the content is cut back: "5-99" of 10 bytes ends at 9 and has length 5.
            // As the start is below `size` and not above the given end, the length is at least 1.
            std::int64_t end = std::min(*b, size - 1);
            r.length = end - r.start + 1;
          }
          ranges.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  // One usable range is enough: "0-1,50-" of 10 bytes succeeds with the first range alone.
  // Malformed syntax has already returned kInvalid, whatever was dropped before it.
  if (dropped && ranges.empty()) return std::unexpected(RangeError::kNoOverlap);
  return ranges;
}

// Bytes shared by overlapping ranges are counted once per range, so the sum can exceed the content
// size unless the ranges were coalesced first.
std::int64_t SumRanges(const std::vector<ByteRange>& ranges) {
  std::int64_t sum = 0;
  for (const ByteRange& r : ranges) sum += r.length;
  return sum;
}

std::vector<ByteRange> CoalesceRanges(std::vector<ByteRange> ranges) {
  if (ranges.size() < 2) return ranges;
  // Merge in order of start, then put the merged ranges back in the order in which the first
  // range of each was asked for.
  std::vector<std::size_t> by_start(ranges.size());
  for (std::size_t i = 0; i < by_start.size(); ++i) by_start[i] = i;
  // Indices are sorted instead of the ranges themselves, so each range's place in the request is
  // still known when merging.
  std::stable_sort(by_start.begin(), by_start.end(),
                   [&](std::size_t a, std::size_t b) { return ranges[a].start < ranges[b].start; });
  struct Merged {
    std::size_t first_asked;
    std::int64_t start;
    std::int64_t end;  // one past the last byte
  };
  std::vector<Merged> merged;
  for (std::size_t i : by_start) {
    const ByteRange& r = ranges[i];
    // `end` is exclusive, so ranges that merely touch are merged too: 0-4 ends at 5, where 5-9
    // starts.
    if (!merged.empty() && r.start <= merged.back().end) {
      Merged& m = merged.back();
      // The maximum matters when a range lies inside the merged one: 2-3 after 0-9 must not
      // shorten it.
      m.end = std::max(m.end, r.start + r.length);
      m.first_asked = std::min(m.first_asked, i);
    } else {
      merged.push_back({i, r.start, r.start + r.length});
    }
  }
  // For "5-9,0-1,8-12" the merged list is 0-1 (asked second) and 5-12 (asked first), and this puts
  // 5-12 in front. No two entries share an index, so the sort need not be stable.
  std::sort(merged.begin(), merged.end(),
            [](const Merged& a, const Merged& b) { return a.first_asked < b.first_asked; });
  std::vector<ByteRange> out;
  out.reserve(merged.size());
  for (const Merged& m : merged) out.push_back({m.start, m.end - m.start});
  return out;
}

std::string RangePartHead(std::string_view boundary, bool first, const ByteRange& range,
                          std::string_view content_type, std::int64_t size) {
  // The line break before a later delimiter ends the previous range's bytes; the first part has
  // nothing before it to end.
  std::string head = first ? "--" : "\r\n--";
  head += boundary;
  head += "\r\nContent-Range: ";
  head += range.ContentRange(size);
  head += "\r\nContent-Type: ";
  head += content_type;
  head += "\r\n\r\n";
  return head;
}

std::string RangesClose(std::string_view boundary) {
  std::string close = "\r\n--";
  close += boundary;
  close += "--\r\n";
  return close;
}

std::int64_t MultipartLength(const std::vector<ByteRange>& ranges, std::string_view boundary,
                             std::string_view content_type, std::int64_t size) {
  std::int64_t total = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    // The heads are really built, because their length varies with the digits in each
    // Content-Range. The result matches the body only if that is written with the same ranges,
    // boundary, type and size.
    total += static_cast<std::int64_t>(
                 RangePartHead(boundary, i == 0, ranges[i], content_type, size).size()) +
             ranges[i].length;
  }
  return total + static_cast<std::int64_t>(RangesClose(boundary).size());
}

std::string RandomBoundary() {
  unsigned char bytes[30];
  size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from `got` until the buffer is full.
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // cannot happen on Linux >= 3.17 with a valid buffer; the zeros stay a boundary
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) {
    // High half first, so 0x3f becomes "3f". The 30 bytes give 60 characters, within the 70 that
    // MIME allows, and hex digits need no quoting in a header parameter.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace http
