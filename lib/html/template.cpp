/*
 * Renders a parsed template set by walking its node trees and appending to the caller's string.
 * Parse builds the set, the first Execute has Prepare work out the escapers, and each run then
 * starts a Renderer at the main instance. The Renderer calls itself for branches and invoked
 * templates, handing down the current data and the call depth, and the first error ends the whole
 * run.
 */
#include "html/template.h"

#include "html/analysis.h"
#include "html/escape.h"
#include "html/parse.h"

namespace html {
namespace {

// Deep enough for any page; stops a template that calls itself forever.
constexpr int kMaxCallDepth = 1000;

// Eval hands out pointers, so "no data" needs an object that outlives the call.
const Value& NoValue() {
  static const Value kNull;
  return kNull;
}

class Renderer {
 public:
  Renderer(const TemplateSet& set, std::string& out) : set_(set), out_(out) {}

  std::expected<void, std::string> Run(const Instance& instance, const std::vector<Node>& list,
                                       const Value& dot, int depth) {
    for (const Node& node : list) {
      switch (node.kind) {
        case Node::Kind::kText:
          out_ += node.text;
          break;
        case Node::Kind::kPrint: {
          auto value = Eval(instance, node, dot);
          if (!value) return std::unexpected(value.error());
          // Checked before escaping, so EscapeValue is handed only null, flags and texts.
          if ((*value)->kind() == Value::Kind::kRecord) {
            return std::unexpected(Error(instance, node, "a record cannot be printed"));
          }
          EscapeValue(out_, instance.escapers[node.id], **value);
          break;
        }
        case Node::Kind::kIf:
        case Node::Kind::kWith: {
          auto value = Eval(instance, node, dot);
          if (!value) return std::unexpected(value.error());
          bool truth = (*value)->Truth();
          // Only a true "with" moves the dot; its else branch and both branches of "if" keep the
          // old one. Both sides are const lvalues, so the reference binds without a copy.
          const Value& inner = truth && node.kind == Node::Kind::kWith ? **value : dot;
          auto ran = Run(instance, truth ? node.then_list : node.else_list, inner, depth);
          if (!ran) return ran;
          break;
        }
        case Node::Kind::kCall: {
          // The main template runs at depth 0, so 1000 nested calls pass and the next one fails
          // before its operand is evaluated. Branches keep the depth, since the parsed tree bounds
          // their nesting.
          if (depth >= kMaxCallDepth) {
            return std::unexpected(Error(instance, node, "templates nest too deeply"));
          }
          auto value = Eval(instance, node, dot);
          if (!value) return std::unexpected(value.error());
          const Instance& callee = *instance.calls[node.id];
          auto ran = Run(callee, callee.tree->body, **value, depth + 1);
          if (!ran) return ran;
          break;
        }
      }
    }
    return {};
  }

 private:
  std::string Error(const Instance& instance, const Node& node, std::string_view message) const {
    return "template: " + set_.name + ":" + std::to_string(node.line) + ": executing \"" +
           instance.tree->name + "\" at " + node.source + ": " + std::string(message);
  }

  // The value an action's operand names. With no data every field is null; a record must
  // have the field; a flag or a text has no fields at all.
  std::expected<const Value*, std::string> Eval(const Instance& instance, const Node& node,
                                                const Value& dot) const {
    const Operand& operand = node.operand;
    if (operand.kind == Operand::Kind::kNone) return &NoValue();
    if (operand.kind == Operand::Kind::kLiteral) return &operand.literal;
    // Follows the path without copying, so the result points into the data or at the static null.
    // With a null user, .user.name gives null, while .usr on a record without that field is an
    // error.
    const Value* current = &dot;
    for (const std::string& field : operand.path) {
      switch (current->kind()) {
        case Value::Kind::kNull:
          return &NoValue();
        case Value::Kind::kRecord:
          current = current->Find(field);
          if (!current) {
            return std::unexpected(
                Error(instance, node, "the record has no field \"" + field + "\""));
          }
          break;
        case Value::Kind::kBool:
        case Value::Kind::kText:
          return std::unexpected(
              Error(instance, node,
                    "field \"" + field + "\" of a " +
                        (current->kind() == Value::Kind::kText ? "text" : "flag") +
                        ", which has no fields"));
      }
    }
    return current;
  }

  const TemplateSet& set_;
  std::string& out_;
};

}  // namespace

// Defined here, where TemplateSet and Analysis are complete, because destroying the unique_ptr
// members needs the full types.
Template::Template() = default;
Template::~Template() = default;

std::expected<std::shared_ptr<Template>, std::string> Template::Parse(std::string name,
                                                                      std::string_view text) {
  auto set = ParseSet(std::move(name), text);
  if (!set) return std::unexpected(set.error());
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<Template> parsed(new Template());
  parsed->set_ = std::make_unique<TemplateSet>(std::move(*set));
  return parsed;
}

const std::string& Template::name() const { return set_->name; }

const std::expected<const Analysis*, std::string>& Template::Prepare() const {
  // Concurrent first calls wait here until one has filled prepared_. A failure is stored too, so
  // the analysis is not tried again.
  std::call_once(analysed_, [this] {
    auto analysis = Analyse(*set_);
    if (!analysis) {
      prepared_ = std::unexpected(analysis.error());
      return;
    }
    analysis_ = std::move(*analysis);
    prepared_ = analysis_.get();
  });
  return prepared_;
}

std::expected<void, std::string> Template::Execute(std::string& out, const Value& data) const {
  const auto& prepared = Prepare();
  if (!prepared) return std::unexpected(prepared.error());
  const Instance& main = *(*prepared)->main;
  return Renderer(*set_, out).Run(main, main.tree->body, data, 0);
}

}  // namespace html
