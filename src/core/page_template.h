// Reading one page template at start-up: the front ends' pages (pages/templates.h) and the
// modules' own (the notice page of gone links) load theirs with it, and a failure becomes
// StartupError::Template (status 2).
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "html/template.h"

namespace shortener {

// Reads and parses one template file; the template is named after the file's base name.
// Errors read "open PATH: no such file or directory", "read PATH: is a directory" or the
// parser's message.
std::expected<std::shared_ptr<html::Template>, std::string> LoadTemplate(const std::string& path);

}  // namespace shortener
