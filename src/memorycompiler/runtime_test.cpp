/*
 * Exercises the runtime through real directories: path cleaning and mutex sharing, what a planned
 * turn reports, suppression, cancellation, and locking between threads. Tests that need something
 * worth injecting first write usefulState to state.json, then start a turn and inspect its
 * contract, metrics and trace. The two threaded tests depend on the mutex that runtimes of one
 * directory share: one parks a reader inside it through after_state_read, the other lets several
 * turns finish at once and counts what was learned.
 */
#include "memorycompiler/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "fileutil/test_util.h"
#include "memorycompiler/contract.h"
#include "memorycompiler/state_files.h"
#include "memorycompiler/text.h"

namespace kestrune::memorycompiler {
namespace {

using fileutil::testing::Exists;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::TempDir;

// A state whose plan holds a constraint, a memory reference and a risk note.
State usefulState(const Time& now) {
  State s;
  // The third value, "user", is the constraint's source, and it returns as the start of the
  // "constrained" edge in the trace.
  s.execution_state.active_constraints = {{"avoid", "never push to main", "user"}};
  MemoryNode n;
  n.id = "fact:1";
  n.type = "fact";
  n.content = "the build uses ninja";
  n.timestamp = now;
  n.confidence = 0.9;
  n.quality = "HIGH_SIGNAL";
  s.nodes = {n};
  // This entry gives the plan its one risk note; without it the risk_notes count of 1 expected
  // below would fail.
  s.execution_state.failed_strategies = {"code-review"};
  return s;
}

// Sharing is checked by mutex address, because two separate Runtime objects must lock the same
// one. The temporary runtime for /a/d lives until its comparison is done, and a still holds its
// own mutex, so the two addresses cannot coincide by reuse.
TEST(Runtime, NewCleansPathsAndSharesMutexes) {
  EXPECT_EQ(Runtime::New(" \t "), nullptr);
  auto a = Runtime::New("/a//b/../c/");
  auto b = Runtime::New("/a/c");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->dir(), "/a/c");
  EXPECT_EQ(&a->mutex(), &b->mutex());
  EXPECT_NE(&Runtime::New("/a/d")->mutex(), &a->mutex());
}

// A plan alone does not make a turn useful. With no state it still offers three strategies and has
// steps, but it has no constraint, memory reference or risk note, so useful_ir is false,
// strategy_count stays 0 and the contract is empty. The input estimate is recorded even so.
TEST(Runtime, NoStateGivesNoContract) {
  TempDir tmp;
  auto rt = Runtime::New(tmp.Join("compiler"));
  StartedTurn started = rt->StartTurn(Context(), "hello", {});
  ASSERT_TRUE(started.turn);
  EXPECT_EQ(started.contract, "");
  const PlannerIR& ir = started.turn->ir();
  EXPECT_EQ(ir.available_strategies.size(), 3u);
  EXPECT_FALSE(ir.execution_steps.empty());
  EXPECT_TRUE(ir.constraints.empty() && ir.memory_references.empty() && ir.risk_notes.empty());
  TurnMetrics m = started.turn->Metrics();
  EXPECT_FALSE(m.useful_ir);
  EXPECT_FALSE(m.injected);
  EXPECT_EQ(m.strategy_count, 0);
  EXPECT_EQ(started.turn->trace().cost.estimated_input_tokens, 2);
  EXPECT_FALSE(Exists(tmp.Join("compiler")));  // starting a turn writes nothing
}

TEST(Runtime, ContractMetricsAndSuppression) {
  TempDir tmp;
  FakeClock clock(Time::Date(2026, 6, 1, 0, 0, 0, 0));
  ASSERT_FALSE(detail::writeJSON(tmp.Join("state.json"), usefulState(clock.Now())));
  auto rt = Runtime::New(tmp.path(), Runtime::Options{.clock = &clock});
  // The goal is taken from the text after the referenced-context block, while the token estimate
  // used further down covers the whole input, block included.
  const std::string input = "Referenced context:\n<file path=\"x\">body</file>\nfix the build";
  StartedTurn started = rt->StartTurn(Context(), input, {});
  ASSERT_FALSE(started.contract.empty());
  EXPECT_NE(started.contract.find("\"goal\":\"fix the build\""), std::string::npos);
  Turn& turn = *started.turn;
  TurnMetrics m = turn.Metrics();
  EXPECT_TRUE(m.injected && m.useful_ir);
  int64_t input_tokens = detail::estimateTokens(input);
  EXPECT_EQ(m.compiled_tokens, detail::estimateTokens(started.contract));
  EXPECT_EQ(m.ir_overhead_tokens, m.compiled_tokens - input_tokens);
  EXPECT_EQ(turn.trace().cost.estimated_compiled_tokens, m.compiled_tokens);
  EXPECT_EQ(m.constraints, 1);
  EXPECT_EQ(m.memory_references, 1);
  EXPECT_EQ(m.risk_notes, 1);
  EXPECT_EQ(m.total_nodes, 1);
  EXPECT_EQ(m.high_signal_nodes, 1);
  EXPECT_EQ(turn.trace().strategy_used, (std::vector<std::string>{"bugfix-reproduce-first"}));
  EXPECT_EQ(turn.trace().memory_used, (std::vector<std::string>{"fact:1"}));
  ASSERT_EQ(turn.trace().decision_branches.size(), 1u);
  EXPECT_EQ(turn.trace().decision_branches[0].question, "Which strategy should control this turn?");
  // Decision and outcome ids are built from the trace id, so the edges can be compared exactly.
  // Their order matters too: memory references first, then constraint sources, then the decision
  // towards its outcome.
  std::string decision = "decision:" + turn.trace().id;
  EXPECT_EQ(turn.trace().causal_edges,
            (std::vector<CausalEdge>{{"fact:1", decision, "influenced"},
                                     {"user", decision, "constrained"},
                                     {decision, "outcome:" + turn.trace().id, "selected_strategy:bugfix-reproduce-first"}}));
  EXPECT_FALSE(turn.MemoryCitations().empty());

  // Suppression takes back what counts as use: compiled tokens, citations, steps, strategy, memory
  // and causal edges. What describes the plan or the input stays: the constraint and node counts,
  // the input token estimate and the equilibrium trace.
  turn.SuppressInjection();
  TurnMetrics after = turn.Metrics();
  EXPECT_FALSE(after.injected);
  EXPECT_EQ(after.compiled_tokens, 0);
  EXPECT_EQ(after.constraints, 1);
  EXPECT_EQ(after.total_nodes, 1);
  EXPECT_TRUE(turn.MemoryCitations().empty());
  EXPECT_TRUE(turn.trace().steps.empty() && turn.trace().memory_used.empty() && turn.trace().causal_edges.empty());
  EXPECT_TRUE(turn.trace().strategy_used.empty());
  EXPECT_EQ(turn.strategy(), "");
  EXPECT_EQ(turn.trace().cost.estimated_input_tokens, input_tokens);
  EXPECT_TRUE(turn.trace().equilibrium_trace.has_value());
}

// Cancelling before the start withholds just the contract. Planning still runs, so useful_ir is
// true and the trace has an id, and the caller gets a turn it can finish.
TEST(Runtime, CancelledContextGivesNoContract) {
  TempDir tmp;
  ASSERT_FALSE(detail::writeJSON(tmp.Join("state.json"), usefulState(SystemClock().Now())));
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  StartedTurn started = Runtime::New(tmp.path())->StartTurn(ctx, "fix it", {});
  EXPECT_EQ(started.contract, "");
  ASSERT_TRUE(started.turn);
  EXPECT_FALSE(started.turn->Metrics().injected);
  EXPECT_TRUE(started.turn->Metrics().useful_ir);
  EXPECT_FALSE(started.turn->trace().id.empty());
}

// Proves that Finish cannot write while another runtime of the directory is reading. The local mu
// and cv merely steer the threads; the lock under test is the directory's own.
TEST(Runtime, WritersWaitForReaders) {
  TempDir tmp;
  std::mutex mu;
  std::condition_variable cv;
  bool reading = false, release = false;
  Runtime::Options held;
  held.after_state_read = [&] {
    std::unique_lock lock(mu);
    reading = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  auto reader = Runtime::New(tmp.path(), held);
  auto writer = Runtime::New(tmp.path());
  // This turn must start before the reader parks, since StartTurn takes the directory mutex as
  // well and would otherwise block here with nobody left to release it.
  StartedTurn writer_turn = writer->StartTurn(Context(), "fix the login bug", {});

  std::thread read_thread([&] { reader->StartTurn(Context(), "read", {}); });
  {
    std::unique_lock lock(mu);
    // Once reading is true the reader holds the directory mutex. Starting the writer earlier could
    // let Finish win the race and fail the test for no reason.
    cv.wait(lock, [&] { return reading; });
  }
  std::atomic<bool> written{false};
  std::thread write_thread([&] {
    writer_turn.turn->Finish(Error());
    written = true;
  });
  // The pause gives a Finish that ignores the lock time to show itself. A slow machine cannot make
  // a correct run fail, because the writer stays blocked until release is set.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // These checks are EXPECT and not ASSERT: returning here would destroy threads that are still
  // joinable, which ends the process.
  EXPECT_FALSE(written.load());
  EXPECT_FALSE(Exists(tmp.Join("state.json")));
  {
    std::lock_guard lock(mu);
    // Release has to come before the joins. The writer waits for the directory mutex, the reader
    // holds it until release, and joining first would hang.
    release = true;
    cv.notify_all();
  }
  write_thread.join();
  read_thread.join();
  EXPECT_TRUE(written.load());
  EXPECT_TRUE(Exists(tmp.Join("state.json")));
}

// Learning reads the state, changes it and writes it back. If two finishes overlapped, the later
// write would drop the earlier one's result and the totals would fall below 4.
TEST(Runtime, ParallelFinishesLoseNoLearning) {
  TempDir tmp;
  constexpr int kTurns = 4;
  std::vector<std::thread> threads;
  for (int i = 0; i < kTurns; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      auto rt = Runtime::New(tmp.path() + (i % 2 ? "/" : "/."));  // different spellings, one directory
      StartedTurn started = rt->StartTurn(Context(), "fix bug " + std::to_string(i), {});
      started.turn->Finish(Error());
    });
  }
  for (std::thread& t : threads) t.join();
  detail::LoadedState loaded = detail::readStateFile(tmp.path(), SystemClock().Now());
  ASSERT_TRUE(loaded.usable);
  EXPECT_EQ(loaded.state.learnings.size(), static_cast<size_t>(kTurns));
  int64_t successes = 0;
  // Successes are summed over all strategies, so the check does not depend on which strategy each
  // turn was given.
  for (const Strategy& s : loaded.state.strategies) successes += s.successes;
  EXPECT_EQ(successes, kTurns);
  EXPECT_EQ(loaded.state.decisions.size(), static_cast<size_t>(kTurns));
}

}  // namespace
}  // namespace kestrune::memorycompiler
