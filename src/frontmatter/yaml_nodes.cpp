#include "frontmatter/yaml_nodes.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <sstream>

namespace kestrune::frontmatter::detail {
namespace {

// The spelling of a null at pos, or "" when the null is an empty node. yaml-cpp
// reports a null without its text, at the start of its properties (anchor, tag).
std::string NullTextAt(std::string_view src, size_t pos) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t p = pos;
  for (;;) {
    while (p < src.size() && blank(src[p])) ++p;
    if (p >= src.size() || (src[p] != '&' && src[p] != '!')) break;
    while (p < src.size() && !blank(src[p])) ++p;
  }
  for (std::string_view word : {"~", "null", "Null", "NULL"}) {
    if (src.substr(p, word.size()) != word) continue;
    size_t end = p + word.size();
    if (end == src.size() || blank(src[end]) ||
        std::string_view(",]}:").find(src[end]) != std::string_view::npos)
      return std::string(word);
  }
  return "";
}

class TreeBuilder final : public YAML::EventHandler {
 public:
  explicit TreeBuilder(std::string_view src) : src_(src) {}

  std::optional<YamlNode> Take() {
    // An empty node is reported at the mark of the token after it, which is where
    // the next node starts when one follows; only a null of its own has its text.
    for (size_t i = 0; i < nodes_.size(); ++i) {
      auto [node, pos, is_null] = nodes_[i];
      if (!is_null) continue;
      bool empty = i + 1 < nodes_.size() && nodes_[i + 1].pos == pos;
      node->value = empty ? "" : NullTextAt(src_, pos);
    }
    if (!root_) return YamlNode{};
    return std::move(*root_);
  }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t) override {
    Add(YamlNode::Kind::kScalar, "", mark, true);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    std::string name = anchor >= 1 && anchor <= anchors_.size() ? anchors_[anchor - 1] : "";
    Add(YamlNode::Kind::kAlias, std::move(name), mark, false);
  }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                const std::string& value) override {
    Add(YamlNode::Kind::kScalar, value, mark, false);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    open_.push_back(Add(YamlNode::Kind::kSequence, "", mark, false));
  }
  void OnSequenceEnd() override { open_.pop_back(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    open_.push_back(Add(YamlNode::Kind::kMapping, "", mark, false));
  }
  void OnMapEnd() override { open_.pop_back(); }
  // Anchors are numbered from 1 in the order they are defined.
  void OnAnchor(const YAML::Mark&, const std::string& name) override { anchors_.push_back(name); }

 private:
  struct Placed {
    YamlNode* node;
    size_t pos;
    bool is_null;
  };

  YamlNode* Add(YamlNode::Kind kind, std::string value, const YAML::Mark& mark, bool is_null) {
    auto node = std::make_unique<YamlNode>();
    node->kind = kind;
    node->value = std::move(value);
    YamlNode* raw = node.get();
    if (!open_.empty()) {
      open_.back()->children.push_back(std::move(node));
    } else if (!root_) {
      root_ = std::move(node);
    }
    nodes_.push_back({raw, mark.pos < 0 ? src_.size() : static_cast<size_t>(mark.pos), is_null});
    return raw;
  }

  std::string_view src_;
  std::unique_ptr<YamlNode> root_;
  std::vector<YamlNode*> open_;
  std::vector<Placed> nodes_;
  std::vector<std::string> anchors_;
};

}  // namespace

std::optional<YamlNode> ParseYamlNodes(std::string_view text) {
  std::string src(text);
  std::istringstream in(src);
  TreeBuilder builder(src);
  try {
    YAML::Parser parser(in);
    parser.HandleNextDocument(builder);
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
  return builder.Take();
}

}  // namespace kestrune::frontmatter::detail
