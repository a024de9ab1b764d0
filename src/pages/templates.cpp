#include "pages/templates.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "text/error_message.h"

namespace shortener::pages {

namespace {

std::expected<std::string, std::string> ReadWholeFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("open " + path + ": " + text::ErrorMessage(errno));
  std::string content;
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return std::unexpected("read " + path + ": " + text::ErrorMessage(err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return content;
}

std::string BaseName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::expected<std::shared_ptr<html::Template>, std::string> LoadTemplate(const std::string& path) {
  auto text = ReadWholeFile(path);
  if (!text) return std::unexpected(text.error());
  return html::Template::Parse(BaseName(path), *text);
}

std::expected<Templates, std::string> LoadTemplates(const std::string& index_path,
                                                    const std::string& stats_path,
                                                    const std::string& success_path) {
  Templates t;
  auto index = LoadTemplate(index_path);
  if (!index) return std::unexpected(index.error());
  t.tmpl = std::move(*index);
  auto stats = LoadTemplate(stats_path);
  if (!stats) return std::unexpected(stats.error());
  t.statsTmpl = std::move(*stats);
  auto success = LoadTemplate(success_path);
  if (!success) return std::unexpected(success.error());
  t.successTmpl = std::move(*success);
  return t;
}

}  // namespace shortener::pages
