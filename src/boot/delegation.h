// The session's delegation and skill tools added on demand, and the runners behind
// the skill tools. Build adds each group at once in a full session; in an economy
// session the tool-source connector adds a group when the model asks for it. Every
// group is added at most once while the runtime lives: its switch is set before the
// group is added, so a second request only reports that the group is there.
//
//   auto tools = std::make_shared<DelegationTools>(values);
//   std::string said = tools->enableTaskTools();  // "enabled task and parallel_tasks; ..."
//
// The switches and the task-tool holder take no lock: Build calls them on its own
// task, and afterwards only the connector does, one source at a time under its lock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/subagent/subagent_store.h"
#include "agent/subagent/task_tool.h"
#include "agent/worker/worker_store.h"
#include "boot/callbacks.h"
#include "command/command.h"
#include "skill/skill.h"
#include "skill/tools.h"
#include "tool/registry.h"

namespace kestrune::boot {

// What the delegation tools and runners read of one build.
struct DelegationValues {
  std::shared_ptr<const ModelValues> models;  // configuration, model reference, executor entry
  std::string root;
  provider::ProviderPtr provider;  // the session's own
  // Held weakly: the tools added to it hold these values, and the session keeps it.
  std::weak_ptr<tool::Registry> registry;
  int64_t max_steps = 0;  // the effective step cap; 0: none
  int64_t max_depth = 1;  // the sub-agent depth limit
  agent::KeepPolicy keep_policy = 0;
  std::string archive_dir;
  // The session's own gate and writer authority: sub-agents ask as the session asks
  // and their writes are serialised with the executor's.
  std::shared_ptr<agent::Gate> gate;
  std::shared_ptr<agent::WriterAuthority> writer;
  agent::ToolSurfaceOptions tool_surface;
  std::string task_model;
  std::string task_effort;
  std::optional<agent::SubagentStore> subagents;  // none without a session directory
  std::optional<agent::WorkerStore> workers;
  std::shared_ptr<const skill::Store> skills;
  std::vector<skill::Skill> enabled_skills;
  // Republishes the slash commands, with the skills first when asked; may be empty.
  std::function<void(bool include_skills)> publish_slash_commands;
};

class DelegationTools {
 public:
  explicit DelegationTools(std::shared_ptr<const DelegationValues> values);

  // The one task tool of the session, made on first need.
  std::shared_ptr<agent::TaskTool> taskTool();

  std::string enableTaskTools();
  std::string enableReadOnlyTask();
  std::string enableReadOnlySkill();
  std::string enableSkills();

 private:
  std::shared_ptr<const DelegationValues> v_;
  std::shared_ptr<agent::TaskTool> task_;
  bool task_tools_ = false;
  bool read_only_task_ = false;
  bool worker_ = false;
  bool read_only_skill_ = false;
  bool skills_ = false;
};

// The runner of run_skill and the built-in sub-agent skill tools: a writer-capable
// sub-agent, its transcript stored when the conversation has a session.
skill::SubagentRunner skillSubagentRunner(std::shared_ptr<const DelegationValues> values);
// The runner of read_only_skill: an ephemeral read-only sub-agent.
skill::SubagentRunner readOnlySkillRunner(std::shared_ptr<const DelegationValues> values);
// The profile of a skill's dispatch, from the session's configuration.
skill::ProfileResolver skillProfileResolver(std::shared_ptr<const DelegationValues> values);

// Publishes the session's "slash_command" tool, replacing an earlier one: the
// enabled skills first (when asked), then the custom commands in their loaded order.
std::function<void(bool include_skills)> slashCommandPublisher(std::weak_ptr<tool::Registry> registry,
                                                               std::vector<skill::Skill> skills,
                                                               std::vector<command::Command> commands);

// A skill sub-agent's step cap under the session's: half of it, at least 5; no cap
// (0) stays none, which the run takes in renewable tranches.
int64_t subagentStepCap(int64_t session_cap);

// The read-only research prompt a read-only skill's body follows.
std::string readOnlySkillPrompt();

}  // namespace kestrune::boot
