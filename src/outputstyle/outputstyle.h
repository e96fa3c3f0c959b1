// Output styles: instructions that shape how the agent communicates, added to the
// system prompt or put in its place. Three are built in; users add Markdown files in
// "output-styles" folders of their home and of a workspace, where later folders win.
// The folders come from the session's workspace root, never from the process's
// current directory, which every session of the process shares.
//
//   if (auto style = outputstyle::ResolveForRoot(cfg.agent.output_style, root))
//     prompt = outputstyle::Apply(prompt, *style);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::outputstyle {

struct OutputStyle {
  std::string name;  // matched without regard to letter case
  std::string description;
  std::string body;
  bool keep_coding = true;  // append to the base prompt rather than replace it
  bool builtin = false;
  std::string path;  // the file read; empty for built-ins

  bool operator==(const OutputStyle&) const = default;
};

// "output-styles" in ~/.claude, ~/.agent, ~/.agents and ~/.kestrune, then, with a root,
// in the root's folders of those names; lowest precedence first, none dropped as a
// duplicate.
std::vector<std::string> Dirs(std::string_view root);

// The built-ins and the styles of the folders, one per name in any letter case (a
// later one replacing an earlier, built-ins included), sorted by name. Unreadable
// folders and files, and files without a body, are skipped.
std::vector<OutputStyle> List(const std::vector<std::string>& dirs);

// The style of that name in any letter case; none for "", "default" or an unknown name.
std::optional<OutputStyle> Resolve(std::string_view name, const std::vector<std::string>& dirs);

// List and Resolve over Dirs(root). In the workspace's own folders a link that leads
// out of the workspace is followed only once the user trusts the workspace; until
// then the file is skipped with a warning.
std::vector<OutputStyle> ListForRoot(std::string_view root);
std::optional<OutputStyle> ResolveForRoot(std::string_view name, std::string_view root);

// The prompt, a blank line and the body for a style that keeps the coding
// instructions (the body alone when the prompt is blank); otherwise the body in the
// prompt's place. A blank body changes nothing.
std::string Apply(std::string_view prompt, const OutputStyle& style);

}  // namespace kestrune::outputstyle
