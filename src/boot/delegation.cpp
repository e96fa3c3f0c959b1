#include "boot/delegation.h"

#include <utility>

#include "agent/subagent/parallel_tasks.h"
#include "agent/subagent/task_tool_read_only.h"
#include "agent/worker/worker_tool.h"
#include "boot/system_prompt.h"
#include "command/slashtool.h"
#include "skill/index.h"

namespace kestrune::boot {

DelegationTools::DelegationTools(std::shared_ptr<const DelegationValues> values) : v_(std::move(values)) {}

std::shared_ptr<agent::TaskTool> DelegationTools::taskTool() {
  if (task_) return task_;
  const config::Config* cfg = v_->models->cfg.get();
  agent::TaskToolConfig c;
  c.provider = v_->provider;
  if (v_->models->entry.price)
    c.pricing = std::make_shared<const provider::Pricing>(*v_->models->entry.price);
  c.context_window = v_->models->entry.context_window;
  c.parent_registry = v_->registry.lock();
  c.max_steps = v_->max_steps;
  if (cfg) {
    c.recent_keep = cfg->agent.recent_keep;
    c.soft_compact_ratio = cfg->agent.soft_compact_ratio;
    c.tool_result_snip_ratio = cfg->agent.tool_result_snip_ratio;
    c.compact_ratio = cfg->agent.compact_ratio;
    c.compact_force_ratio = cfg->agent.compact_force_ratio;
    c.temperature = cfg->agent.temperature;
  }
  c.archive_dir = v_->archive_dir;
  c.keep_policy = v_->keep_policy;
  c.gate = v_->gate;
  c.subagent_model = v_->task_model;
  c.subagent_effort = v_->task_effort;
  c.resolve_provider = subagentProviderResolver(v_->models);
  auto task = agent::NewTaskTool(std::move(c));
  if (v_->subagents) {
    task->WithTranscripts(*v_->subagents, v_->root, v_->models->model_ref, v_->models->entry.effort);
  }
  const auto& surface = v_->tool_surface;
  task->WithTranscriptIdentityResolver(subagentIdentityResolver(v_->models))
      .WithMaxSubagentDepth(std::max<int64_t>(1, v_->max_depth))
      .WithRenewableSubagentCheckpoints(true)
      .WithToolSurface(surface.enabled, surface.narrow_after_rounds, surface.min_savings_tokens, surface.core,
                       surface.policy_pinned)
      .WithCompletedPhaseFolding(false)
      .WithWriterAuthority(v_->writer);
  task_ = task;
  return task_;
}

std::string DelegationTools::enableTaskTools() {
  if (task_tools_) return "task tool is already enabled.";
  task_tools_ = true;
  auto task = taskTool();
  auto registry = v_->registry.lock();
  if (!registry) return "task tool is unavailable: the session has ended.";
  registry->Add(task);
  registry->Add(agent::NewParallelTasksTool(task, registry));
  if (v_->workers && !worker_) {
    worker_ = true;
    registry->Add(agent::NewWorkerTool(*v_->workers, task));
  }
  if (worker_) return "enabled task, parallel_tasks, and worker.";
  return "enabled task and parallel_tasks; persistent worker is unavailable because this run has no session "
         "directory.";
}

std::string DelegationTools::enableReadOnlyTask() {
  if (read_only_task_) return "read_only_task tool is already enabled.";
  read_only_task_ = true;
  if (auto registry = v_->registry.lock()) registry->Add(agent::NewReadOnlyTaskTool(taskTool()));
  return "enabled read_only_task.";
}

std::string DelegationTools::enableReadOnlySkill() {
  const std::string index = skill::IndexBlockWithHeader(kReadOnlySkillsIndexHeader, v_->enabled_skills);
  if (read_only_skill_) return "read_only_skill tool is already enabled.\n\n" + index;
  read_only_skill_ = true;
  if (auto registry = v_->registry.lock()) {
    registry->Add(skill::NewReadOnlySkillTool(v_->skills, readOnlySkillRunner(v_), skillProfileResolver(v_)));
  }
  return "enabled read_only_skill. Use read_only_skill for inline skills or read-only subagent skills on the "
         "next model request.\n\n" +
         index;
}

std::string DelegationTools::enableSkills() {
  const std::string index = skill::IndexBlockWithHeader(kSkillsIndexHeader, v_->enabled_skills);
  if (skills_) return "skills are already enabled.\n\n" + index;
  skills_ = true;
  (void)enableReadOnlySkill();
  auto runner = skillSubagentRunner(v_);
  auto profile = skillProfileResolver(v_);
  if (auto registry = v_->registry.lock()) {
    registry->Add(skill::NewRunSkillTool(v_->skills, runner, profile));
    registry->Add(skill::NewReadSkillTool(v_->skills));
    registry->Add(skill::NewInstallSkillTool(v_->skills, nullptr));
    for (auto& t : skill::BuiltinSubagentTools(v_->skills, runner, profile)) registry->Add(std::move(t));
  }
  if (v_->publish_slash_commands) v_->publish_slash_commands(true);
  return "enabled skills. Use run_skill/read_skill/read_only_skill or the dedicated skill tools on the next "
         "model request.\n\n" +
         index;
}

std::function<void(bool)> slashCommandPublisher(std::weak_ptr<tool::Registry> registry,
                                                std::vector<skill::Skill> skills,
                                                std::vector<command::Command> commands) {
  return [registry = std::move(registry), skills = std::move(skills),
          commands = std::move(commands)](bool include_skills) {
    auto reg = registry.lock();
    if (!reg) return;
    reg->Add(command::NewSlashCommandTool(
        command::EntriesFor(include_skills ? skills : std::vector<skill::Skill>{}, commands)));
  };
}

skill::ProfileResolver skillProfileResolver(std::shared_ptr<const DelegationValues> values) {
  return [v = std::move(values)](const skill::Skill& s) { return skillProfile(v->models->cfg.get(), s); };
}

std::string readOnlySkillPrompt() {
  return std::string(agent::kReadOnlyTaskSystemPrompt) + "\n\nSkill instructions:\n";
}

}  // namespace kestrune::boot
