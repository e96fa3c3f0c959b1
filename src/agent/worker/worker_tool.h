// The "worker" tool: the model creates persistent, named sub-agents of the current
// conversation that keep one identity and one continuing transcript across turns,
// and hands them assignments that run as background jobs of the session. While a
// worker is busy further assignments wait in its private queue; a successful
// assignment starts the next pending one by itself. The answer is an indented JSON
// document.
//
//   auto worker = NewWorkerTool(store, task);  // beside task and parallel_tasks
//   registry->Add(worker);
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/subagent/task_tool.h"
#include "agent/worker/worker_run.h"
#include "agent/worker/worker_store.h"
#include "tool/tool.h"

namespace kestrune::agent {

class WorkerTool final : public tool::Tool {
 public:
  WorkerTool(WorkerStore store, std::shared_ptr<const TaskTool> task) : runs_(std::move(store), std::move(task)) {}

  std::string Description() const override;
  tool::ExecuteResult Execute(const Context& ctx, std::string_view args) const override;
  std::string Name() const override { return "worker"; }
  bool ReadOnly() const override { return false; }
  std::string Schema() const override;

 private:
  struct Params;
  struct Answer;
  static Result<std::string> marshal(const Answer& answer);
  Result<Answer> dispatch(const Context& ctx, std::string_view args) const;
  Result<Answer> create(const Params& p, std::string_view owner) const;
  Result<Answer> status(const Context& ctx, std::string_view id, std::string_view owner) const;
  Result<Answer> send(const Context& ctx, const Params& p, std::string_view owner) const;
  Result<Answer> stop(const Context& ctx, std::string_view id, std::string_view owner) const;
  Result<Answer> queueResume(const Context& ctx, std::string_view id, std::string_view owner) const;

  WorkerRuns runs_;
};

std::shared_ptr<WorkerTool> NewWorkerTool(WorkerStore store, std::shared_ptr<const TaskTool> task);

}  // namespace kestrune::agent
