// html::Template: a template set parsed from one file, rendered with contextual escaping.
//
// A set is the file's top-level text plus the templates it defines with {{define}}; only the
// set's own templates can be invoked from it. Every value printed is escaped for the place in
// the HTML where it lands (text, attribute, link, script, style). The escaping analysis runs
// once, on the first Execute, under the set's own lock; afterwards renderings take no lock, so
// one parsed set can be rendered by any number of threads at once. Used by the page handlers.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "html/value.h"

namespace html {

struct TemplateSet;  // parsed trees (html/parse.h)
struct Analysis;     // escaping decisions (html/analysis.h)

class Template {
 public:
  // Parses `text`, the content of the file whose base name is `name`. The error reads like
  // `template: index.html:3: unclosed action`.
  static std::expected<std::shared_ptr<Template>, std::string> Parse(std::string name,
                                                                     std::string_view text);

  // Renders the top-level text with `data`, appending to `out` as it goes. On failure `out`
  // keeps what was written before the failing action and the error is returned. If the
  // escaping analysis fails, every call fails before writing anything.
  std::expected<void, std::string> Execute(std::string& out, const Value& data) const;

  const std::string& name() const;

  ~Template();
  Template(const Template&) = delete;
  Template& operator=(const Template&) = delete;

 private:
  Template();
  // Runs the analysis once; the result is kept for every later call.
  const std::expected<const Analysis*, std::string>& Prepare() const;

  std::unique_ptr<TemplateSet> set_;
  mutable std::once_flag analysed_;
  mutable std::unique_ptr<Analysis> analysis_;
  mutable std::expected<const Analysis*, std::string> prepared_;
};

}  // namespace html
