// The session commands of a controller whose host brings none: "/branch", "/tree",
// "/switch", "/rewind", "/new", "/clear", "/plan-exec" and the save after "/compact",
// answered by the session's own owners, never through the controller.
//
//   auto commands = std::make_shared<OwnSessionCommands>();   // handed out first
//   commands->Bind({&branches, &rewinds, &life, saves.get(), &plans});
//
// It is made before the owners it passes to, as the compaction that saves through it
// is made before them; it is bound once they all exist, before any turn can run, and
// is never rebound. Every owner must outlive it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "control/front_door.h"

namespace kestrune::control {

class ApprovedPlans;
class SessionBranches;
class SessionLifecycle;
class SessionRewinds;
class SnapshotPipeline;

class OwnSessionCommands final : public SessionCommands {
 public:
  struct Owners {
    SessionBranches* branches = nullptr;
    SessionRewinds* rewinds = nullptr;
    SessionLifecycle* life = nullptr;
    SnapshotPipeline* saves = nullptr;
    ApprovedPlans* plans = nullptr;
    // Whether "/branch", "/switch", "/new" and "/clear" may move the binding; without,
    // they answer as a session without them does, and only "/tree", "/rewind", the
    // save after "/compact" and "/plan-exec" are the owners'.
    bool moves = true;
  };
  void Bind(Owners owners) { owners_ = owners; }

  std::string BranchTreeText() override;
  // The branch operations and the rewind tell their own failures as warn notices, so
  // these return no error for the caller to say a second time.
  Error Branch(std::string_view name) override;
  Error ForkNamed(int64_t index, std::string_view name, bool switch_to) override;
  Error SwitchBranch(std::string_view target) override;
  std::vector<int64_t> CheckpointTurns() override;
  Error Rewind(int64_t turn, RewindScope scope) override;
  // A reset's failure is the caller's to say.
  Error NewSession() override;
  Error ClearSession() override;
  Error SnapshotSession() override;
  void PlanExec(std::string_view line, std::string_view display) override;

 private:
  Owners owners_;
};

}  // namespace kestrune::control
