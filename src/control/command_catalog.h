// The session's own catalog of what a slash line may name: the custom commands of the
// workspace's command folders, the enabled skills and the MCP servers' prompts, each
// looked up by the exact name that the first word gives (less one "/"), the rest of
// the words being the arguments. The controller installs it when its options bring no
// catalog of their own; it answers no management word.
//
//   SlashCatalog catalog(root, skills, commands, [mcp] { return mcp->prompts(); }, tools);
//   catalog.CustomCommand("/deploy prod");        // the command's text, rendered
//   TRY(catalog.Reload(ctx));                     // the folders read again
//   TRY(catalog.SetSkillEnabled("deploy", false)); // saved in the user's settings
//
// Its lock is held only to copy or swap the command list, so a reader never waits on
// a reload; the skills never change after construction.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "command/command.h"
#include "control/front_door.h"
#include "control/session_skills.h"
#include "plugin/prompts.h"

namespace kestrune::tool {
class Registry;
}

namespace kestrune::control {

class SlashCatalog : public CommandCatalog {
 public:
  using Prompts = std::function<std::vector<plugin::Prompt>()>;
  // prompts lists the connected servers' prompts (may be empty); a reload puts a new
  // slash_command tool in tools (may be null).
  SlashCatalog(std::string workspace_root, SessionSkills skills, std::vector<command::Command> commands,
               Prompts prompts, std::shared_ptr<tool::Registry> tools);

  const SessionSkills& skills() const { return skills_; }
  // The skills as the configuration switches them: the workspace's configuration says
  // which are off, and a switch is saved in the user's settings file inside its lock.
  std::vector<skill::Skill> DisabledSkills() const;
  bool SkillEnabled(std::string_view name) const;
  Error SetSkillEnabled(std::string_view name, bool enabled) const;
  // The current list; a reload replaces it whole, so a reader holds one consistent list.
  std::shared_ptr<const std::vector<command::Command>> Commands() const;
  // Loads the commands of the workspace's folders again and registers a new
  // slash_command tool over the skills and them; an ended ctx changes nothing. The
  // error names the files that could not be read; the rest are in place even then.
  Error Reload(const Context& ctx);

  // CommandCatalog. A prompt that cannot be fetched is found, with its error.
  bool ManagementNotice(std::string_view /*line*/) override { return false; }
  std::optional<std::string> CustomCommand(std::string_view line) override;
  std::optional<std::string> RunSkill(std::string_view line) override;
  Result<std::optional<std::string>> MCPPrompt(const Context& ctx, std::string_view line) override;

 private:
  void store(std::vector<command::Command> commands);

  const std::string workspace_root_;
  const SessionSkills skills_;
  const Prompts prompts_;
  const std::shared_ptr<tool::Registry> tools_;
  mutable std::mutex mu_;  // guards commands_ only
  std::shared_ptr<const std::vector<command::Command>> commands_;
};

}  // namespace kestrune::control
