/*
 * Reads a file in 64 KiB chunks until end of file; each path after a successful open closes the
 * descriptor.
 */
#include "sys/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "text/error_message.h"

namespace sys {

std::expected<std::string, std::string> ReadWholeFile(const std::string& path,
                                                      std::size_t max_bytes) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("open " + path + ": " + text::ErrorMessage(errno));
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int err = errno;
      close(fd);
      return std::unexpected("read " + path + ": " + text::ErrorMessage(err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    // Checked per chunk, so an oversized file is given up early; exactly max_bytes is still
    // accepted.
    if (content.size() > max_bytes) {
      close(fd);
      return std::unexpected(path + ": larger than " + std::to_string(max_bytes >> 20) + " MiB");
    }
  }
  close(fd);
  return content;
}

}  // namespace sys
