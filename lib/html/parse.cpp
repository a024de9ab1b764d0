/*
 * Reads template source in one pass and builds a tree of nodes for the top level and for each
 * {{define}}. Run alternates between static text and actions: LexAction splits an action into
 * tokens, and Apply turns them into nodes or opens and closes blocks. A stack of frames holds the
 * open blocks, and its top says which list gets the next node. Run and the lexing methods share
 * the scan position and line number, so each must leave both just past what it has read.
 */
#include "html/parse.h"

#include <cstdio>

#include "text/ascii.h"

namespace html {
namespace {

// Deeper nesting than any page needs; keeps the recursive walks over the tree shallow.
constexpr size_t kMaxNesting = 100;

bool IsIdentStart(char c) { return text::IsAlpha(c) || c == '_'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || text::IsDigit(c); }

int CountLines(std::string_view s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

// Bytes outside printable ASCII are shown in hex, so that a message stays readable: a tab appears
// as "\x09".
std::string Quoted(char c) {
  if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
    return std::string("\"") + buf + "\"";
  }
  return std::string("\"") + c + "\"";
}

struct Token {
  enum class Kind { kWord, kField, kString };
  Kind kind;
  std::string text;               // kWord, kString
  std::vector<std::string> path;  // kField
};

// The tokens leave out braces and trim markers. `source` is filled in by Run, since the end of the
// action is known only after lexing.
struct Action {
  int line = 0;
  std::vector<Token> tokens;
  bool comment = false;
  bool trim_after = false;
  std::string source;
};

// `node` and `list` point into vectors still being built. They stay valid because nodes are added
// through the top frame alone: a list that contains an open block does not grow until that block
// is popped. Adding to it earlier could move its nodes and leave these pointers dangling.
struct Frame {
  enum class Kind { kRoot, kDefine, kIf, kWith };
  Kind kind;
  int line;
  Node* node = nullptr;  // kIf, kWith: the innermost node of an else-if chain
  bool in_else = false;
  std::vector<Node>* list;
};

class Parser {
 public:
  Parser(std::string name, std::string_view src) : src_(src) { set_.name = std::move(name); }

  std::expected<TemplateSet, std::string> Run();

 private:
  std::string Error(int line, std::string_view message) const {
    return "template: " + set_.name + ":" + std::to_string(line) + ": " + std::string(message);
  }
  std::expected<Action, std::string> LexAction(bool trimmed);
  std::expected<void, std::string> LexString(Action& action);
  std::expected<void, std::string> Apply(Action& action);
  std::expected<Operand, std::string> OperandOf(const Action& action, size_t index) const;
  std::expected<void, std::string> CheckCalls(const std::vector<Node>& list) const;

  std::string_view src_;
  size_t pos_ = 0;
  int line_ = 1;
  TemplateSet set_;
  Tree root_;
  Tree define_;
  Tree* tree_ = &root_;  // the tree that new nodes number themselves in
  std::vector<Frame> frames_;
};

std::expected<TemplateSet, std::string> Parser::Run() {
  root_.name = set_.name;
  frames_.push_back({Frame::Kind::kRoot, 1, nullptr, false, &root_.body});
  bool trim_next = false;
  while (true) {
    size_t open = src_.find("{{", pos_);
    std::string_view text = src_.substr(pos_, open == std::string_view::npos ? open : open - pos_);
    // "{{-" is a trim marker only with white space after it: "{{- .X}}" trims the text before it,
    // while in "{{-x}}" the "-" is left for LexAction, which rejects it.
    bool trim_before = open != std::string_view::npos && open + 3 < src_.size() &&
                       src_[open + 2] == '-' && text::IsWhitespace(src_[open + 3]);
    int text_line = line_;
    line_ += CountLines(text);
    if (trim_next) {
      std::string_view kept = text::TrimLeadingWhitespace(text);
      text_line += CountLines(text.substr(0, text.size() - kept.size()));
      text = kept;
    }
    if (trim_before) text = text::TrimTrailingWhitespace(text);
    if (!text.empty()) {
      Node node;
      node.kind = Node::Kind::kText;
      node.line = text_line;
      node.text = std::string(text);
      frames_.back().list->push_back(std::move(node));
    }
    if (open == std::string_view::npos) break;
    pos_ = open + (trim_before ? 3 : 2);
    auto action = LexAction(trim_before);
    if (!action) return std::unexpected(action.error());
    action->source = std::string(src_.substr(open, pos_ - open));
    trim_next = action->trim_after;
    // The trim marker of a comment is already noted above, so it still works on the next text
    // although no node is made.
    if (action->comment) continue;
    if (auto applied = Apply(*action); !applied) return std::unexpected(applied.error());
  }
  // The root frame is never popped, so any further frame is a block without its {{end}}. The
  // innermost one is reported.
  if (frames_.size() > 1) {
    const char* what = frames_.back().kind == Frame::Kind::kIf     ? "{{if}}"
                       : frames_.back().kind == Frame::Kind::kWith ? "{{with}}"
                                                                   : "{{define}}";
    return std::unexpected(
        Error(line_, std::string("unexpected end of file: ") + what + " opened at line " +
                         std::to_string(frames_.back().line) + " has no {{end}}"));
  }
  // The top-level tree joins the set only here. Its key is still free because Apply refuses a
  // {{define}} with the file's own name.
  set_.trees.emplace(set_.name, std::move(root_));
  // Calls are checked after the whole file is read, so a template may call one defined further
  // down.
  for (const auto& [name, tree] : set_.trees) {
    if (auto checked = CheckCalls(tree.body); !checked) return std::unexpected(checked.error());
  }
  return std::move(set_);
}

std::expected<Action, std::string> Parser::LexAction(bool trimmed) {
  Action action;
  action.line = line_;
  // Reports whether it skipped anything, because "-}}" counts as a trim marker only after white
  // space.
  auto skip_space = [&] {
    bool skipped = false;
    while (pos_ < src_.size() && text::IsWhitespace(src_[pos_])) {
      line_ += src_[pos_] == '\n';
      ++pos_;
      skipped = true;
    }
    return skipped;
  };
  // A comment must follow the opening braces (and trim marker) at once and fill the action.
  if (trimmed) skip_space();
  if (src_.substr(pos_, 2) == "/*") {
    size_t close = src_.find("*/", pos_ + 2);
    if (close == std::string_view::npos) return std::unexpected(Error(line_, "unclosed comment"));
    line_ += CountLines(src_.substr(pos_, close - pos_));
    pos_ = close + 2;
    bool spaced = skip_space();
    if (spaced && src_.substr(pos_, 3) == "-}}") {
      action.trim_after = true;
      pos_ += 3;
    } else if (src_.substr(pos_, 2) == "}}") {
      pos_ += 2;
    } else {
      return std::unexpected(Error(line_, "comment must close its action: expected \"*/}}\""));
    }
    action.comment = true;
    return action;
  }
  while (true) {
    bool spaced = skip_space();
    // Names the line where the action began, since by now line_ may stand at the end of the file.
    if (pos_ >= src_.size()) return std::unexpected(Error(action.line, "unclosed action"));
    if (src_.substr(pos_, 2) == "}}") {
      pos_ += 2;
      return action;
    }
    if (spaced && src_.substr(pos_, 3) == "-}}") {
      pos_ += 3;
      action.trim_after = true;
      return action;
    }
    char c = src_[pos_];
    if (c == '.') {
      // A lone "." leaves the path empty and means the data itself; ".A.B" gives the path A, B.
      Token token{Token::Kind::kField, {}, {}};
      ++pos_;
      while (pos_ < src_.size() && IsIdentStart(src_[pos_])) {
        size_t start = pos_;
        while (pos_ < src_.size() && IsIdentChar(src_[pos_])) ++pos_;
        token.path.emplace_back(src_.substr(start, pos_ - start));
        // The dot is consumed only when a name follows, so in ".A." the last dot is left for the
        // check below to reject.
        if (pos_ + 1 < src_.size() && src_[pos_] == '.' && IsIdentStart(src_[pos_ + 1])) {
          ++pos_;
        } else {
          break;
        }
      }
      // A field must end cleanly: "..", ".1" and ".A." stop here instead of being split into
      // further tokens.
      if (pos_ < src_.size() && (src_[pos_] == '.' || IsIdentChar(src_[pos_]))) {
        return std::unexpected(Error(line_, "bad field name after " +
                                                std::string(src_.substr(pos_ - 1, 1)) + ": " +
                                                Quoted(src_[pos_])));
      }
      action.tokens.push_back(std::move(token));
    } else if (IsIdentStart(c)) {
      size_t start = pos_;
      while (pos_ < src_.size() && IsIdentChar(src_[pos_])) ++pos_;
      action.tokens.push_back(
          {Token::Kind::kWord, std::string(src_.substr(start, pos_ - start)), {}});
    } else if (c == '"' || c == '`') {
      if (auto lexed = LexString(action); !lexed) return std::unexpected(lexed.error());
    } else {
      return std::unexpected(Error(line_, "unexpected " + Quoted(c) + " in action"));
    }
  }
}

std::expected<void, std::string> Parser::LexString(Action& action) {
  char quote = src_[pos_++];
  std::string text;
  while (true) {
    // A double-quoted text must end on its own line, while a backquoted one may span lines.
    if (pos_ >= src_.size() || (quote == '"' && src_[pos_] == '\n')) {
      return std::unexpected(Error(line_, "unterminated quoted text"));
    }
    char c = src_[pos_++];
    if (c == quote) break;
    if (c == '\n') ++line_;
    // Escapes exist only between double quotes; a backquoted text keeps its backslashes. At the
    // end of the source `e` is zero and falls to the error case.
    if (c == '\\' && quote == '"') {
      char e = pos_ < src_.size() ? src_[pos_++] : '\0';
      switch (e) {
        case '\\':
        case '"':
          text += e;
          break;
        case 'n':
          text += '\n';
          break;
        case 't':
          text += '\t';
          break;
        default:
          return std::unexpected(
              Error(line_, "unknown escape \\" + std::string(1, e) + " in quoted text"));
      }
      continue;
    }
    text += c;
  }
  action.tokens.push_back({Token::Kind::kString, std::move(text), {}});
  return {};
}

// Reads the token at `index` as a value and requires it to be the last one. The index skips the
// words before it: 0 for {{.X}}, 1 for {{if .X}}, 2 for {{else if .X}}.
std::expected<Operand, std::string> Parser::OperandOf(const Action& action, size_t index) const {
  if (index >= action.tokens.size()) {
    return std::unexpected(Error(action.line, "missing value in " + action.source));
  }
  const Token& token = action.tokens[index];
  Operand operand;
  if (token.kind == Token::Kind::kField) {
    operand.kind = Operand::Kind::kField;
    operand.path = token.path;
  } else if (token.kind == Token::Kind::kString) {
    operand.kind = Operand::Kind::kLiteral;
    operand.literal = Value::Text(token.text);
  } else {
    return std::unexpected(
        Error(action.line, "unknown name \"" + token.text + "\" in " + action.source));
  }
  if (index + 1 < action.tokens.size()) {
    return std::unexpected(
        Error(action.line, "unexpected word after the value in " + action.source));
  }
  return operand;
}

std::expected<void, std::string> Parser::Apply(Action& action) {
  if (action.tokens.empty()) return std::unexpected(Error(action.line, "empty action"));
  // This reference points into frames_, so it must not be used after a push, which may move the
  // frames.
  Frame& frame = frames_.back();
  const Token& first = action.tokens[0];
  Node node;
  node.line = action.line;
  node.source = action.source;
  // Whatever does not start with a keyword is a print. A quoted "if" is a string token, so
  // {{"if"}} prints the word.
  if (first.kind != Token::Kind::kWord ||
      (first.text != "if" && first.text != "with" && first.text != "else" && first.text != "end" &&
       first.text != "define" && first.text != "template")) {
    auto operand = OperandOf(action, 0);
    if (!operand) return std::unexpected(operand.error());
    node.kind = Node::Kind::kPrint;
    node.operand = std::move(*operand);
    // Prints are numbered from 0 within their own tree, which is why tree_ must be switched when a
    // {{define}} opens or ends.
    node.id = tree_->prints++;
    frame.list->push_back(std::move(node));
    return {};
  }
  const std::string& word = first.text;
  if (word == "if" || word == "with") {
    auto operand = OperandOf(action, 1);
    if (!operand) return std::unexpected(operand.error());
    // The root frame is included in the size, so 100 open blocks pass and the next is refused. A
    // surrounding {{define}} uses up one of them.
    if (frames_.size() > kMaxNesting) {
      return std::unexpected(
          Error(action.line, "blocks nest deeper than " + std::to_string(kMaxNesting)));
    }
    node.kind = word == "if" ? Node::Kind::kIf : Node::Kind::kWith;
    node.operand = std::move(*operand);
    frame.list->push_back(std::move(node));
    // Taken after the push, because the node moved into the list and the local one is no longer
    // the block being filled.
    Node* added = &frame.list->back();
    frames_.push_back({word == "if" ? Frame::Kind::kIf : Frame::Kind::kWith, action.line, added,
                       false, &added->then_list});
    return {};
  }
  if (word == "else") {
    // An else belongs to an if or with that has had no plain else yet; directly inside a
    // {{define}} or at the top level it is an error.
    if ((frame.kind != Frame::Kind::kIf && frame.kind != Frame::Kind::kWith) || frame.in_else) {
      return std::unexpected(Error(action.line, "unexpected " + action.source));
    }
    if (action.tokens.size() == 1) {
      frame.in_else = true;
      frame.list = &frame.node->else_list;
      return {};
    }
    if (action.tokens[1].kind != Token::Kind::kWord || action.tokens[1].text != "if") {
      return std::unexpected(Error(action.line, "unexpected word after else in " + action.source));
    }
    auto operand = OperandOf(action, 2);
    if (!operand) return std::unexpected(operand.error());
    // "else if" opens a nested conditional that the same {{end}} closes.
    node.kind = Node::Kind::kIf;
    node.operand = std::move(*operand);
    frame.node->else_list.push_back(std::move(node));
    // The frame now stands for the nested node, so a later else fills its list. In {{if
    // .A}}a{{else if .B}}b{{else}}c{{end}}, "c" lands in the else list of the .B node, which
    // itself sits in that of .A.
    frame.node = &frame.node->else_list.back();
    frame.list = &frame.node->then_list;
    return {};
  }
  if (word == "end") {
    if (action.tokens.size() != 1) {
      return std::unexpected(Error(action.line, "unexpected word after end in " + action.source));
    }
    if (frame.kind == Frame::Kind::kRoot) {
      return std::unexpected(Error(action.line, "unexpected {{end}}"));
    }
    // A finished definition moves into the set and leaves no node in the top-level tree. Numbering
    // then returns to that tree.
    if (frame.kind == Frame::Kind::kDefine) {
      std::string name = define_.name;
      set_.trees.emplace(name, std::move(define_));
      define_ = Tree{};
      tree_ = &root_;
    }
    frames_.pop_back();
    return {};
  }
  if (word == "define") {
    if (action.tokens.size() != 2 || action.tokens[1].kind != Token::Kind::kString) {
      return std::unexpected(Error(action.line, "{{define}} needs one quoted name"));
    }
    // One define_ slot is enough because definitions cannot nest; a second one opened inside would
    // overwrite the first.
    if (frame.kind != Frame::Kind::kRoot) {
      return std::unexpected(Error(action.line, "{{define}} must stand at the top level"));
    }
    const std::string& name = action.tokens[1].text;
    // The file's own name needs a separate test, as its tree is not in the set until Run ends.
    if (name == set_.name || set_.trees.contains(name)) {
      return std::unexpected(Error(action.line, "template \"" + name + "\" is defined twice"));
    }
    define_ = Tree{};
    define_.name = name;
    tree_ = &define_;
    frames_.push_back({Frame::Kind::kDefine, action.line, nullptr, false, &define_.body});
    return {};
  }
  // word == "template"
  if (action.tokens.size() < 2 || action.tokens[1].kind != Token::Kind::kString) {
    return std::unexpected(Error(action.line, "{{template}} needs a quoted name"));
  }
  node.kind = Node::Kind::kCall;
  node.text = action.tokens[1].text;
  // Without a third token the operand stays kNone, which differs from passing "." with an empty
  // path.
  if (action.tokens.size() > 2) {
    auto operand = OperandOf(action, 2);
    if (!operand) return std::unexpected(operand.error());
    node.operand = std::move(*operand);
  }
  node.id = tree_->calls++;
  frame.list->push_back(std::move(node));
  return {};
}

// Walks both branches of each node and stops at the first unknown name. It tests only that the
// target exists, so a template that calls itself passes.
std::expected<void, std::string> Parser::CheckCalls(const std::vector<Node>& list) const {
  for (const Node& node : list) {
    if (node.kind == Node::Kind::kCall && !set_.trees.contains(node.text)) {
      return std::unexpected(Error(node.line, "no such template \"" + node.text + "\""));
    }
    if (auto checked = CheckCalls(node.then_list); !checked) return checked;
    if (auto checked = CheckCalls(node.else_list); !checked) return checked;
  }
  return {};
}

}  // namespace

// The parser keeps just a view of `text`, which has to stay alive until Run returns; the nodes
// hold their own copies of the bytes.
std::expected<TemplateSet, std::string> ParseSet(std::string name, std::string_view text) {
  return Parser(std::move(name), text).Run();
}

}  // namespace html
