/*
 * Keeps data in randomly named files and reads it back by path. CreateTempFile yields both an open
 * descriptor, which the caller owns and WriteTempFile fills, and the path, which ReadTempFile and
 * RemoveTempFiles take. Failures come back as text, except in RemoveTempFiles, which ignores them.
 */
#include "http/temp_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

namespace http {
namespace {

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset.
  return dir && *dir ? dir : "/tmp";
}

// 16 lower-case hex digits: the same length for every value, so the names (and the work of
// making them) never vary in size.
std::string Hex16(std::uint64_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) out[i] = kHex[v & 0xF];
  return out;
}

}  // namespace

std::expected<int, std::string> CreateTempFile(std::string& path) {
  std::random_device rd;
  std::string dir = TempDir();
  for (int attempt = 0; attempt < 10000; ++attempt) {
    // One call of random_device gives 32 bits, so two are joined; the cast must come before the
    // shift.
    std::uint64_t draw = static_cast<std::uint64_t>(rd()) << 32 | rd();
    path = dir + "/multipart-" + Hex16(draw);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // Only a taken name is worth another draw; other errors, such as a missing directory, would
    // recur.
    if (errno != EEXIST) {
      return std::unexpected("open " + path + ": " + std::strerror(errno));
    }
  }
  return std::unexpected(std::string("multipart: no free temporary file name"));
}

std::expected<void, std::string> WriteTempFile(int fd, std::string_view data) {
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

std::expected<std::string, std::string> ReadTempFile(const std::string& path, std::int64_t offset,
                                                     std::int64_t size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("open " + path + ": " + std::strerror(errno));
  std::string out(static_cast<std::size_t>(size), '\0');
  std::size_t got = 0;
  // pread may return less than asked, so each turn resumes at offset + got. End of file before
  // size bytes is an error, not a shorter result.
  while (got < out.size()) {
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got,
                        static_cast<off_t>(offset) + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return std::unexpected("read " + path + ": short read");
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
