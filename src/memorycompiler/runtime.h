// The memory compiler of one workspace: it plans every task turn from what earlier
// turns taught it, hands the agent an execution contract to send as the turn's user
// message, and after the turn learns from the trace and writes its state.
//
//   auto rt = memorycompiler::Runtime::New(config::MemoryCompilerDir(root));  // null: off
//   auto [contract, turn] = rt->StartTurn(ctx, input, messages);
//   if (contract.empty() || !inject) turn->SuppressInjection();
//   ... send contract (or input) as the user message; emit turn->Metrics() ...
//   turn->RecordToolResults(batch_records);   // once per tool batch
//   turn->Finish(run_error);                  // once, on every way out of the turn
//
// All runtimes of one directory in the process share one mutex: reading the state at a
// turn start and the whole learning pass of a finish take it, so finishes of parallel
// turns are learned one after the other and none is lost.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "event/event.h"
#include "memorycompiler/ir.h"
#include "memorycompiler/records.h"
#include "memorycompiler/state_files.h"
#include "provider/message.h"

namespace kestrune::memorycompiler {

// What a turn's planning produced, forwarded as the "memory_compiler_stats" event.
using TurnMetrics = event::MemoryCompilerStats;

class Turn;

struct StartedTurn {
  std::string contract;  // empty: nothing worth injecting
  std::shared_ptr<Turn> turn;
};

class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  struct Options {
    const Clock* clock = &SystemClock();
    // Runs while the directory's mutex is held, right after the state file was read;
    // tests use it to hold a reader inside the lock.
    std::function<void()> after_state_read;
  };

  // No runtime (the compiler is off) for a path that is blank after trimming;
  // otherwise one over the lexically cleaned path.
  static std::shared_ptr<Runtime> New(std::string_view dir);
  static std::shared_ptr<Runtime> New(std::string_view dir, Options options);

  // Plans a turn for the user's input. Always returns a turn; the contract is empty
  // when the plan holds nothing worth injecting, cannot be encoded, or ctx ended.
  // Reads the state under the directory's mutex and writes nothing.
  StartedTurn StartTurn(const Context& ctx, std::string_view input, const std::vector<provider::Message>& messages);

  const std::string& dir() const { return dir_; }
  const Clock& clock() const { return *options_.clock; }

  // The state as planning sees it, read under the directory's mutex.
  detail::LoadedState loadState();
  // The same for a caller that holds mutex().
  detail::LoadedState loadStateLocked();
  std::mutex& mutex() { return *mu_; }

  Runtime(std::string dir, std::shared_ptr<std::mutex> mu, Options options);

 private:
  std::string dir_;
  std::shared_ptr<std::mutex> mu_;
  Options options_;
};

// One planned turn, used by the agent that started it.
class Turn {
 public:
  // The citations of the injected contract; empty when nothing was injected.
  std::vector<provider::MemoryCitation> MemoryCitations() const;
  // Keeps the planning but counts none of it as used.
  void SuppressInjection();
  TurnMetrics Metrics() const { return metrics_; }
  // Appends one tool batch's records to the trace.
  void RecordToolResults(const std::vector<ToolRecord>& records);
  // Completes the trace with the run's result (success when err is empty), learns from
  // it and writes the traces and the state. Never fails; call once.
  void Finish(const Error& err);

  const PlannerIR& ir() const { return ir_; }
  const ExecutionTrace& trace() const { return trace_; }
  const std::string& strategy() const { return strategy_; }

  Turn(std::shared_ptr<Runtime> rt, PlannerIR ir, ExecutionTrace trace, std::string strategy,
       std::vector<provider::MemoryCitation> citations, TurnMetrics metrics);

 private:
  friend class Runtime;

  std::shared_ptr<Runtime> rt_;
  PlannerIR ir_;
  ExecutionTrace trace_;
  std::string strategy_;
  std::vector<provider::MemoryCitation> citations_;
  TurnMetrics metrics_;
  bool finished_ = false;
};

}  // namespace kestrune::memorycompiler

namespace kestrune::memorycompiler::detail {

// The process-wide mutex of a cleaned directory path.
std::shared_ptr<std::mutex> runtimeLockForDir(const std::string& dir);

// The causal edges of a freshly planned IR: its memory references and constraint
// sources towards the decision, and the decision towards the outcome.
std::vector<CausalEdge> causalEdgesForIR(std::string_view trace_id, const PlannerIR& ir);

}  // namespace kestrune::memorycompiler::detail
