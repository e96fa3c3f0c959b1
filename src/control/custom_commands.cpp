// The slash words a session knows beyond its local commands: custom commands from
// the command folders, the enabled skills and the prompts of the MCP servers, each
// looked up by the exact name that the first word gives, and the reload that puts a
// fresh command list and slash_command tool in place.
#include <map>

#include "base/strings.h"
#include "command/slashtool.h"
#include "control/command_catalog.h"
#include "control/controller.h"
#include "control/management_commands.h"
#include "control/session_skills.h"
#include "event/event.h"
#include "plugin/host.h"
#include "skill/index.h"
#include "tool/registry.h"

namespace kestrune::control {
namespace {

struct SlashLine {
  std::string name;  // the first word less one leading "/"
  std::vector<std::string> args;
};

std::optional<SlashLine> ParseSlashLine(std::string_view input) {
  std::vector<std::string> words = strings::Fields(input);
  if (words.empty()) return std::nullopt;
  SlashLine line{std::string(strings::TrimPrefix(words[0], "/")), {}};
  line.args.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
  return line;
}

}  // namespace

SlashCatalog::SlashCatalog(std::string workspace_root, SessionSkills skills, std::vector<command::Command> commands,
                           Prompts prompts, std::shared_ptr<tool::Registry> tools)
    : workspace_root_(std::move(workspace_root)),
      skills_(std::move(skills)),
      prompts_(std::move(prompts)),
      tools_(std::move(tools)) {
  store(std::move(commands));
}

std::shared_ptr<const std::vector<command::Command>> SlashCatalog::Commands() const {
  std::lock_guard lock(mu_);
  return commands_;
}

void SlashCatalog::store(std::vector<command::Command> commands) {
  auto list = std::make_shared<const std::vector<command::Command>>(std::move(commands));
  std::lock_guard lock(mu_);
  commands_.swap(list);  // the old list goes after the lock, with its last reader
}

std::optional<std::string> SlashCatalog::CustomCommand(std::string_view input) {
  std::optional<SlashLine> line = ParseSlashLine(input);
  if (!line) return std::nullopt;
  const std::shared_ptr<const std::vector<command::Command>> commands = Commands();
  for (const command::Command& c : *commands) {
    if (c.name == line->name) return c.Render(line->args);
  }
  return std::nullopt;
}

std::optional<std::string> SlashCatalog::RunSkill(std::string_view input) {
  std::optional<SlashLine> line = ParseSlashLine(input);
  if (!line) return std::nullopt;
  std::optional<skill::Skill> found = skills_.ByName(line->name);
  if (!found) return std::nullopt;
  return skill::Render(strings::Join(line->args, " "), *found);
}

// The prompt's declared arguments take the words after the name one each, in order;
// those without a word are left out and surplus words are dropped, so that the
// server judges what is missing.
Result<std::optional<std::string>> SlashCatalog::MCPPrompt(const Context& ctx, std::string_view input) {
  std::optional<SlashLine> line = ParseSlashLine(input);
  if (!line || !prompts_) return std::optional<std::string>();
  for (const plugin::Prompt& p : prompts_()) {
    if (p.name != line->name) continue;
    std::map<std::string, std::string> args;
    for (size_t i = 0; i < p.args.size() && i < line->args.size(); ++i) args[p.args[i].name] = line->args[i];
    return std::optional<std::string>(TRY(p.Get(ctx, args)));
  }
  return std::optional<std::string>();
}

Error SlashCatalog::Reload(const Context& ctx) {
  if (Error err = ctx.Err()) return err;
  command::LoadResult loaded = command::LoadForRoot(workspace_root_);
  if (tools_) tools_->Add(command::NewSlashCommandTool(command::EntriesFor(skills_.Enabled(), loaded.commands)));
  store(std::move(loaded.commands));
  return loaded.err;
}

// The controller's slash words are its catalog's.
std::shared_ptr<const std::vector<command::Command>> ManagementCommands::Commands() const {
  return Catalog().Commands();
}

std::optional<std::string> ManagementCommands::CustomCommand(std::string_view input) const {
  return Catalog().CustomCommand(input);
}

std::optional<std::string> ManagementCommands::RunSkill(std::string_view input) const {
  return Catalog().RunSkill(input);
}

Result<std::optional<std::string>> ManagementCommands::MCPPrompt(const Context& ctx, std::string_view input) const {
  return Catalog().MCPPrompt(ctx, input);
}

Error ManagementCommands::ReloadCommands(const Context& ctx) {
  return Catalog().Reload(ctx);
}

}  // namespace kestrune::control
