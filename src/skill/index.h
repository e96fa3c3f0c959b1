// The two texts in which the model meets skills: the one-line-per-skill index pinned
// into the system prompt, and a skill rendered for an inline run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "skill/skill.h"

namespace kestrune::skill {

// Title, description, scope line, body and, when given, the arguments.
std::string Render(std::string_view arguments, const Skill& s);
// Render wrapped in a <skill-pin> element: what the skill tools return for inline skills.
std::string RenderInline(std::string_view arguments, const Skill& s);

// The index under the main or the read-only header; "" without skills.
std::string IndexBlock(const std::vector<Skill>& skills);
std::string ReadOnlyIndexBlock(const std::vector<Skill>& skills);
// The index under a header of the caller's; "" without skills.
std::string IndexBlockWithHeader(std::string_view header, const std::vector<Skill>& skills);
// prompt, a blank line and the index; prompt unchanged without skills.
std::string ApplyIndex(std::string_view prompt, const std::vector<Skill>& skills);

namespace detail {
std::string indexLine(const Skill& s);
}

}  // namespace kestrune::skill
