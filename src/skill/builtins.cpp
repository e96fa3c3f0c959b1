// The built-in table and code-graph widening.
#include "skill/builtins.h"

#include <algorithm>

#include "base/strings.h"
#include "skill/builtin_bodies.h"
#include "tool/registry.h"

namespace kestrune::skill {
namespace {

// Fills the fields that the built-in skills share and copies the body text into the Skill, which
// then owns all its strings. The scope set here is what isCodeReader later checks. The path is a
// label, not a file that can be opened.
Skill builtin(std::string name, std::string_view run_as, std::vector<std::string> tools,
              std::string description, std::string_view body) {
  Skill s;
  s.name = std::move(name);
  s.description = std::move(description);
  s.body = std::string(body);
  s.scope = std::string(kScopeBuiltin);
  s.path = "(builtin)";
  s.allowed_tools = std::move(tools);
  s.run_as = std::string(run_as);
  return s;
}

// The extras go behind the five common readers, so readers({"bash"}) yields six names with bash
// last. The tests compare this order, not just the set.
std::vector<std::string> readers(std::initializer_list<const char*> extra = {}) {
  std::vector<std::string> t = {"read_file", "ls", "glob", "grep", "code_index"};
  t.insert(t.end(), extra.begin(), extra.end());
  return t;
}

// The scope is checked as well as the name, because a user's own skill may also be called
// "explore" and its tool list must stay as written. The names repeat those in BuiltinSkills: a
// renamed entry that is not renamed here would silently lose its code-graph tools.
bool isCodeReader(const Skill& s) {
  if (s.scope != kScopeBuiltin) return false;
  return s.name == "review" || s.name == "explore" || s.name == "research" || s.name == "security-review";
}

}  // namespace

// The order of the entries is part of the contract, and the tests address them by position, with
// explore at index 1. Inline entries pass an empty tool list, subagent entries one built by
// readers().
std::vector<Skill> BuiltinSkills() {
  using namespace detail;
  std::vector<Skill> out;
  out.push_back(
      builtin("init", kRunInline, {},
              "Bootstrap or refresh this project's AGENTS.md: analyse its structure, build and test "
              "commands, architecture and conventions, and write a concise memory file loaded into "
              "every future session. Inlined, so you see and approve the write.",
              kInitBody));
  out.push_back(
      builtin("explore", kRunSubagent, readers(),
              "Explore the codebase in an isolated subagent: a wide-net read-only investigation that "
              "returns one distilled answer. Best for 'find all places that X', 'how does Y work "
              "across the project' or surveying the code for something.",
              kExploreBody));
  out.push_back(
      builtin("research", kRunSubagent, readers({"web_fetch"}),
              "Research a question by combining web_fetch + code reading in an isolated subagent. Best "
              "for 'does library X support Y', 'what is the canonical way to do Z' and comparing the "
              "local implementation with a specification.",
              kResearchBody));
  out.push_back(
      builtin("install-capability", kRunInline, {},
              "Install or uninstall Kestrune MCP servers and skills from a URL, a GitHub or raw file, a "
              "local path or folder, an .mcp.json, an executable or a package name, planning with "
              "install_source (op install or uninstall) before applying and surfacing each action's "
              "risk level.",
              kInstallCapabilityBody));
  out.push_back(
      builtin("review", kRunSubagent, readers({"bash"}),
              "Review the pending changes (current branch diff by default) in an isolated subagent, "
              "flagging correctness, security, missing tests and hidden behaviour changes; reports a "
              "verdict and per-issue file:line. Read-only.",
              kReviewBody));
  out.push_back(
      builtin("security-review", kRunSubagent, readers({"bash"}),
              "Security-focused review of the current branch diff in an isolated subagent, flagging "
              "injection, authorization, secrets, deserialization, path traversal and cryptography "
              "issues with severities. Read-only.",
              kSecurityReviewBody));
  out.push_back(
      builtin("test", kRunInline, {},
              "Run the project's test suite, diagnose failures, propose+apply fixes and re-run until "
              "green, stopping after two attempts on the same failure. Inlined; detects go, npm, pnpm, "
              "yarn, pytest and cargo.",
              kTestBody));
  return out;
}

namespace detail {
std::vector<std::string> normalizeExtraToolNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& n : names) {
    std::string t(strings::TrimSpace(n));
    // Trimming comes before the comparison, so {" b", "a", "b ", ""} ends as {"a", "b"} after the
    // sort. Without it "b " would count as a second tool.
    if (!t.empty() && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
  }
  std::sort(out.begin(), out.end());
  return out;
}
}  // namespace detail

std::vector<std::string> CodeGraphReadTools(const tool::Registry* registry) {
  if (!registry) return {};
  std::vector<std::string> kept;
  for (const std::string& name : registry->Names()) {
    // Two spellings are accepted: the plain prefix and the one with mcp__ in front.
    if (!strings::HasPrefix(name, "codegraph_") && !strings::HasPrefix(name, "mcp__codegraph__")) continue;
    tool::ToolPtr t = registry->Get(name);
    // The tool itself says whether it is read-only; its name does not decide. A null result from
    // Get is skipped.
    if (t && t->ReadOnly()) kept.push_back(name);
  }
  return detail::normalizeExtraToolNames(kept);
}

// Works on a copy, so the caller's skill keeps its list and body. Applying it again with the same
// tools changes nothing, since both the names and the hint are checked before they are added.
Skill WithCodeGraphTools(const std::vector<std::string>& tools, const Skill& s) {
  std::vector<std::string> extra = detail::normalizeExtraToolNames(tools);
  // Normalising first means that a list of blanks counts as no tools, and the skill then gets no
  // hint about tools it lacks.
  if (extra.empty() || !isCodeReader(s)) return s;
  Skill out = s;
  for (const std::string& t : extra) {
    if (std::find(out.allowed_tools.begin(), out.allowed_tools.end(), t) == out.allowed_tools.end()) {
      out.allowed_tools.push_back(t);
    }
  }
  // This test is separate from the tool loop: a reader that already lists all the tools but lacks
  // the hint still gets it.
  if (!strings::Contains(out.body, kCodeGraphHint)) out.body += "\n\n" + std::string(kCodeGraphHint);
  return out;
}

}  // namespace kestrune::skill
