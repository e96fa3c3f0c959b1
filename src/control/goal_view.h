// What prompt composition reads of goal mode: the goal, its status and how it uses a
// research task. Goal mode owns the state and its lock; composition only asks for a
// copy once per turn.
#pragma once

#include <string>

#include "control/recognizers.h"

namespace kestrune::control {

struct GoalSnapshot {
  std::string goal;
  std::string status;  // "running" while the goal is pursued
  GoalResearchMode research_mode = GoalResearchMode::kAuto;
  std::string research_task_id;  // empty: no research task
};

class GoalView {
 public:
  virtual ~GoalView() = default;
  // The current values, copied under goal mode's own lock.
  virtual GoalSnapshot Snapshot() const = 0;
};

}  // namespace kestrune::control
