// The form reader: fields in memory, file parts in memory or in the form's temporary file.
#include "http/multipart.h"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <span>

#include "http/part_reader.h"

namespace http {
namespace {

using Status = std::expected<void, std::string>;

// The last element of a file name, as a path's base name.
std::string BaseName(std::string_view name) {
  if (name.empty()) return ".";
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (name == "/") return "/";
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return std::string(name);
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
  if (budget_ < 0) co_return std::unexpected(std::string(kMultipartTooLarge));
  std::string content;
  if (auto ok = co_await ReadUpTo(parts_, content, budget_); !ok) co_return ok;
  budget_ -= static_cast<std::int64_t>(content.size());
  if (budget_ < 0) co_return std::unexpected(std::string(kMultipartTooLarge));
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
    if (auto ok = WriteTempFile(fd_, data); !ok) co_return ok;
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
  return ReadTempFile(part.temp_path, part.temp_offset, part.size);
}

}  // namespace http
