/*
 * Carries a Context through the nodes of a template tree, storing the escaper chosen at each print
 * and the callee's instance at each call. Run starts with the top-level tree; from there
 * InstanceFor and Walk call each other, going one level deeper for each template call. Instances
 * are kept in the result, so a tree entered twice in the same context is walked once. The first
 * error ends the whole analysis.
 */
#include "html/analysis.h"

namespace html {
namespace {

// Good for one Run: the result is moved out at its end, which leaves nothing for a second call to
// fill.
class Analyser {
 public:
  explicit Analyser(const TemplateSet& set) : set_(set), result_(std::make_unique<Analysis>()) {}

  std::expected<std::unique_ptr<Analysis>, std::string> Run() {
    auto main = InstanceFor(set_.trees.at(set_.name), Context{});
    if (!main) return std::unexpected(main.error());
    result_->main = main->first;
    return std::move(result_);
  }

 private:
  std::string Error(const Node& node, std::string_view message) const {
    return "template: " + set_.name + ":" + std::to_string(node.line) + ": " + std::string(message);
  }

  // The instance of `tree` entered in `start` and the context it ends in.
  std::expected<std::pair<Instance*, Context>, std::string> InstanceFor(const Tree& tree,
                                                                        const Context& start) {
    for (auto& existing : result_->instances) {
      if (existing->tree != &tree || existing->start != start) continue;
      if (existing->done) return std::pair{existing.get(), existing->end};
      // Still being walked: a recursive call. Assume it ends where it starts; checked below.
      existing->assumed = true;
      return std::pair{existing.get(), start};
    }
    auto owned = std::make_unique<Instance>();
    Instance* instance = owned.get();
    // Points into the caller's TemplateSet, so the set must outlive the Analysis.
    instance->tree = &tree;
    instance->start = start;
    instance->escapers.resize(tree.prints);
    instance->calls.resize(tree.calls);
    // Stored before the walk so that a recursive call finds this entry. `instance` stays valid
    // while nested calls grow the vector, because the vector holds pointers and not the instances
    // themselves.
    result_->instances.push_back(std::move(owned));
    auto end = Walk(*instance, tree.body, start);
    if (!end) return std::unexpected(end.error());
    // The walk went on from `start` after the inner call, so with any other end the escapers
    // chosen behind that call would be wrong.
    if (instance->assumed && *end != start) {
      return std::unexpected("template: " + set_.name + ": template \"" + tree.name +
                             "\" calls itself but ends in another context than it starts (" +
                             end->Describe() + ")");
    }
    instance->done = true;
    instance->end = *end;
    return std::pair{instance, *end};
  }

  std::expected<Context, std::string> Walk(Instance& instance, const std::vector<Node>& list,
                                           Context c) {
    for (const Node& node : list) {
      switch (node.kind) {
        case Node::Kind::kText:
          c = AfterText(std::move(c), node.text);
          break;
        case Node::Kind::kPrint: {
          auto at = AtAction(c);
          if (!at) {
            return std::unexpected(
                Error(node, "cannot escape " + node.source + ": it stands " + at.error()));
          }
          instance.escapers[node.id] = at->escaper;
          c = std::move(at->after);
          break;
        }
        case Node::Kind::kIf:
        case Node::Kind::kWith: {
          auto then_end = Walk(instance, node.then_list, c);
          if (!then_end) return then_end;
          // Both branches start from the same `c`. An empty else list returns `c` unchanged, so
          // the then branch must end in a context that Join can merge with it.
          auto else_end = Walk(instance, node.else_list, c);
          if (!else_end) return else_end;
          auto joined = Join(*then_end, *else_end);
          if (!joined) return std::unexpected(Error(node, node.source + ": " + joined.error()));
          c = std::move(*joined);
          break;
        }
        case Node::Kind::kCall: {
          auto callee = InstanceFor(set_.trees.at(node.text), c);
          if (!callee) return std::unexpected(callee.error());
          instance.calls[node.id] = callee->first;
          c = std::move(callee->second);
          break;
        }
      }
    }
    return c;
  }

  const TemplateSet& set_;
  std::unique_ptr<Analysis> result_;
};

}  // namespace

std::expected<std::unique_ptr<Analysis>, std::string> Analyse(const TemplateSet& set) {
  return Analyser(set).Run();
}

}  // namespace html
