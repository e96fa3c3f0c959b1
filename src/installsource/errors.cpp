#include "installsource/errors.h"

#include <utility>

#include "base/format.h"

namespace kestrune::installsource {

Error newErr(const Error& kind, std::string_view detail) {
  return Error::Wrap(Sprintf("%s: %s", kind.Text(), detail), {kind});
}

Error invalidManifest(std::string_view detail) { return newErr(kErrInvalidManifest, detail); }

std::string nextForError(const Error& err) {
  static const std::pair<const Error*, std::string_view> kHints[] = {
      {&kErrAuthRequired,
       "Authentication is required. Add the needed token as an environment variable or header placeholder, "
       "then "
       "retry."},
      {&kErrRuntimeMissing, "Install the missing local runtime or use an absolute command path, then retry."},
      {&kErrTargetExists,
       "Choose another name, remove the existing entry, or retry MCP installs with replace=true."},
      {&kErrLinkEscapes,
       "The link target escapes the project/home root. Pick a source path inside the workspace or home "
       "directory."},
      {&kErrHostDenied,
       "Host denied the install. Re-run without apply=true to revise the plan, or ask the user to confirm."},
      {&kErrNoManifest,
       "No installable manifest was found at the source. Provide a direct SKILL.md, .mcp.json, executable, "
       "or "
       "package name."},
      {&kErrInvalidManifest,
       "The manifest was found but did not validate. Check required fields (command/url/tier)."},
      {&kErrNotReadable, "The source could not be read. Check the URL/path and try again."},
  };
  for (const auto& [kind, hint] : kHints) {
    if (err.Is(*kind)) return std::string(hint);
  }
  return "Inspect the error, fix the source or environment, then retry.";
}

}  // namespace kestrune::installsource
