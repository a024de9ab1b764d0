// The temporary files that hold multipart file parts too big for memory: one file per form,
// named "multipart-" and 16 lower-case hex digits of a random 64-bit value, in the system's
// temporary directory ($TMPDIR, else /tmp). Each is created exclusively with mode 0600, so an
// existing file or a planted link is never opened, and its name holds no outside input. The
// multipart reader creates and fills them; ReadFilePart reads a part back; req.on_finish
// removes them once the answer is finished. Thread-safe: every call works on its own files.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// Creates a new temporary file open for reading and writing; sets `path` to its name.
std::expected<int, std::string> CreateTempFile(std::string& path);

// Writes every byte of `data` to `fd`.
std::expected<void, std::string> WriteTempFile(int fd, std::string_view data);

// The `size` bytes at `offset` of the file at `path`.
std::expected<std::string, std::string> ReadTempFile(const std::string& path, std::int64_t offset,
                                                     std::int64_t size);

// Deletes the files (what req.on_finish runs for a form).
void RemoveTempFiles(const std::vector<std::string>& paths);

}  // namespace http
