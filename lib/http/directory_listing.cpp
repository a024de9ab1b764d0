#include "http/directory_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "text/html_escape.h"
#include "url/url.h"

namespace http {
namespace {

// A listing's link target: the name as a relative URL path, with "./" in front when its
// first segment holds ":" (it would otherwise read as a scheme).
std::string ListingHref(std::string_view name) {
  std::string href = url::EscapePath(name);
  std::string_view first = std::string_view(href).substr(0, href.find('/'));
  if (first.find(':') != std::string_view::npos) href.insert(0, "./");
  return href;
}

}  // namespace

std::expected<std::vector<DirEntry>, int> ReadDirectory(int fd) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  std::vector<DirEntry> entries;
  int err = 0;
  while (true) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (e == nullptr) {
      err = errno;
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir =
          ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(name), is_dir});
  }
  ::closedir(dir);
  if (err != 0) return std::unexpected(err);
  // std::string compares as unsigned bytes, which is the order wanted.
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

std::string ListingPage(const std::vector<DirEntry>& entries) {
  std::string body = "<pre>\n";
  for (const DirEntry& e : entries) {
    std::string name = e.name;
    if (e.is_dir) name += '/';
    body += "<a href=\"";
    body += ListingHref(name);
    body += "\">";
    body += text::HtmlEscape(name);
    body += "</a>\n";
  }
  body += "</pre>\n";
  return body;
}

}  // namespace http
