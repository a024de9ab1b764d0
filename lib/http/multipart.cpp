// The multipart/form-data reader and the media-type parser.
#include "http/multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <span>

namespace http {
namespace {

using Status = std::expected<void, std::string>;

constexpr std::string_view kTooLarge = "multipart: message too large";

// --- Media types -----------------------------------------------------------------------------

bool IsTSpecial(unsigned char c) { return std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr && c; }
bool IsTokenChar(unsigned char c) { return c > 0x20 && c < 0x7F && !IsTSpecial(c); }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view ConsumeToken(std::string_view& v) {
  std::size_t n = 0;
  while (n < v.size() && IsTokenChar(v[n])) ++n;
  std::string_view token = v.substr(0, n);
  v.remove_prefix(n);
  return token;
}

// A token or a quoted-string. A backslash escapes only a special character; before any other
// it stands for itself (some browsers send Windows paths unescaped).
std::optional<std::string> ConsumeValue(std::string_view& v) {
  if (v.empty()) return std::nullopt;
  if (v[0] != '"') {
    std::string_view token = ConsumeToken(v);
    if (token.empty()) return std::nullopt;
    return std::string(token);
  }
  std::string out;
  for (std::size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') {
      v.remove_prefix(i + 1);
      return out;
    }
    if (c == '\\' && i + 1 < v.size() && IsTSpecial(v[i + 1])) {
      out += v[++i];
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    out += c;
  }
  return std::nullopt;  // no closing quote
}

// The last element of a file name, as a path's base name.
std::string BaseName(std::string_view name) {
  if (name.empty()) return ".";
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (name == "/") return "/";
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return std::string(name);
}

// --- The part reader -------------------------------------------------------------------------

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
      value += TrimSpace(line);
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view field = line.substr(0, colon);
    for (unsigned char c : field) {
      if (!IsTokenChar(c)) return false;
    }
    if (pending) header.Add(std::move(name), std::move(value));
    name = std::string(field);
    value = std::string(TrimSpace(line.substr(colon + 1)));
    pending = true;
  }
  if (pending) header.Add(std::move(name), std::move(value));
  return true;
}

// Splits a body into parts at "\r\n--boundary". The stream is read as if it began with "\r\n",
// so the first boundary line needs no special case: the preamble is just a part to skip.
class PartReader {
 public:
  PartReader(Body& body, std::string_view boundary)
      : body_(body), delim_("\r\n--" + std::string(boundary)), buf_("\r\n") {}

  // Skips what is left of the current part and reads the next part's header block, charging
  // its bytes to `budget`. False at the closing boundary.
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
  asio::awaitable<Status> Want(std::size_t n);

  Body& body_;
  std::string delim_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
  bool part_done_ = false;
};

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
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return {at - pos_, Found::kBoundary};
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

asio::awaitable<Status> PartReader::Want(std::size_t n) {
  while (buf_.size() - pos_ < n) {
    auto more = co_await Fill();
    if (!more) co_return std::unexpected(more.error());
    if (!*more) break;
  }
  co_return Status{};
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

asio::awaitable<std::expected<bool, std::string>> PartReader::NextPart(Headers& header,
                                                                       std::int64_t& budget) {
  char scratch[16384];
  for (;;) {
    auto n = co_await Read(std::span<char>(scratch, sizeof scratch));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) break;
  }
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
      co_return std::unexpected(std::string(kTooLarge));
    }
    scanned = std::max(scanned, buf_.size() - pos_ < 3 ? 0 : buf_.size() - pos_ - 3);
    auto more = co_await Fill();
    if (!more) co_return std::unexpected(more.error());
    if (!*more) co_return std::unexpected(std::string("multipart: unexpected end of body"));
  }
  std::string_view block(buf_.data() + pos_, end - pos_);
  budget -= static_cast<std::int64_t>(block.size() + 2);
  if (budget < 0) co_return std::unexpected(std::string(kTooLarge));
  pos_ = end + 2;

  if (!ParseHeaderBlock(block, header)) {
    co_return std::unexpected(std::string("multipart: malformed header"));
  }
  co_return true;
}

// --- Temporary files -------------------------------------------------------------------------

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

// Creates "multipart-<digits>" exclusively, so an existing file (or a planted link) is never
// opened; the name holds no outside input.
std::expected<int, std::string> CreateTempFile(std::string& path) {
  std::random_device rd;
  std::string dir = TempDir();
  for (int attempt = 0; attempt < 10000; ++attempt) {
    path = dir + "/multipart-" + std::to_string(rd());
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) {
      return std::unexpected("open " + path + ": " + std::strerror(errno));
    }
  }
  return std::unexpected(std::string("multipart: no free temporary file name"));
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string("write temporary file: ") + std::strerror(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Reads up to `limit` + 1 content bytes of the current part into `out`.
asio::awaitable<Status> ReadUpTo(PartReader& reader, std::string& out, std::int64_t limit) {
  char chunk[16384];
  while (static_cast<std::int64_t>(out.size()) <= limit) {
    std::size_t want = static_cast<std::size_t>(
        std::min<std::int64_t>(sizeof chunk, limit + 1 - static_cast<std::int64_t>(out.size())));
    auto n = co_await reader.Read(std::span<char>(chunk, want));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) break;
    out.append(chunk, *n);
  }
  co_return Status{};
}

// Reads a whole form. The form's temporary file is removed unless the form is released to the
// caller.
class FormReader {
 public:
  FormReader(Body& body, std::string_view boundary, MultipartLimits limits)
      : parts_(body, boundary), file_memory_(limits.file_memory), budget_(limits.field_budget) {}
  ~FormReader() {
    if (fd_ >= 0) ::close(fd_);
    if (!released) RemoveTempFiles(form.temp_files);
  }

  asio::awaitable<Status> Run();

  MultipartForm form;
  bool released = false;

 private:
  asio::awaitable<Status> ReadField(std::string name);
  asio::awaitable<Status> ReadFile(FilePart part);
  asio::awaitable<Status> SpillToFile(FilePart& part, std::string_view head);

  PartReader parts_;
  std::int64_t file_memory_;
  std::int64_t budget_;
  int fd_ = -1;
  std::int64_t file_offset_ = 0;
};

asio::awaitable<Status> FormReader::Run() {
  for (;;) {
    Headers header;
    auto more = co_await parts_.NextPart(header, budget_);
    if (!more) co_return std::unexpected(more.error());
    if (!*more) co_return Status{};

    std::string name, filename;
    if (auto cd = ParseMediaType(header.Value("Content-Disposition"));
        cd && cd->type == "form-data") {
      if (auto* n = cd->Param("name")) name = *n;
      if (auto* f = cd->Param("filename"); f && !f->empty()) filename = BaseName(*f);
    }
    if (name.empty()) continue;  // not a form field; NextPart skips its content

    Status ok;
    if (filename.empty()) {
      ok = co_await ReadField(std::move(name));
    } else {
      FilePart part;
      part.field = std::move(name);
      part.filename = std::move(filename);
      part.header = std::move(header);
      ok = co_await ReadFile(std::move(part));
    }
    if (!ok) co_return ok;
  }
}

asio::awaitable<Status> FormReader::ReadField(std::string name) {
  budget_ -= static_cast<std::int64_t>(name.size());
  if (budget_ < 0) co_return std::unexpected(std::string(kTooLarge));
  std::string content;
  if (auto ok = co_await ReadUpTo(parts_, content, budget_); !ok) co_return ok;
  budget_ -= static_cast<std::int64_t>(content.size());
  if (budget_ < 0) co_return std::unexpected(std::string(kTooLarge));
  form.values.emplace_back(std::move(name), std::move(content));
  co_return Status{};
}

asio::awaitable<Status> FormReader::ReadFile(FilePart part) {
  std::string content;
  if (auto ok = co_await ReadUpTo(parts_, content, file_memory_); !ok) co_return ok;
  if (static_cast<std::int64_t>(content.size()) <= file_memory_) {
    file_memory_ -= static_cast<std::int64_t>(content.size());
    part.size = static_cast<std::int64_t>(content.size());
    part.content = std::move(content);
  } else if (auto ok = co_await SpillToFile(part, content); !ok) {
    co_return ok;
  }
  form.files.push_back(std::move(part));
  co_return Status{};
}

// Writes a part too big for memory to the form's temporary file, created on first need:
// `head` (what was read so far) and the rest of the part.
asio::awaitable<Status> FormReader::SpillToFile(FilePart& part, std::string_view head) {
  if (fd_ < 0) {
    std::string path;
    auto fd = CreateTempFile(path);
    if (!fd) co_return std::unexpected(fd.error());
    fd_ = *fd;
    form.temp_files.push_back(path);
  }
  part.temp_path = form.temp_files.back();
  part.temp_offset = file_offset_;
  std::vector<char> chunk(32768);
  for (std::string_view data = head;;) {
    if (auto ok = WriteAll(fd_, data); !ok) co_return ok;
    part.size += static_cast<std::int64_t>(data.size());
    auto n = co_await parts_.Read(std::span<char>(chunk));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) break;
    data = std::string_view(chunk.data(), *n);
  }
  file_offset_ += part.size;
  co_return Status{};
}

}  // namespace

const std::string* MediaType::Param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return &v;
  }
  return nullptr;
}

std::expected<MediaType, std::string> ParseMediaType(std::string_view text) {
  MediaType mt;
  auto semi = text.find(';');
  std::string_view base = TrimSpace(text.substr(0, semi));
  std::string_view rest = semi == std::string_view::npos ? std::string_view{} : text.substr(semi);
  std::string_view v = base;
  if (ConsumeToken(v).empty()) return std::unexpected(std::string("mime: no media type"));
  if (!v.empty()) {
    if (v[0] != '/') return std::unexpected(std::string("mime: expected slash after first token"));
    v.remove_prefix(1);
    if (ConsumeToken(v).empty()) {
      return std::unexpected(std::string("mime: expected token after slash"));
    }
    if (!v.empty())
      return std::unexpected(std::string("mime: unexpected content after media subtype"));
  }
  mt.type = Lower(base);
  for (;;) {
    rest = TrimSpace(rest);
    if (rest.empty()) break;
    std::string_view p = rest;
    bool ok = false;
    if (p[0] == ';') {
      p.remove_prefix(1);
      p = TrimSpace(p);
      std::string_view key = ConsumeToken(p);
      p = TrimSpace(p);
      if (!key.empty() && !p.empty() && p[0] == '=') {
        p.remove_prefix(1);
        p = TrimSpace(p);
        if (auto value = ConsumeValue(p)) {
          std::string name = Lower(key);
          if (mt.Param(name)) return std::unexpected(std::string("mime: duplicate parameter name"));
          mt.params.emplace_back(std::move(name), std::move(*value));
          rest = p;
          ok = true;
        }
      }
    }
    if (!ok) {
      if (rest == ";") break;  // a trailing ";" is tolerated
      return std::unexpected(std::string("mime: invalid media parameter"));
    }
  }
  return mt;
}

asio::awaitable<std::expected<MultipartForm, std::string>> ReadMultipartForm(
    Body& body, std::string_view boundary, MultipartLimits limits) {
  // The reader's state lives on the heap, which keeps this coroutine's frame small.
  auto reader = std::make_unique<FormReader>(body, boundary, limits);
  if (auto ok = co_await reader->Run(); !ok) co_return std::unexpected(ok.error());
  reader->released = true;
  co_return std::move(reader->form);
}

std::expected<std::string, std::string> ReadFilePart(const FilePart& part) {
  if (part.InMemory()) return part.content;
  int fd = ::open(part.temp_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("open " + part.temp_path + ": " + std::strerror(errno));
  std::string out(static_cast<std::size_t>(part.size), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got,
                        static_cast<off_t>(part.temp_offset) + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return std::unexpected("read " + part.temp_path + ": short read");
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return out;
}

void RemoveTempFiles(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) ::unlink(path.c_str());
}

}  // namespace http
