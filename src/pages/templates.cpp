/*
 * Loads the page templates one after another into a struct that is returned only when each has
 * loaded; after a failure the later files are not read.
 */
#include "pages/templates.h"

namespace shortener::pages {

std::expected<Templates, std::string> LoadTemplates(const std::string& index_path,
                                                    const std::string& stats_path,
                                                    const std::string& success_path) {
  Templates t;
  auto index = LoadTemplate(index_path);
  if (!index) return std::unexpected(index.error());
  // Moved out only after the error test: dereferencing an expected that holds an error is
  // undefined.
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
