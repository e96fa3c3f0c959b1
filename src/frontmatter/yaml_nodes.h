// The node tree of a YAML document as the forgiving header reader walks it:
// mappings, sequences, scalars and aliases, each holding the text it was written
// as. Unlike a decoded document, a null keeps its spelling ("~", "null"; empty when
// nothing was written) and an alias is its own node, named by its anchor.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::frontmatter::detail {

struct YamlNode {
  enum class Kind { kMapping, kSequence, kScalar, kAlias };
  Kind kind = Kind::kScalar;
  // A scalar's text; an alias's anchor name; empty for collections.
  std::string value;
  // A mapping's keys and values in turn (key, value, key, value, ...); a sequence's
  // items.
  std::vector<std::unique_ptr<YamlNode>> children;
};

// The content of the first document of text; nullopt when it does not parse. An
// empty document gives an empty scalar.
std::optional<YamlNode> ParseYamlNodes(std::string_view text);

}  // namespace kestrune::frontmatter::detail
