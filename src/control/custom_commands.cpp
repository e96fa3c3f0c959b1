// The slash words a session knows beyond its local commands: custom commands from
// the command folders, the enabled skills and the prompts of the MCP servers, each
// looked up by the exact name that the first word gives, and the reload that puts a
// fresh command list and slash_command tool in place.
#include <map>

#include "base/strings.h"
#include "command/slashtool.h"
#include "control/command_catalog.h"
#include "control/controller.h"
#include "control/mcp_manager.h"
#include "control/session_skills.h"
#include "event/event.h"
#include "plugin/host.h"
#include "skill/index.h"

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

class ControllerCatalog : public CommandCatalog {
 public:
  explicit ControllerCatalog(std::weak_ptr<Controller> c) : c_(std::move(c)) {}
  bool ManagementNotice(std::string_view /*line*/) override { return false; }
  std::optional<std::string> CustomCommand(std::string_view line) override {
    auto c = c_.lock();
    return c ? c->CustomCommand(line) : std::nullopt;
  }
  std::optional<std::string> RunSkill(std::string_view line) override {
    auto c = c_.lock();
    return c ? c->RunSkill(line) : std::nullopt;
  }
  Result<std::optional<std::string>> MCPPrompt(const Context& ctx, std::string_view line) override {
    auto c = c_.lock();
    if (!c) return std::optional<std::string>();
    return c->MCPPrompt(ctx, line);
  }

 private:
  std::weak_ptr<Controller> c_;
};

}  // namespace

std::shared_ptr<CommandCatalog> NewControllerCatalog(std::weak_ptr<Controller> controller) {
  return std::make_shared<ControllerCatalog>(std::move(controller));
}

std::shared_ptr<const std::vector<command::Command>> Controller::Commands() const {
  std::lock_guard lock(commands_mu_);
  return commands_;
}

void Controller::storeCommands(std::vector<command::Command> commands) {
  auto list = std::make_shared<const std::vector<command::Command>>(std::move(commands));
  std::lock_guard lock(commands_mu_);
  commands_.swap(list);  // the old list goes after the lock, with its last reader
}

std::optional<std::string> Controller::CustomCommand(std::string_view input) const {
  std::optional<SlashLine> line = ParseSlashLine(input);
  if (!line) return std::nullopt;
  const std::shared_ptr<const std::vector<command::Command>> commands = Commands();
  for (const command::Command& c : *commands) {
    if (c.name == line->name) return c.Render(line->args);
  }
  return std::nullopt;
}

std::optional<std::string> Controller::RunSkill(std::string_view input) const {
  std::optional<SlashLine> line = ParseSlashLine(input);
  if (!line) return std::nullopt;
  std::optional<skill::Skill> found = skill_set_->ByName(line->name);
  if (!found) return std::nullopt;
  return skill::Render(strings::Join(line->args, " "), *found);
}

// The prompt's declared arguments take the words after the name one each, in order;
// those without a word are left out and surplus words are dropped, so that the
// server judges what is missing.
Result<std::optional<std::string>> Controller::MCPPrompt(const Context& ctx, std::string_view input) const {
  std::optional<SlashLine> line = ParseSlashLine(input);
  if (!line) return std::optional<std::string>();
  for (const plugin::Prompt& p : mcp_->prompts()) {
    if (p.name != line->name) continue;
    std::map<std::string, std::string> args;
    for (size_t i = 0; i < p.args.size() && i < line->args.size(); ++i) args[p.args[i].name] = line->args[i];
    return std::optional<std::string>(TRY(p.Get(ctx, args)));
  }
  return std::optional<std::string>();
}

Error Controller::ReloadCommands(const Context& ctx) {
  if (Error err = ctx.Err()) return err;
  command::LoadResult loaded = command::LoadForRoot(workspace_root_);
  // The tool goes where the session's MCP tools go: where the executor finds its tools.
  if (const auto& tools = mcp_->registry())
    tools->Add(command::NewSlashCommandTool(command::EntriesFor(Skills(), loaded.commands)));
  storeCommands(std::move(loaded.commands));
  return loaded.err;
}

}  // namespace kestrune::control
