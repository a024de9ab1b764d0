// The template parser: turns a template file into trees of text, print actions, conditionals
// and template calls. Internal to lib/html; Template::Parse is the public entry.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "html/value.h"

namespace html {

// What an action evaluates: the data itself or a chain of fields (`path` empty means "."),
// or a quoted literal text.
struct Operand {
  enum class Kind { kNone, kField, kLiteral };
  Kind kind = Kind::kNone;
  std::vector<std::string> path;  // kField
  Value literal;                  // kLiteral
};

struct Node {
  enum class Kind { kText, kPrint, kIf, kWith, kCall };
  Kind kind = Kind::kText;
  int line = 0;
  std::string text;             // kText: the bytes; kCall: the template name
  std::string source;           // the action as written, for messages
  Operand operand;              // kPrint, kIf, kWith, kCall (kNone: a call without data)
  int id = 0;                   // kPrint: index among the tree's prints; kCall: among its calls
  std::vector<Node> then_list;  // kIf, kWith
  std::vector<Node> else_list;  // kIf, kWith
};

// One template: the file's top level or one {{define}}.
struct Tree {
  std::string name;
  std::vector<Node> body;
  int prints = 0;
  int calls = 0;
};

struct TemplateSet {
  std::string name;                   // the file's base name, also the top-level tree's name
  std::map<std::string, Tree> trees;  // includes the top-level tree under `name`
};

// Parses a whole file. Errors read `template: NAME:LINE: message`.
std::expected<TemplateSet, std::string> ParseSet(std::string name, std::string_view text);

}  // namespace html
