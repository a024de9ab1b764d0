/*
 * Loads a page template, handing a read or parse failure back to the caller as text.
 */
#include "core/page_template.h"

#include "sys/read_file.h"

namespace shortener {

namespace {

std::string BaseName(const std::string& path) {
  // "./sites/index.html" gives "index.html"; a path without a slash is kept whole.
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::expected<std::shared_ptr<html::Template>, std::string> LoadTemplate(const std::string& path) {
  auto text = sys::ReadWholeFile(path);
  if (!text) return std::unexpected(text.error());
  return html::Template::Parse(BaseName(path), *text);
}

}  // namespace shortener
