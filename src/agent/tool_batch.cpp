/*
 * Takes one round of tool calls from dispatch to report. executeBatch announces all calls, splits
 * them into runs, executes each run on its own thread or through runParallel, and then reports the
 * outcomes in call order. The calls share one BatchState indexed by call position, so the order in
 * which they finish does not change the order of results. When the context ends, started calls are
 * waited for and the remaining ones get a fixed cancelled result, which keeps one result per call.
 */
#include "agent/tool_batch.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/agent_steps.h"
#include "agent/gate_chain.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/task_group.h"

namespace kestrune::agent {

// MCP metadata is looked at first and settles the matter: a blank server name gives no capability
// and does not fall back to the tool's name. An unusable attribution does fall back, so kind
// "skill" with a blank name is counted to the tool itself.
std::optional<event::CapabilityRef> usageCapabilityRef(const tool::Tool* t, std::string_view args) {
  if (t == nullptr) return std::nullopt;
  if (const auto* mcp = tool::As<tool::MCPMetadata>(*t)) {
    std::string server(strings::TrimSpace(mcp->MCPServerName()));
    if (server.empty()) return std::nullopt;
    return event::CapabilityRef{"mcp", server};
  }
  std::string name(strings::TrimSpace(t->Name()));
  if (const auto* attributor = tool::As<tool::UsageAttributor>(*t)) {
    tool::UsageAttribution a = attributor->UsageAttribution(args);
    std::string kind(strings::TrimSpace(a.kind));
    std::string attributed(strings::TrimSpace(a.name));
    if ((kind == "mcp" || kind == "skill") && !attributed.empty())
      return event::CapabilityRef{kind, attributed};
    // For kind "tool" the attributed name is ignored and the tool's own name is used.
    if (kind == "tool" && !name.empty()) return event::CapabilityRef{"tool", name};
  }
  if (name.empty()) return std::nullopt;
  return event::CapabilityRef{"tool", name};
}

bool parallelisableWithLookup(const ToolLookup& lookup, std::string_view name) {
  // Decided by name before the lookup, so these two run alone even when their tools report
  // themselves read-only.
  if (name == "complete_step" || name == "todo_write") return false;
  tool::ToolPtr t = lookup ? lookup(name) : nullptr;
  return t != nullptr && t->ReadOnly();
}

// The names read, read, write, read give [0,2) parallel, [2,3) alone and [3,4) parallel. Calls are
// not regrouped across a writer, so a read placed after a write runs after it.
std::vector<ToolCallRun> partitionToolCallsWithLookup(const ToolLookup& lookup,
                                                      const std::vector<provider::ToolCall>& calls) {
  std::vector<ToolCallRun> runs;
  for (size_t i = 0; i < calls.size();) {
    if (!parallelisableWithLookup(lookup, calls[i].name)) {
      runs.push_back({i, i + 1, false});
      ++i;
      continue;
    }
    size_t end = i + 1;
    while (end < calls.size() && parallelisableWithLookup(lookup, calls[end].name)) ++end;
    // A single read-only call is also marked parallel; executeBatch checks the length before it
    // uses threads.
    runs.push_back({i, end, true});
    i = end;
  }
  return runs;
}

namespace {

// A counting semaphore whose wait gives up when a context ends.
class Slots {
 public:
  explicit Slots(int n) : free_(n) {}
  bool Acquire(const Context& ctx) {
    // The callback takes mu_ so that its notification cannot fall between a waiter's test of the
    // condition and its going to sleep, where it would be lost. wake is declared before lock, so
    // mu_ is released before wake is destroyed.
    auto wake = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return free_ > 0 || ctx.Done(); });
    // An ended context wins over a free slot. No slot is taken on false, so the caller must not
    // release one.
    if (ctx.Done()) return false;
    --free_;
    return true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    ++free_;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};

}  // namespace

// The launching thread takes the slot before it starts the task, so with ten calls the ninth is
// not started until one of the first eight ends. Calls start in index order, so everything below
// the returned index has run.
size_t runParallel(const Context& ctx, size_t start, size_t end, const std::function<void(size_t)>& exec) {
  Slots slots(kMaxParallelToolCalls);
  size_t stopped = end;
  {
    TaskGroup group;  // joined before slots goes away
    for (size_t i = start; i < end; ++i) {
      if (ctx.Done() || !slots.Acquire(ctx)) {
        stopped = i;
        break;
      }
      // The context can end just after Acquire succeeded; the slot goes back here because no task
      // will own it.
      if (ctx.Done()) {
        slots.Release();
        stopped = i;
        break;
      }
      group.Go([&slots, &exec, i](const Context&) {
        // The destructor returns the slot however the task is left, also by an exception. A slot
        // that was not returned would lower the limit for the rest of the run.
        struct GiveBack {
          Slots& s;
          ~GiveBack() { s.Release(); }
        } give_back{slots};
        exec(i);
      });
    }
    group.Wait();
  }
  return stopped;
}

TruncatedOutput truncateToolOutput(std::string_view text) {
  // The limit is twice kToolOutputKeep, so a text that gets past this line is longer than both
  // kept parts together.
  if (text.size() <= kToolOutputLimit) return {std::string(text), ""};
  auto continuation = [&](size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  // The head cut moves forward and the tail cut moves back, so both parts can only grow. In a text
  // of three-byte characters, byte 16384 is the second of its character and the head ends at
  // 16386.
  size_t head_end = kToolOutputKeep;
  while (head_end < text.size() && continuation(head_end)) ++head_end;
  size_t tail_start = text.size() - kToolOutputKeep;
  while (tail_start > 0 && continuation(tail_start)) --tail_start;
  // Widening both cuts to whole characters may make them cross when the text is
  // barely over the limit; the tail then starts where the head ends.
  if (tail_start < head_end) tail_start = head_end;
  // This can be 0: for 32769 bytes of three-byte characters the head ends at 16386 and the tail
  // cut falls back to 16383, so the tail is set to start at 16386. The marker is still inserted.
  size_t elided = tail_start - head_end;
  TruncatedOutput out;
  out.notice = Sprintf("tool output truncated: %d of %d bytes elided", elided, text.size());
  out.text.reserve(head_end + (text.size() - tail_start) + 100);
  out.text.append(text.substr(0, head_end));
  out.text += Sprintf("\n\n…[truncated %d of %d bytes — rerun with narrower args to see the middle]…\n\n",
                      elided, text.size());
  out.text.append(text.substr(tail_start));
  return out;
}

std::string firstLine(std::string_view text) {
  size_t nl = text.find('\n');
  return std::string(nl == std::string_view::npos ? text : text.substr(0, nl));
}

// The gate chain answers a tool that throws; this also answers a gate, hook or sink
// that does, so that every call of the batch gets its result and no exception
// reaches a batch thread.
ToolOutcome TurnEngine::executeGuarded(const Context& ctx, const PreviewFunc& preview,
                                  const provider::ToolCall& call) {
  try {
    return executeOneWithPreview(ctx, preview, call);
  } catch (...) {
    Error err = thrownToolError(call.name);
    // blocked stays false even when a gate threw, so the call is reported as an error and not as a
    // refusal.
    return ToolOutcome{Sprintf("error: %v", err), false, err.Text(), false, ""};
  }
}

// A name that is not found still gives an event with id, name, arguments and diff; read_only,
// capability and profile keep their defaults.
event::Tool TurnEngine::toolDispatch(const provider::ToolCall& call) const {
  event::Tool t;
  t.id = call.id;
  t.name = call.name;
  t.args = call.arguments;
  t.file_diff = {call.diff, call.added, call.removed};
  if (tool::ToolPtr found = lookupTool(call.name)) {
    t.read_only = found->ReadOnly();
    t.capability = usageCapabilityRef(found.get(), call.arguments);
    if (const auto* resolver = tool::As<ProfileResolver>(*found))
      t.profile = resolver->ResolveProfile(call.arguments);
  }
  return t;
}

namespace {

// The per-call lists of one batch, written by index so that parallel calls never
// share an element.
struct BatchState {
  // The lists get their full size here and must not grow later, since parallel calls write to
  // their elements.
  explicit BatchState(size_t n) : results(n), outcomes(n), durations(n, 0), started(n, 0) {}
  std::vector<std::string> results;
  std::vector<ToolOutcome> outcomes;
  std::vector<int64_t> durations;
  std::vector<char> started;  // not vector<bool>: parallel tasks write neighbouring flags
  // Touched only by the thread that runs executeBatch, after a parallel run has been joined, so it
  // needs no lock.
  bool cancelled = false;
};

}  // namespace

std::vector<std::string> TurnEngine::executeBatch(const Context& ctx,
                                             const std::vector<provider::ToolCall>& calls) {
  // All dispatches go out before the first call runs, so a listener knows the whole round before
  // any preview or result.
  for (const auto& call : calls) {
    event::Event e;
    e.kind = event::Kind::kToolDispatch;
    e.tool = toolDispatch(call);
    sink_->Emit(e);
  }
  BatchState st(calls.size());
  // Leaves durations and started at 0 for these calls, which reportBatch turns into an unknown
  // duration.
  auto cancel_rest = [&](size_t from) {
    Error err = ctx.Err();
    std::string text = err ? err.Text() : std::string("context canceled");
    for (size_t i = from; i < calls.size(); ++i) {
      st.results[i] = std::string(kCancelledBeforeExecution);
      st.outcomes[i] = ToolOutcome{std::string(kCancelledBeforeExecution), false, text, false, ""};
    }
    st.cancelled = true;
  };
  auto exec = [&](size_t k) {
    st.started[k] = 1;
    auto began = std::chrono::steady_clock::now();
    // The session finds the call by its position k, so calls must have the order of the tool calls
    // in the last assistant message.
    PreviewFunc preview = [this, k, &calls](const diff::Change& change) {
      if (SessionPtr session = Session())
        session->setLastAssistantToolCallDiff(static_cast<int64_t>(k), change);
      event::Event e;
      e.kind = event::Kind::kToolPreview;
      e.tool.id = calls[k].id;
      e.tool.name = calls[k].name;
      e.tool.file_diff = {change.diff, change.added, change.removed};
      sink_->Emit(e);
    };
    st.outcomes[k] = executeGuarded(ctx, preview, calls[k]);
    // A separate copy, because applyStormBreaker gets results after the events have been sent from
    // outcomes.
    st.results[k] = st.outcomes[k].output;
    st.durations[k] =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began)
            .count();
  };
  ToolLookup lookup = [this](std::string_view name) { return lookupTool(name); };
  for (const ToolCallRun& run : partitionToolCallsWithLookup(lookup, calls)) {
    if (ctx.Err()) {
      cancel_rest(run.start);
      break;
    }
    if (run.parallel && run.end - run.start > 1) {
      size_t stopped = runParallel(ctx, run.start, run.end, exec);
      // The context may also end once every call of the run has started; stopped is then run.end
      // and only later runs are cancelled.
      if (ctx.Err()) {
        cancel_rest(stopped);
        break;
      }
      continue;
    }
    for (size_t k = run.start; k < run.end && !st.cancelled; ++k) {
      if (ctx.Err()) {
        cancel_rest(k);
        break;
      }
      exec(k);
      // The call that was running keeps its own result. After the last call this fills nothing but
      // still sets cancelled, so the storm breaker is skipped.
      if (ctx.Err()) cancel_rest(k + 1);
    }
    if (st.cancelled) break;
  }
  reportBatch(calls, st.outcomes, st.durations, st.started);
  // Also reached with no calls at all: an empty batch resets the count of repeated failures.
  if (!st.cancelled) applyStormBreaker(calls, st.outcomes, st.results);
  return st.results;
}

void TurnEngine::reportBatch(const std::vector<provider::ToolCall>& calls,
                        const std::vector<ToolOutcome>& outcomes, const std::vector<int64_t>& durations,
                        const std::vector<char>& started) {
  for (size_t i = 0; i < calls.size(); ++i) {
    event::Event e;
    e.kind = event::Kind::kToolResult;
    e.tool.id = calls[i].id;
    e.tool.name = calls[i].name;
    e.tool.args = calls[i].arguments;
    e.tool.output = outcomes[i].output;
    e.tool.err = outcomes[i].err_msg;
    e.tool.read_only = toolReadOnly(calls[i].name);
    e.tool.truncated = outcomes[i].truncated;
    e.tool.duration_ms = durations[i];
    // Tells a call that took under a millisecond from one that never started, as both have a
    // duration of 0.
    e.tool.duration_known = started[i] != 0;
    sink_->Emit(e);
    if (outcomes[i].truncated && !outcomes[i].trunc_msg.empty()) {
      event::Event n;
      n.kind = event::Kind::kNotice;
      n.level = event::Level::kInfo;
      n.text = outcomes[i].trunc_msg;
      sink_->Emit(n);
    }
  }
  std::vector<provider::ToolCall> succeeded;
  for (size_t i = 0; i < calls.size(); ++i) {
    // Cancelled calls carry an error text, so they do not count as successes here.
    if (outcomes[i].err_msg.empty() && !outcomes[i].blocked) {
      successful_tool_this_run_.store(true);
      succeeded.push_back(calls[i]);
    }
  }
  if (tool_surface_) tool_surface_->observeCalls(succeeded);
  if (compiler_turn_) {
    // Unlike succeeded, these records cover every call, including failed, blocked and cancelled
    // ones.
    std::vector<MemoryCompilerTurn::ToolResult> records;
    for (size_t i = 0; i < calls.size(); ++i) {
      records.push_back({calls[i].id, calls[i].name, calls[i].arguments, outcomes[i].output,
                         outcomes[i].err_msg, toolReadOnly(calls[i].name), outcomes[i].blocked, durations[i],
                         outcomes[i].truncated});
    }
    compiler_turn_->RecordToolResults(records);
  }
}

}  // namespace kestrune::agent
