// Test helpers of the checkpoint package: file operations that count every call and
// fail one of them (before or after its effect), or stop doing anything from one
// call on, as a process that crashed there would.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "checkpoint/persistence_ops.h"
#include "checkpoint/records.h"

namespace kestrune::checkpoint::testing {

struct FaultPlan {
  enum class Mode {
    kNone,
    kFailBefore,  // the calls numbered in `fail` fail without effect
    kFailAfter,   // the calls numbered in `fail` take effect, then report an error
    kCrash,       // calls from number `crash_at` on do nothing and fail
  };
  Mode mode = Mode::kNone;
  std::set<int> fail;
  int crash_at = -1;
  int calls = 0;  // counted so far
};

std::shared_ptr<FaultPlan> Failing(FaultPlan::Mode mode, std::set<int> calls);
std::shared_ptr<FaultPlan> Crashing(int at);
std::shared_ptr<FaultPlan> Counting();

// An agent's report of one writer call.
EditReceipt Edit(std::string call_id, std::string tool, diff::Change change, bool succeeded);

// The file operations with the same effects and commit flags as the defaults but
// without flushing to disk, so tests that open hundreds of turns or crash at every
// step stay fast. Tests of the real writes use defaultPersistenceOps().
PersistenceOps FastOps();

// The default operations wrapped so that plan decides each call's fate. plan must
// outlive the operations.
PersistenceOps FaultyOps(std::shared_ptr<FaultPlan> plan, PersistenceOps base = FastOps());

}  // namespace kestrune::checkpoint::testing
