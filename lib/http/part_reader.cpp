#include "http/part_reader.h"

#include <algorithm>
#include <cstring>

#include "text/ascii.h"

namespace http {
namespace {

// Adds the fields of a part's header block (lines ending in CRLF, without the empty line) to
// `header`. A line that begins with a blank or a tab continues the field before it: it is
// joined to that field's value by one blank. A field's value is built whole before it is
// added, so a field folded over many lines costs time in proportion to its length. False on a
// malformed line, or a continuation with no field before it.
bool ParseHeaderBlock(std::string_view block, Headers& header) {
  std::string name, value;
  bool pending = false;  // name and value hold a field still to be added
  while (!block.empty()) {
    std::size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block.remove_prefix(eol + 2);
    if (line[0] == ' ' || line[0] == '\t') {  // a folded continuation line
      if (!pending) return false;
      value += ' ';
      value += text::TrimWhitespace(line);
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view field = line.substr(0, colon);
    for (char c : field) {
      if (!text::IsMimeTokenChar(c)) return false;
    }
    if (pending) header.Add(std::move(name), std::move(value));
    name = std::string(field);
    value = std::string(text::TrimWhitespace(line.substr(colon + 1)));
    pending = true;
  }
  if (pending) header.Add(std::move(name), std::move(value));
  return true;
}

}  // namespace

// The stream is read as if it began with "\r\n", so the first boundary line needs no special
// case: the preamble is just a part to skip.
PartReader::PartReader(Body& body, std::string_view boundary)
    : body_(body), delim_("\r\n--" + std::string(boundary)), buf_("\r\n") {}

PartReader::Scan PartReader::ScanBoundary() const {
  std::size_t from = pos_;
  for (;;) {
    std::size_t at = buf_.find(delim_, from);
    if (at == std::string::npos) {
      // The last delim_.size() - 1 bytes may begin a delimiter still to arrive.
      std::size_t keep = delim_.size() - 1;
      std::size_t safe = buf_.size() > pos_ + keep ? buf_.size() - keep : pos_;
      return {safe - pos_, Found::kNone};
    }
    // A delimiter counts when a line end, white space, "--" or the body's end follows it.
    std::size_t after = at + delim_.size();
    if (after == buf_.size()) return {at - pos_, eof_ ? Found::kBoundary : Found::kNeedMore};
    char c = buf_[after];
    if (text::IsWhitespace(c)) return {at - pos_, Found::kBoundary};
    if (c == '-') {
      if (after + 1 == buf_.size() && !eof_) return {at - pos_, Found::kNeedMore};
      if (after + 1 < buf_.size() && buf_[after + 1] == '-') return {at - pos_, Found::kBoundary};
    }
    from = at + 1;
  }
}

asio::awaitable<std::expected<bool, std::string>> PartReader::Fill() {
  if (eof_) co_return false;
  // Drop consumed bytes now and then so the buffer stays near one read's size.
  if (pos_ > 65536 && pos_ * 2 > buf_.size()) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  char chunk[16384];
  auto n = co_await body_.Read(std::span<char>(chunk, sizeof chunk));
  if (!n) co_return std::unexpected(n.error());
  if (*n == 0) {
    eof_ = true;
    co_return false;
  }
  buf_.append(chunk, *n);
  co_return true;
}

asio::awaitable<std::expected<void, std::string>> PartReader::Want(std::size_t n) {
  while (buf_.size() - pos_ < n) {
    auto more = co_await Fill();
    if (!more) co_return std::unexpected(more.error());
    if (!*more) break;
  }
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<std::size_t, std::string>> PartReader::Read(std::span<char> out) {
  if (part_done_) co_return std::size_t{0};
  for (;;) {
    Scan scan = ScanBoundary();
    if (scan.content > 0) {
      std::size_t n = std::min(out.size(), scan.content);
      std::memcpy(out.data(), buf_.data() + pos_, n);
      pos_ += n;
      co_return n;
    }
    if (scan.found == Found::kBoundary) {
      part_done_ = true;
      co_return std::size_t{0};
    }
    if (eof_) co_return std::unexpected(std::string("multipart: unexpected end of body"));
    auto more = co_await Fill();
    if (!more) co_return std::unexpected(more.error());
  }
}

asio::awaitable<std::expected<void, std::string>> PartReader::SkipRest() {
  char scratch[16384];
  for (;;) {
    auto n = co_await Read(std::span<char>(scratch, sizeof scratch));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return std::expected<void, std::string>{};
  }
}

asio::awaitable<std::expected<bool, std::string>> PartReader::NextPart(Headers& header,
                                                                       std::int64_t& budget) {
  if (auto skipped = co_await SkipRest(); !skipped) co_return std::unexpected(skipped.error());
  pos_ += delim_.size();
  if (auto ok = co_await Want(2); !ok) co_return std::unexpected(ok.error());
  if (buf_.compare(pos_, 2, "--") == 0) co_return false;  // the epilogue is ignored
  // Transport padding: blanks and tabs before the line end.
  for (;;) {
    if (auto ok = co_await Want(1); !ok) co_return std::unexpected(ok.error());
    if (pos_ == buf_.size() || (buf_[pos_] != ' ' && buf_[pos_] != '\t')) break;
    ++pos_;
  }
  if (auto ok = co_await Want(2); !ok) co_return std::unexpected(ok.error());
  if (buf_.compare(pos_, 2, "\r\n") != 0) {
    co_return std::unexpected(std::string("multipart: malformed boundary line"));
  }
  pos_ += 2;
  part_done_ = false;

  // The header block, up to and including its empty line. Each search resumes where the last
  // one gave up, less the 3 bytes that may begin the end marker, so a long block is scanned
  // once. `scanned` counts from pos_, because Fill may move the buffered bytes.
  std::size_t end;
  std::size_t scanned = 0;
  for (;;) {
    if (buf_.compare(pos_, 2, "\r\n") == 0) {
      end = pos_;
      break;
    }
    if (auto at = buf_.find("\r\n\r\n", pos_ + scanned); at != std::string::npos) {
      end = at + 2;
      break;
    }
    if (static_cast<std::int64_t>(buf_.size() - pos_) > budget) {
      co_return std::unexpected(std::string(kMultipartTooLarge));
    }
    scanned = std::max(scanned, buf_.size() - pos_ < 3 ? 0 : buf_.size() - pos_ - 3);
    auto more = co_await Fill();
    if (!more) co_return std::unexpected(more.error());
    if (!*more) co_return std::unexpected(std::string("multipart: unexpected end of body"));
  }
  std::string_view block(buf_.data() + pos_, end - pos_);
  budget -= static_cast<std::int64_t>(block.size() + 2);
  if (budget < 0) co_return std::unexpected(std::string(kMultipartTooLarge));
  pos_ = end + 2;

  if (!ParseHeaderBlock(block, header)) {
    co_return std::unexpected(std::string("multipart: malformed header"));
  }
  co_return true;
}

}  // namespace http
