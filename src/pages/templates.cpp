/*
 * Reads page templates from disk and parses them, handing errors back as text for the caller to
 * report. LoadTemplates returns at the first failure, so a caller does not get a partly filled
 * Templates.
 */
#include "pages/templates.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sys/read_file.h"

namespace shortener::pages {

namespace {

// "./sites/link.html" gives "link.html"; a path without a slash is returned whole.
std::string BaseName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::expected<std::shared_ptr<html::Template>, std::string> LoadTemplate(const std::string& path) {
  auto text = sys::ReadWholeFile(path);
  if (!text) return std::unexpected(text.error());
  return html::Template::Parse(BaseName(path), *text);
}

std::expected<Templates, std::string> LoadTemplates(const std::string& index_path,
                                                    const std::string& stats_path,
                                                    const std::string& success_path) {
  Templates t;
  auto index = LoadTemplate(index_path);
  if (!index) return std::unexpected(index.error());
  // The pointer is moved out of the expected, so the template itself is not copied.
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
