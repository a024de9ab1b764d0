// The escaping analysis: walks a template set from its top-level tree in the HTML text
// context and decides, for every print action, how its value is escaped. A template invoked
// from several contexts gets one instance per context. Internal to lib/html (Template).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "html/escaper.h"
#include "html/parse.h"

namespace html {

struct Instance {
  const Tree* tree = nullptr;
  Context start;
  std::vector<Escaper> escapers;       // by print id
  std::vector<const Instance*> calls;  // by call id
  bool done = false;
  bool assumed = false;  // a recursive call took `start` as its end before the walk finished
  Context end;
};

struct Analysis {
  std::vector<std::unique_ptr<Instance>> instances;
  const Instance* main = nullptr;
};

// Errors read `template: NAME:LINE: cannot escape {{.X}}: it stands inside a tag name`.
std::expected<std::unique_ptr<Analysis>, std::string> Analyse(const TemplateSet& set);

}  // namespace html
