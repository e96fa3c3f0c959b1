// The "parallel_tasks" tool: several independent read-only investigations, each in a
// read-only sub-agent of its own (as read_only_task runs one) in a fresh in-memory
// session, combined into one answer once every item has finished. Each item shows
// up as a nested "task" call (dispatch and result events under the parallel call).
// At most kMaxParallelSubagents items run at once; the others wait their turn. A
// failed item is reported in its section and never fails the call; a cancelled call
// returns what finished beside the cancellation, and always waits for every item's
// task first, so no sub-agent outlives the call.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/subagent/task_tool.h"
#include "base/error.h"
#include "tool/registry.h"
#include "tool/tool.h"

namespace kestrune::agent {

inline constexpr size_t kMaxParallelSubagents = 8;

class ParallelTasksTool final : public tool::Tool, public tool::PlanModeClassifier {
 public:
  ParallelTasksTool(std::shared_ptr<const TaskTool> task, std::shared_ptr<tool::Registry> registry)
      : task_(std::move(task)), reg_(std::move(registry)) {}

  std::string Description() const override;
  tool::ExecuteResult Execute(const Context& ctx, std::string_view args) const override;
  std::string Name() const override { return "parallel_tasks"; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override;
  bool PlanModeSafe() const override { return true; }

 private:
  std::shared_ptr<const TaskTool> task_;
  // The registry the tool is registered in (weakly: it holds the tool); items
  // derive theirs from the task tool's parent registry instead.
  std::weak_ptr<tool::Registry> reg_;
};

std::shared_ptr<ParallelTasksTool> NewParallelTasksTool(std::shared_ptr<const TaskTool> task,
                                                        std::shared_ptr<tool::Registry> registry);

// 20 for no request under an unlimited parent; otherwise effectiveSubagentMaxSteps.
Result<int64_t> effectiveParallelSubagentMaxSteps(int64_t requested, int64_t parent_cap);

inline constexpr std::string_view kParallelCompleted = "completed";
inline constexpr std::string_view kParallelFailed = "failed";
inline constexpr std::string_view kParallelCancelled = "cancelled";

// The combined answer: a header, then one section per item by position.
std::string formatParallelTasksAggregate(const std::vector<std::string>& outputs, const std::vector<Error>& errors,
                                         const std::vector<std::string>& statuses, bool cancelled);

}  // namespace kestrune::agent
