// The seven skills that come with the system, and the widening of the four
// code-reading ones with the code-graph tools a session has connected.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "skill/skill.h"

namespace kestrune::tool {
class Registry;
}

namespace kestrune::skill {

// Made afresh at every call, in table order.
std::vector<Skill> BuiltinSkills();

inline constexpr std::string_view kCodeGraphHint =
    "Optional installed code graph MCP tools are available in this session. Choose the semantic tool that "
    "fits the "
    "task: use LSP for language semantics (definitions, references, hover, diagnostics), use code graph "
    "tools first "
    "for call graph, impact analysis, and architecture relationships, use code_index only as the built-in "
    "outline/definition-candidate fallback, and verify textual or negative claims with read_file or grep.";

// The registry's read-only code-graph tools, normalised; empty without a registry.
std::vector<std::string> CodeGraphReadTools(const tool::Registry* registry);

// s widened with tools and the hint when it is one of the built-in code readers;
// otherwise s unchanged.
Skill WithCodeGraphTools(const std::vector<std::string>& tools, const Skill& s);

namespace detail {
// Trimmed, blanks and repeats dropped, sorted by bytes.
std::vector<std::string> normalizeExtraToolNames(const std::vector<std::string>& names);
}  // namespace detail

}  // namespace kestrune::skill
