// The guarded turns and the visible turns' loop wired as the owners built over them
// see them, apart from the controller: a turn admission whose clock reads 0, a bound
// session over the bed's lease, guarded turns with an autosave that saves nothing, a
// checkpoint manager, and the loop with the bed's gate-bypass note, whose run of one
// turn the test gives and whose turn number is 1. The bed of the tests of the owners that
// admit turns and run visible ones (the approved plans, the submission, the turn's run).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "base/task_group.h"
#include "control/bound_session.h"
#include "control/checkpoint_manager.h"
#include "control/guarded_turns.h"
#include "control/session_approvals.h"
#include "control/session_snapshots.h"
#include "control/turn_admission.h"
#include "control/visible_turn_loop.h"
#include "event/sink.h"
#include "mutation/lease.h"

namespace kestrune::control::testing {

struct GuardedLoopBed {
  std::shared_ptr<mutation::Lease> lease = mutation::NewLease();
  std::shared_ptr<TaskGroup> tasks = std::make_shared<TaskGroup>();
  SessionSnapshots snapshots{nullptr, std::chrono::hours(1)};
  std::unique_ptr<GuardedTurns> turns;
  std::unique_ptr<BoundSession> bound;
  CheckpointManager checkpoints{lease};
  std::shared_ptr<GateBypassNote> bypass = std::make_shared<GateBypassNote>();
  std::unique_ptr<VisibleTurnLoop> loop;

  // Makes the bound session (bound to path unless it is empty), the guarded turns and
  // the loop over agent, which is both faces they read.
  template <class Agent>
  void WireGuardedLoop(std::shared_ptr<event::Sink> sink, std::shared_ptr<Agent> agent,
                       VisibleTurnLoop::RunTurnFunc run_turn, std::string_view path = {}) {
    auto admission = std::make_unique<TurnAdmission>([] { return int64_t{0}; });
    bound = std::make_unique<BoundSession>(lease, nullptr, *admission, nullptr);
    if (!path.empty()) {
      auto hold = bound->HoldLifecycle();
      bound->SetPathLifecycleHeld(path);
    }
    GuardedTurns::Parts t;
    t.admission = std::move(admission);
    t.tasks = tasks;
    t.sink = sink;
    t.agent = agent;
    t.snapshots = &snapshots;
    t.autosave = [] { return Error{}; };
    turns = std::make_unique<GuardedTurns>(std::move(t));

    VisibleTurnLoop::Parts l;
    l.agent = agent;
    l.sink = std::move(sink);
    l.bypass = bypass;
    l.closing = std::make_shared<std::atomic<bool>>(false);
    l.admission = &turns->Admission();
    l.bound = bound.get();
    l.checkpoints = &checkpoints;
    l.run_turn = std::move(run_turn);
    l.turn_number = [] { return int64_t{1}; };
    loop = std::make_unique<VisibleTurnLoop>(std::move(l));
  }
};

}  // namespace kestrune::control::testing
