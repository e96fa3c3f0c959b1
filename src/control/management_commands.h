// The session's MCP and skills management: it holds the MCP server management and the
// slash catalog (the custom commands, skills and MCP prompts) that the session's
// settings pages and slash lines reach, answers the local management words ("/mcp",
// "/hooks", "/model", "/provider", "/skills", "/memory", "/plugins", "/memory-v5",
// "/reload-cmd") each with one notice on the session's sink, and switches the running
// session's memory compiler as "/memory-v5" and the settings do. It is handed what the
// words read and change besides: the MCP manager, the hook runner, the session's
// memory, whether a turn runs and the agent's memory compiler. Every word acts on the
// session's own workspace, never on whatever directory the process happens to be in.
//
//   ManagementCommands::Parts parts;
//   parts.workspace_root = root;  parts.catalog = catalog;  parts.sink = sink;  ...
//   ManagementCommands management(std::move(parts));
//   management.Answer("/skills disable deploy");  // true: one notice went out
//   management.Answer("hello");                    // false: nothing happened
//
// It keeps no state of its own beyond what it holds and was handed, and takes no lock:
// what it reaches locks for itself, and the settings files are edited inside their
// own lock.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "control/session_api.h"

namespace kestrune::agent {
class MemoryCompilerRuntime;
}
namespace kestrune::event {
class Sink;
}
namespace kestrune::i18n {
struct Text;
}

namespace kestrune::control {

class MCPManager;
class MCPServers;
class MemoryManager;
class SessionHooks;
class SlashCatalog;

// What the management words change of the session's agent: its memory compiler.
class MemoryCompilerAgent {
 public:
  virtual ~MemoryCompilerAgent() = default;
  // Whether there is a conversation whose prompts a compiler would see.
  virtual bool Converses() const = 0;
  virtual void SetMemoryCompiler(std::shared_ptr<agent::MemoryCompilerRuntime> runtime) = 0;
  virtual bool MemoryCompilerOn() const = 0;
  virtual void SetMemoryCompilerVerbosity(std::string_view verbosity) = 0;
};

class ManagementCommands final : public SessionExtensionsAPI {
 public:
  struct Parts {
    std::string workspace_root;
    std::string label;      // the session's model label, for "/model"
    std::string model_ref;  // its "provider/model", for "/provider"
    std::shared_ptr<MCPManager> mcp;
    std::unique_ptr<MCPServers> servers;  // over mcp
    std::shared_ptr<SessionHooks> hooks;  // may be null
    std::shared_ptr<SlashCatalog> catalog;
    std::shared_ptr<MemoryManager> memory;
    // Whether a turn runs now: "/memory-v5" and "/reload-cmd" then change nothing.
    std::function<bool()> turn_running;
    std::shared_ptr<MemoryCompilerAgent> agent;
    std::shared_ptr<event::Sink> sink;
  };
  explicit ManagementCommands(Parts parts);
  ~ManagementCommands();

  MCPServers& Servers() const { return *parts_.servers; }
  SlashCatalog& Catalog() const { return *parts_.catalog; }

  // Answers a management word with one notice; false when the line is none of them,
  // and nothing happened.
  bool Answer(std::string_view input);

  // The running session's memory compiler over the workspace; nothing without a
  // conversation.
  void SetMemoryCompilerEnabled(bool on);
  bool MemoryCompilerEnabled() const;
  void SetMemoryCompilerVerbosity(std::string_view text);

  // ---- the session's extensions group, as its host asks for it ----
  // Connects the entry's server and saves the entry in the working directory's
  // settings file; a connection stays when saving fails.
  MCPConnectResult AddMCPServer(const config::PluginEntry& entry) override;
  MCPConnectResult ConnectMCPServer(const config::PluginEntry& entry) override;
  // The entry of that exact name in the workspace's configuration.
  MCPConnectResult ConnectConfiguredMCPServer(std::string_view name) override;
  // Saves every entry at once, then connects those not connected yet.
  MCPImportResult ImportMCPEntries(const std::vector<config::PluginEntry>& entries) override;
  std::vector<std::string> ConfiguredMCPNames() const override;
  std::vector<std::string> DisconnectedMCPNames() const override;
  MCPRemoveResult RemoveMCPServer(std::string_view name) override;
  bool DisconnectMCPServer(std::string_view name) override;
  // Hides the server's tools while it stays connected.
  bool UnregisterMCPServerTools(std::string_view name) override;
  std::shared_ptr<plugin::Host> Host() const override;
  std::vector<skill::Skill> Skills() const override;
  std::vector<skill::Skill> AllSkills() const override;
  std::vector<skill::Skill> DisabledSkills() const override;
  bool SkillEnabled(std::string_view name) const override;
  // Saved in the user's settings file.
  Error SetSkillEnabled(std::string_view name, bool enabled) override;
  // The text a slash line expands to when its first word, less one "/", names a
  // custom command, an enabled skill or an MCP prompt exactly; the rest of the words
  // are the arguments. A prompt that cannot be fetched is found, with its error.
  std::optional<std::string> RunSkill(std::string_view input) const override;
  // The current custom commands; a reload replaces the list whole, so a reader holds
  // one consistent list.
  std::shared_ptr<const std::vector<command::Command>> Commands() const override;
  std::optional<std::string> CustomCommand(std::string_view input) const override;
  Result<std::optional<std::string>> MCPPrompt(const Context& ctx, std::string_view input) const override;
  // Loads the commands of the workspace's folders again and registers a new
  // slash_command tool over the skills and them; an ended ctx changes nothing. The
  // error names the files that could not be read; the rest are in place even then.
  Error ReloadCommands(const Context& ctx) override;
  std::shared_ptr<SessionHooks> HookRunner() const override { return parts_.hooks; }

 private:
  std::string mcpNotice(const std::vector<std::string>& words);
  std::string hooksNotice(const std::vector<std::string>& words);
  std::string skillsNotice(const std::vector<std::string>& words);
  std::string memoryV5Notice(const std::vector<std::string>& words);
  std::string reloadCommandsNotice();
  // text of the workspace's configuration, or the failed entry said with the error loading it.
  std::string configNotice(const i18n::Text& failed,
                           const std::function<std::string(const config::Config&)>& text) const;

  const Parts parts_;
};

}  // namespace kestrune::control
