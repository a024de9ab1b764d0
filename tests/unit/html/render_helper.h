// Test helper: parse and render a template in one call.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "html/template.h"

namespace html_test {

// Merges the two ways a template can fail, at parsing and at execution, into one error string, so
// callers check a single result; output written before a failed execution is dropped.
inline std::expected<std::string, std::string> Render(std::string_view source,
                                                      const html::Value& data) {
  auto parsed = html::Template::Parse("t.html", source);
  if (!parsed) return std::unexpected(parsed.error());
  std::string out;
  auto done = (*parsed)->Execute(out, data);
  if (!done) return std::unexpected(done.error());
  return out;
}

inline html::Value Text(std::string s) { return html::Value::Text(std::move(s)); }

}  // namespace html_test
