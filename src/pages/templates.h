// The three page templates, parsed once at start-up and shared read-only by every request.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "core/page_template.h"
#include "html/template.h"

namespace shortener::pages {

struct Templates {
  std::shared_ptr<html::Template> tmpl;         // home page, "index.html"
  std::shared_ptr<html::Template> statsTmpl;    // statistics page, "stats.html"
  std::shared_ptr<html::Template> successTmpl;  // success page, "success.html"
};

// Loads the three files in the order home, statistics, success; the first failure wins.
std::expected<Templates, std::string> LoadTemplates(const std::string& index_path,
                                                    const std::string& stats_path,
                                                    const std::string& success_path);

}  // namespace shortener::pages
