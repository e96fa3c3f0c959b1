// Index lines are cut so that a name, its tag and its description fit 130 units, and
// the whole list at 4000 code points: the pinned prompt stays bounded whatever the
// number of skills.
#include "skill/index.h"

#include "base/format.h"
#include "base/strings.h"
#include "textutil/graphemes.h"

namespace kestrune::skill {
namespace {

constexpr std::string_view kSubagentTag = " [\U0001F9EC subagent]";
constexpr int kLineUnits = 130;
constexpr size_t kIndexCodePoints = 4000;

constexpr std::string_view kMainHeader =
    "# Skills — playbooks you can invoke\n\n"
    "A one-line index to scan before non-trivial work. If an untagged (inline) skill is even plausibly "
    "relevant, invoke it before continuing: loading one is cheap. Skills tagged `[\U0001F9EC subagent]` are "
    "the "
    "heavy path, for genuinely context-heavy work only. Entries are built-in or user-authored playbooks. "
    "Call "
    "`run_skill({ name: \"<skill-name>\", arguments: \"<task>\" })`, where `name` is just the identifier "
    "(e.g. "
    "`\"explore\"`), not the tag; where a built-in subagent skill has a dedicated top-level tool, prefer "
    "that "
    "tool. Tagged entries spawn an isolated subagent whose tool calls and reasoning never enter your "
    "context, "
    "only its final answer; untagged skills are inlined, their body becoming a tool result to read and act "
    "on. "
    "The user can also invoke a skill as `/<name>`.";

constexpr std::string_view kReadOnlyHeader =
    "# Skills — read-only playbooks you can invoke\n\n"
    "The one-line index for the narrow read-only skill surface. Call `read_only_skill({ name: "
    "\"<skill-name>\", "
    "arguments: \"<task>\" })` with `name` just the identifier, not the tag. Inline skills are loaded into "
    "your "
    "context; tagged skills run in an isolated ephemeral read-only subagent with only read-only research "
    "tools "
    "and safe foreground bash: no writes, installers, memory mutation, continuation or fork, background jobs "
    "or "
    "writer-capable delegation. Read-only nested delegation may be available until \"max_subagent_depth\" is "
    "reached.";

}  // namespace

std::string IndexBlockWithHeader(std::string_view header, const std::vector<Skill>& skills) {
  if (skills.empty()) return "";
  std::vector<std::string> lines;
  for (const Skill& s : skills) lines.push_back(detail::indexLine(s));
  std::string text = strings::Join(lines, "\n");
  size_t total = strings::RuneCount(text);
  if (total > kIndexCodePoints) {
    size_t pos = 0;
    for (size_t i = 0; i < kIndexCodePoints; ++i) pos += strings::DecodeRune(text, pos).size;
    text = text.substr(0, pos) + Sprintf("\n… (truncated %d chars)", total - kIndexCodePoints);
  }
  return std::string(header) + "\n\n```\n" + text + "\n```";
}

namespace detail {
std::string indexLine(const Skill& s) {
  std::string_view tag = s.IsSubagent() ? kSubagentTag : "";
  std::string desc(strings::TrimSpace(strings::Replace(s.description, "\n", " ", -1)));
  if (desc.empty())
    desc = "(no description — frontmatter is missing a \"description:\" line; tell the user to add one)";
  int limit =
      kLineUnits - static_cast<int>(strings::RuneCount(s.name)) - static_cast<int>(strings::RuneCount(tag));
  return "- " + s.name + std::string(tag) + " — " + textutil::ClipGraphemes(desc, limit, "…");
}
}  // namespace detail

std::string Render(std::string_view arguments, const Skill& s) {
  std::string out = "# Skill: " + s.name;
  if (!s.description.empty()) out += "\n> " + s.description;
  out += "\n(scope: " + s.scope + " · " + s.path + ")\n\n" + s.body;
  if (!arguments.empty()) out += "\n\nArguments: " + std::string(arguments);
  return out;
}

std::string RenderInline(std::string_view arguments, const Skill& s) {
  return "<skill-pin name=" + Quote(s.name) + ">\n" + Render(arguments, s) + "\n</skill-pin>";
}

std::string IndexBlock(const std::vector<Skill>& skills) {
  return IndexBlockWithHeader(kMainHeader, skills);
}
std::string ReadOnlyIndexBlock(const std::vector<Skill>& skills) {
  return IndexBlockWithHeader(kReadOnlyHeader, skills);
}

std::string ApplyIndex(std::string_view prompt, const std::vector<Skill>& skills) {
  std::string block = IndexBlock(skills);
  if (block.empty()) return std::string(prompt);
  return std::string(prompt) + "\n\n" + block;
}

}  // namespace kestrune::skill
