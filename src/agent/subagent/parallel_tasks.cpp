/*
 * Runs a batch of read-only sub-agents for one tool call and merges their reports into one text.
 * Execute decodes and checks the whole batch first, so a bad item stops the call before anything
 * is dispatched, then hands it to a ParallelRun that lives for that call. Its Run announces the
 * items, starts workers that take item positions from a shared counter, and collects their results
 * from a channel on the calling thread. Workers emit events and send results, but only the
 * collector writes the per-item vectors, which therefore need no lock. Workers use the ParallelRun
 * itself, so Run waits for them before it returns.
 */
#include "agent/subagent/parallel_tasks.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "agent/context_values.h"
#include "agent/subagent/registry.h"
#include "agent/subagent/run_sink.h"
#include "agent/subagent/task_tool_read_only.h"
#include "base/channel.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "tool/tool_args.h"

namespace kestrune::agent {
namespace {

using tool::argsError;

// What a worker sends to the collector. The index is zero-based, and an empty err means the item
// completed and output holds its report.
struct SubResult {
  size_t index = 0;
  std::string output;
  Error err;
};

// Errors leave here without a prefix; decodeItems passes them through argsError, which marks them
// as invalid arguments.
Error decodeItem(const Json& raw, ReadOnlyTaskRequest* item) {
  TRY(ExpectType(raw, Json::value_t::object, "tasks"));
  TRY(CheckKnownFields(raw, {"prompt", "description", "tools", "max_steps", "model", "effort"}));
  return decodeReadOnlyTaskRequest(raw, item);
}

// Strict decoding: unknown keys, at the top or in an item, fail.
Result<std::vector<ReadOnlyTaskRequest>> decodeItems(std::string_view raw) {
  Json json = TRY(tool::parseToolArgs(raw));
  TRY(argsError(CheckKnownFields(json, {"tasks"})));
  Json tasks;
  TRY(argsError(GetValue(json, "tasks", &tasks)));
  std::vector<ReadOnlyTaskRequest> items;
  // A missing "tasks" key and an explicit null both end here as an empty list, so Execute answers
  // "at least one task is required" instead of a type error.
  if (tasks.is_null()) return items;
  TRY(argsError(ExpectType(tasks, Json::value_t::array, "tasks")));
  for (const Json& raw_item : tasks) {
    ReadOnlyTaskRequest item;
    // A null item keeps its place as a default request, so the numbering holds: [null,
    // {"prompt":"b"}] is later refused with "task 1: prompt is required".
    if (!raw_item.is_null()) TRY(argsError(decodeItem(raw_item, &item)));
    items.push_back(std::move(item));
  }
  return items;
}

// Stops at the first blank prompt. Positions in messages count from 1, as in the section titles
// and the sub-call ids.
Error validateReadOnlyTaskRequests(const std::vector<ReadOnlyTaskRequest>& items) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (strings::TrimSpace(items[i].prompt).empty()) return Errorf("task %d: prompt is required", i + 1);
  }
  return {};
}

// Gives one cap per item at the same position, or the first refusal. Under a parent cap of 10, an
// item without a request gets 5, and one asking for 11 refuses the whole call.
Result<std::vector<int64_t>> itemCaps(const std::vector<ReadOnlyTaskRequest>& items, int64_t parent_cap) {
  std::vector<int64_t> caps;
  for (size_t i = 0; i < items.size(); ++i) {
    auto cap = effectiveParallelSubagentMaxSteps(items[i].max_steps, parent_cap);
    if (!cap) return Fail(Errorf("task %d: %w", i + 1, cap.error()));
    caps.push_back(*cap);
  }
  return caps;
}

// A deadline counts as a cancellation too, so an item that ran out of time is shown as cancelled,
// not failed.
bool isCancellation(const Error& err) { return err.Is(kErrCanceled) || err.Is(kErrDeadlineExceeded); }

// One call of the tool: its items, where their events go, and the items' reports.
class ParallelRun {
 public:
  // The task tool is kept by reference and must outlive this object. The channel has one slot per
  // item and each item sends once, so a send never finds it full. Its size is read from the member
  // items_, which is declared before results_ and so is already filled.
  ParallelRun(const TaskTool& task, std::vector<ReadOnlyTaskRequest> items, std::vector<int64_t> caps,
              const Context& ctx)
      : task_(task), items_(std::move(items)), caps_(std::move(caps)),
        results_(std::make_shared<Channel<SubResult>>(items_.size())) {
    CallContextResult call = CallContext(ctx);
    // Without a call record that has a sink, the run still works: events are discarded and the ids
    // start with "parallel_tasks".
    bool has_sink = call.found && call.sink;
    parent_id_ = has_sink ? call.parent_call_id : "parallel_tasks";
    parent_sink_ = has_sink ? call.sink : event::Discard();
  }

  tool::ExecuteResult Run(const Context& ctx);

 private:
  // Position 0 under call "p1" gives "p1/sub-1". Dispatch and result events must both use this id,
  // as it is what pairs them.
  std::string subID(size_t i) const { return Sprintf("%s/sub-%d", parent_id_, i + 1); }
  void dispatch(size_t i);
  void runItem(const Context& ctx, size_t i);
  Result<std::string> runSubagent(const Context& ctx, size_t i, const event::SinkPtr& sink);
  void emitResult(size_t i, std::string output, std::string err);
  void record(SubResult r);
  tool::ExecuteResult aggregate(bool cancelled, Error err) const {
    return {formatParallelTasksAggregate(outputs_, errors_, statuses_, cancelled), std::move(err)};
  }

  const TaskTool& task_;
  std::vector<ReadOnlyTaskRequest> items_;
  std::vector<int64_t> caps_;
  std::string parent_id_;
  event::SinkPtr parent_sink_;
  std::shared_ptr<Channel<SubResult>> results_;
  // Next position to hand out. Each worker overshoots once to learn that the work is gone, so 11
  // items and 8 workers leave it at 19.
  std::atomic<size_t> next_{0};
  // Written only by the collecting task.
  std::vector<char> finished_;
  std::vector<std::string> outputs_;
  std::vector<Error> errors_;
  std::vector<std::string> statuses_;
  // Number of distinct items recorded; Run collects until it equals the number of items.
  size_t reported_ = 0;
};

// Called for every item before any worker starts, so dispatch events come in item order and ahead
// of all results, even for items that wait their turn.
void ParallelRun::dispatch(size_t i) {
  const ReadOnlyTaskRequest& item = items_[i];
  event::Event e;
  e.kind = event::Kind::kToolDispatch;
  e.tool.id = subID(i);
  e.tool.parent_id = parent_id_;
  e.tool.name = "task";
  std::string label = item.description.empty() ? Sprintf("task-%d", i + 1) : item.description;
  e.tool.args = MustMarshal(Json{{"description", label}, {"prompt", item.prompt}});
  e.tool.read_only = true;
  e.tool.capability = event::CapabilityRef{"tool", "task"};
  parent_sink_->Emit(e);
}

// Called on the workers, so result events reach the parent sink in order of completion and
// possibly from several threads at once.
void ParallelRun::emitResult(size_t i, std::string output, std::string err) {
  event::Event e;
  e.kind = event::Kind::kToolResult;
  e.tool.id = subID(i);
  e.tool.parent_id = parent_id_;
  e.tool.name = "task";
  e.tool.output = std::move(output);
  e.tool.err = std::move(err);
  parent_sink_->Emit(e);
}

// Runs one item to its answer. An error on the way, such as an unknown model, belongs to this item
// alone and leaves its siblings running.
Result<std::string> ParallelRun::runSubagent(const Context& ctx, size_t i, const event::SinkPtr& sink) {
  const ReadOnlyTaskRequest& item = items_[i];
  SubagentIdentity profile = task_.effectiveProfile(item.model, item.effort);
  // The depth comes first because the registry below depends on it: it decides which delegation
  // tools the item may keep.
  int64_t depth = TRY(task_.nextSubagentDepth(ctx));
  auto registry = ReadOnlySubagentToolRegistryForDepth(task_.parentRegistry(), item.tools, depth,
                                                       task_.maxDepth(), task_.workspaceRoot());
  SubagentRuntime runtime = TRY(task_.resolveSubSessionRuntime(profile.model, profile.effort));
  // Starts from the options the task tool gives all its runs, then overwrites what differs for
  // this item.
  SubagentRunOptions opts = task_.baseRunOptions();
  opts.max_steps = caps_[i];
  opts.renewable_checkpoints = false;
  opts.pricing = runtime.pricing;
  opts.context_window = runtime.context_window;
  opts.subagent_depth = depth;
  opts.sink = sink;
  auto answer = RunSubAgentWithSession(ctx, runtime.provider, registry, NewSession(kReadOnlyTaskSystemPrompt),
                                       task_.withWorkspaceContext(item.prompt), opts);
  // An answer that arrives after the call was cancelled does not count.
  if (answer && ctx.Done()) return Fail(ctx.Err());
  return answer;
}

void ParallelRun::runItem(const Context& ctx, size_t i) {
  // An item whose turn comes after the call ended is cancelled without running.
  auto answer = ctx.Done() ? Result<std::string>(Fail(ctx.Err())) : runSubagent(ctx, i, subSinkFor(subID(i), parent_sink_));
  if (!answer) {
    const Error& err = answer.error();
    // The prefix goes into the event text only. The channel gets the bare error, since the
    // aggregate writes its own "[CANCELLED]" mark.
    emitResult(i, "", (isCancellation(err) ? "cancelled: " : "") + err.Text());
    // Sending does not wait for a receiver, so a worker can still finish after the collector has
    // stopped reading.
    results_->TrySend({i, "", err});
    return;
  }
  // The event takes a copy of the answer before the next line moves it away, so the order matters.
  emitResult(i, *answer, "");
  results_->TrySend({i, *std::move(answer), {}});
}

// The first report for an item wins and later ones are dropped. The status is worked out before
// the error is moved, because it is read from r.err.
void ParallelRun::record(SubResult r) {
  if (finished_[r.index]) return;
  finished_[r.index] = 1;
  ++reported_;
  statuses_[r.index] = std::string(!r.err                  ? kParallelCompleted
                                   : isCancellation(r.err) ? kParallelCancelled
                                                           : kParallelFailed);
  outputs_[r.index] = std::move(r.output);
  errors_[r.index] = std::move(r.err);
}

// Good for one call per object: next_ and reported_ are not reset here.
tool::ExecuteResult ParallelRun::Run(const Context& ctx) {
  size_t n = items_.size();
  finished_.assign(n, 0);
  outputs_.assign(n, "");
  errors_.assign(n, Error());
  statuses_.assign(n, "");
  for (size_t i = 0; i < n; ++i) dispatch(i);

  TaskGroup group(ctx);
  // Three items start three workers; eleven start eight, and the last three are picked up as
  // workers come free. runItem returns nothing to the group, so a failed item does not stop the
  // others.
  for (size_t w = 0; w < std::min(n, kMaxParallelSubagents); ++w) {
    group.Go([this, n](const Context& item_ctx) {
      for (size_t i = next_.fetch_add(1); i < n; i = next_.fetch_add(1)) runItem(item_ctx, i);
    });
  }
  while (reported_ < n) {
    auto r = results_->RecvResult(ctx);
    if (!r) break;
    record(*std::move(r));
  }
  if (reported_ < n) {  // the call was cancelled
    while (auto r = results_->TryRecv()) record(*std::move(r));
    // Runs after the queued results are drained. In the other order, an item that had already
    // finished would be recorded as cancelled, and its real report then ignored.
    for (size_t i = 0; i < n; ++i) {
      if (!finished_[i]) record({i, "", ctx.Err()});
    }
    (void)group.Wait();
    return aggregate(true, ctx.Err());
  }
  (void)group.Wait();
  bool cancelled = std::find(statuses_.begin(), statuses_.end(), kParallelCancelled) != statuses_.end();
  if (!cancelled) return aggregate(false, {});
  // Every item has reported, yet some were cancelled. If the call's own context is still live, as
  // when an item hit a deadline of its own, there is no context error to return, so the general
  // one is used.
  return aggregate(true, ctx.Err() ? ctx.Err() : kErrCanceled);
}

}  // namespace

Result<int64_t> effectiveParallelSubagentMaxSteps(int64_t requested, int64_t parent_cap) {
  // Only a request of exactly 0 counts as no request; a negative one goes on to
  // effectiveSubagentMaxSteps.
  if (requested == 0 && parent_cap <= 0) return int64_t{20};
  return effectiveSubagentMaxSteps(requested, parent_cap);
}

std::string formatParallelTasksAggregate(const std::vector<std::string>& outputs, const std::vector<Error>& errors,
                                         const std::vector<std::string>& statuses, bool cancelled) {
  // The statuses set the number of sections; a shorter outputs or errors list reads as empty text.
  size_t n = statuses.size();
  std::string out;
  if (cancelled) {
    size_t completed = static_cast<size_t>(std::count(statuses.begin(), statuses.end(), kParallelCompleted));
    out = Sprintf("Cancelled parallel tasks after completing %d of %d tasks:\n", completed, n);
  } else {
    // Counts all items, failed ones included: two successes and one failure still read "Completed
    // 3 parallel tasks:".
    out = Sprintf("Completed %d parallel tasks:\n", n);
  }
  for (size_t i = 0; i < n; ++i) {
    out += Sprintf("── task-%d ──\n", i + 1);
    std::string err = i < errors.size() ? errors[i].Text() : "";
    if (statuses[i] == kParallelCompleted) {
      // Trimming and adding one newline makes the next title start on its own line, however the
      // report ended.
      out += std::string(strings::TrimSpace(i < outputs.size() ? outputs[i] : "")) + "\n";
    } else if (statuses[i] == kParallelCancelled) {
      out += Sprintf("[CANCELLED] %s\n", err);
    } else {
      out += Sprintf("[FAILED] %s\n", err);
    }
  }
  return out;
}

std::shared_ptr<ParallelTasksTool> NewParallelTasksTool(std::shared_ptr<const TaskTool> task,
                                                        std::shared_ptr<tool::Registry> registry) {
  return std::make_shared<ParallelTasksTool>(std::move(task), std::move(registry));
}

std::string ParallelTasksTool::Description() const {
  return "Dispatch multiple read-only sub-agent tasks concurrently and collect their results. Each task runs in "
         "its own read-only sub-agent in parallel. Blocks until all complete.";
}

// The item properties must match the field list in decodeItem, which refuses any other key.
std::string ParallelTasksTool::Schema() const {
  Json item = Json::object();
  item["prompt"] = {{"type", "string"}, {"description", "The task prompt for the sub-agent."}};
  item["description"] = {{"type", "string"}, {"description", "Optional short label shown in the job list."}};
  item["tools"] = {{"type", "array"},
                   {"items", {{"type", "string"}}},
                   {"description", "Optional tool whitelist for the sub-agent."}};
  item["max_steps"] = {{"type", "integer"},
                       {"minimum", 1},
                       {"description",
                        "Optional max tool-call rounds. Cannot exceed a finite parent cap; defaults to half a "
                        "finite parent cap or 20 when the parent is unlimited."}};
  item["model"] = {{"type", "string"}, {"description", "Optional model override."}};
  item["effort"] = {{"type", "string"}, {"description", "Optional reasoning effort override."}};
  Json tasks = {{"type", "array"},
                {"description", "Array of sub-task descriptions to run in parallel."},
                {"items", {{"type", "object"}, {"properties", item}, {"required", Json::array({"prompt"})}}}};
  return MustMarshal(
      {{"type", "object"}, {"properties", {{"tasks", tasks}}}, {"required", Json::array({"tasks"})}});
}

tool::ExecuteResult ParallelTasksTool::Execute(const Context& ctx, std::string_view args) const {
  auto items = decodeItems(args);
  if (!items) return {"", items.error()};
  if (items->empty()) return {"", Error::New("at least one task is required")};
  if (items->size() == 1)
    return {"", Error::New("parallel_tasks with a single task is equivalent to task; use task instead")};
  // Arguments are judged before the configuration, so a blank prompt is reported even when no task
  // tool is set.
  if (Error err = validateReadOnlyTaskRequests(*items)) return {"", err};
  if (!task_) return {"", Error::New("parallel_tasks is not configured")};
  auto caps = itemCaps(*items, task_->config().max_steps);
  if (!caps) return {"", caps.error()};
  // The caps were computed from the items above, so the items can be moved only now.
  ParallelRun run(*task_, *std::move(items), *std::move(caps), ctx);
  return run.Run(ctx);
}

}  // namespace kestrune::agent
