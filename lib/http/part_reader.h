// The lowest layer of the multipart/form-data reader: it splits a body into parts at
// "\r\n--boundary" and reads each part's header block, streaming, so that no part needs to be
// held whole. A delimiter counts only when a line end, a blank, a tab, "--" or the body's end
// follows it; the preamble before the first boundary and the epilogue after the last are
// skipped. Header blocks are lines ending in CRLF; a line beginning with a blank or a tab
// continues the field before it. Used by the form reader of http/multipart.cpp. One reader per
// body; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "http/headers.h"
#include "http/request.h"  // also asio::awaitable, after the standard headers

namespace http {

// The error of a part's header block that overruns its budget (and of a form reader's field
// budget).
inline constexpr std::string_view kMultipartTooLarge = "multipart: message too large";

class PartReader {
 public:
  PartReader(Body& body, std::string_view boundary);

  // Skips what is left of the current part and reads the next part's header block into
  // `header`, charging its bytes to `budget`. False at the closing boundary.
  asio::awaitable<std::expected<bool, std::string>> NextPart(Headers& header, std::int64_t& budget);
  // Reads content of the current part; 0 at its end.
  asio::awaitable<std::expected<std::size_t, std::string>> Read(std::span<char> out);

 private:
  enum class Found { kNone, kBoundary, kNeedMore };
  struct Scan {
    std::size_t content;  // bytes from pos_ that are certainly content
    Found found;          // what stands right after them
  };
  Scan ScanBoundary() const;
  // Appends body bytes to buf_; false once the body has ended.
  asio::awaitable<std::expected<bool, std::string>> Fill();
  // Makes sure `n` bytes are buffered from pos_ (fewer only at the body's end).
  asio::awaitable<std::expected<void, std::string>> Want(std::size_t n);
  // Reads and drops what is left of the current part, up to its delimiter.
  asio::awaitable<std::expected<void, std::string>> SkipRest();

  Body& body_;
  std::string delim_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
  bool part_done_ = false;
};

}  // namespace http
