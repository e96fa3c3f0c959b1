// The "read_only_task" tool: a read-only research sub-agent in a fresh in-memory
// session that is never stored, with only read-only tools and a shell limited to
// plan-mode safe commands. Plan mode allows it. It borrows everything else (step cap,
// depth limit, profile, provider, gate) from the session's TaskTool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/subagent/task_tool.h"
#include "base/error.h"
#include "base/json.h"

namespace kestrune::agent {

// What one read-only sub-agent is asked: the arguments of read_only_task, and each
// item of parallel_tasks.
struct ReadOnlyTaskRequest {
  std::string prompt;
  std::string description;
  std::vector<std::string> tools;
  int64_t max_steps = 0;
  std::string model;
  std::string effort;
};

// Reads the request's members of object; absent members keep their defaults.
Error decodeReadOnlyTaskRequest(const Json& object, ReadOnlyTaskRequest* out);

class ReadOnlyTaskTool final : public tool::Tool, public tool::PlanModeClassifier, public ProfileResolver {
 public:
  explicit ReadOnlyTaskTool(std::shared_ptr<const TaskTool> task) : task_(std::move(task)) {}

  std::string Description() const override;
  tool::ExecuteResult Execute(const Context& ctx, std::string_view args) const override;
  std::string Name() const override { return "read_only_task"; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override;
  bool PlanModeSafe() const override { return true; }
  std::optional<event::Profile> ResolveProfile(std::string_view args) const override;

 private:
  std::shared_ptr<const TaskTool> task_;
};

std::shared_ptr<ReadOnlyTaskTool> NewReadOnlyTaskTool(std::shared_ptr<const TaskTool> task);

}  // namespace kestrune::agent
