// What the controller's front door (the submission entry points and the local
// commands they recognise) asks of the parts of a session that are built beside it:
// the memory notes, goal mode, plan mode, branches, rewind, session reset and
// snapshots, and the commands, skills and MCP prompts of input composition. Each is
// optional; a command whose collaborator is absent answers as the empty session would.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/front_door_options.h"

namespace kestrune::control {

// The session's memory documents.
class MemoryNotes {
 public:
  virtual ~MemoryNotes() = default;
  // Appends note to the instruction document of scope ("project"); the path written.
  virtual Result<std::string> QuickAdd(std::string_view scope, std::string_view note) = 0;
};

// Goal mode and plan mode, as the "/goal" and "/prometheus" commands change them.
class GoalCommands {
 public:
  virtual ~GoalCommands() = default;
  virtual void SetPlanMode(bool on) = 0;
  // An empty goal clears it.
  virtual void SetGoalWithResearchMode(std::string_view goal, GoalResearchMode mode) = 0;
  virtual void SetGoalStrict(bool strict) = 0;
  virtual std::string CurrentGoal() const = 0;
};

// Branches, rewind, session reset and the snapshot of the session file.
class SessionCommands {
 public:
  virtual ~SessionCommands() = default;
  virtual std::string BranchTreeText() = 0;
  virtual Error Branch(std::string_view name) = 0;
  // index is the zero-based turn the fork is taken after.
  virtual Error ForkNamed(int64_t index, std::string_view name, bool switch_to) = 0;
  virtual Error SwitchBranch(std::string_view target) = 0;
  // The turns of the checkpoint list, oldest first.
  virtual std::vector<int64_t> CheckpointTurns() = 0;
  virtual Error Rewind(int64_t turn, RewindScope scope) = 0;
  virtual Error NewSession() = 0;
  virtual Error ClearSession() = 0;
  virtual Error SnapshotSession() = 0;
  // "/plan-exec" with the trimmed line and the display text.
  virtual void PlanExec(std::string_view line, std::string_view display) = 0;
};

// Custom commands, skills, MCP prompts and the management words ("/mcp", "/hooks",
// "/skills", ...) of input composition.
class CommandCatalog {
 public:
  virtual ~CommandCatalog() = default;
  // Whether the line was a management command; its answers are the catalog's notices.
  virtual bool ManagementNotice(std::string_view line) = 0;
  // The rendered body when the first word names a custom command.
  virtual std::optional<std::string> CustomCommand(std::string_view line) = 0;
  // The rendered text when the first word names an enabled skill.
  virtual std::optional<std::string> RunSkill(std::string_view line) = 0;
  // The prompt text when the line names an MCP prompt, nullopt when none does.
  virtual Result<std::optional<std::string>> MCPPrompt(const Context& ctx, std::string_view line) = 0;
};

}  // namespace kestrune::control
