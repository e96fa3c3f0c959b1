// What the session asks of the custom-command loader: the Markdown commands of a set
// of directories, each one's body expanded with arguments, and the slash_command
// tool over the entries a session offers (its skills, then its commands).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "tool/tool.h"

namespace kestrune::control {

struct LoadedCommand {
  std::string Name;
  std::string Description;
  std::string ArgHint;
  std::string Body;
  std::string Source;
};

struct SlashCommandEntry {
  std::string Name;
  std::string Description;
  std::string ArgHint;
  std::function<std::string(const std::vector<std::string>& args)> Render;
};

// The commands that loaded, and the error of those that did not.
struct LoadedCommands {
  std::vector<LoadedCommand> commands;
  Error err;
};

class CommandSource {
 public:
  virtual ~CommandSource() = default;
  // Later directories override earlier ones.
  virtual LoadedCommands Load(const std::vector<std::string>& dirs) = 0;
  virtual std::string Render(const LoadedCommand& command, const std::vector<std::string>& args) = 0;
  virtual tool::ToolPtr NewSlashCommandTool(std::vector<SlashCommandEntry> entries) = 0;
};

}  // namespace kestrune::control
