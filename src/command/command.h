// Custom slash commands: Markdown prompt templates that users keep in "commands"
// folders, each named after its path (git/commit.md is git:commit) and expanded with
// the words typed after it. Later folders win, so a project's commands outrank the
// user's.
//
//   command::LoadResult loaded = command::LoadForRoot(workspace_root);
//   for (const command::Command& c : loaded.commands) ...   // loaded.err names unreadable files
//   std::string prompt = cmd.Render({"prod", "eu"});
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrune::command {

// One command, never changed once loaded.
struct Command {
  std::string name;
  std::string description;
  std::string arg_hint;
  std::string body;    // after the frontmatter, trimmed
  std::string source;  // the file as walked, links in it not resolved

  // The body with "$$" as "$", "$ARGUMENTS" as the words joined by blanks, and "$N"
  // as word N (from 1); a zero, missing or unreadable N gives nothing.
  std::string Render(const std::vector<std::string>& args) const;

  bool operator==(const Command&) const = default;
};

// What a load gave: every command that loaded, sorted by name, and, when files could
// not be read, one error naming them all beside them, which wraps each file's error
// (a link out of an untrusted workspace carries its LeavesWorkspace).
struct LoadResult {
  std::vector<Command> commands;
  Error err;
};

// The commands under dirs, lowest precedence first. Missing or unreadable folders are
// skipped silently; links are followed wherever they lead.
LoadResult Load(const std::vector<std::string>& dirs);

// The commands of the folders that serve a workspace root ("" or "." for the current
// directory). In the workspace's own folders a link that leads out of the workspace is
// followed only once the user trusts the workspace; until then it is reported in err.
LoadResult LoadForRoot(std::string_view root);

}  // namespace kestrune::command
