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

namespace kestrune::agent {
class MemoryCompilerRuntime;
}
namespace kestrune::event {
class Sink;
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

class ManagementCommands {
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

 private:
  std::string mcpNotice(const std::vector<std::string>& words);
  std::string hooksNotice(const std::vector<std::string>& words);
  std::string skillsNotice(const std::vector<std::string>& words);
  std::string memoryV5Notice(const std::vector<std::string>& words);
  std::string reloadCommandsNotice();
  // text of the workspace's configuration, or prefix and the error loading it.
  std::string configNotice(std::string_view prefix,
                           const std::function<std::string(const config::Config&)>& text) const;

  const Parts parts_;
};

}  // namespace kestrune::control
