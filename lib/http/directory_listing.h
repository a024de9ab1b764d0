// A directory listing as the file server answers a directory without an index.html: the
// entries of an open directory, sorted by name, and the page that links to each of them.
// Used by http/file_server.cpp. Pure but for reading the directory; thread-safe.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace http {

struct DirEntry {
  std::string name;
  bool is_dir = false;
};

// Every entry but "." and ".." of the directory open at `fd`, sorted by name as unsigned
// bytes; `fd` is closed whatever happens. The error is the errno value.
std::expected<std::vector<DirEntry>, int> ReadDirectory(int fd);

// "<pre>\n", for each entry a link "<a href=\"NAME\">NAME</a>\n" (a directory's name with a
// trailing "/"; the link target percent-escaped as a relative path, with "./" in front when
// its first segment holds ":", so that it cannot read as a scheme; the text HTML-escaped),
// then "</pre>\n".
std::string ListingPage(const std::vector<DirEntry>& entries);

}  // namespace http
