// What prompt composition reads of goal mode: the goal, its status and how it uses a
// research task. Goal mode owns the state and its lock; composition only asks for a
// copy once per turn.
#pragma once

#include <cstdint>
#include <string>

#include "control/recognizers.h"

namespace kestrune::control {

struct GoalSnapshot {
  std::string goal;
  std::string status;  // empty before any goal was set; "running" while it is pursued
  GoalResearchMode research_mode = GoalResearchMode::kAuto;
  std::string task_id;
  int64_t turns = 0;
  int64_t blocks = 0;
  std::string block;
  bool strict = false;
  int64_t intercepts = 0;
  int64_t idle_turns = 0;
};

class GoalView {
 public:
  virtual ~GoalView() = default;
  // The current values, copied under goal mode's own lock.
  virtual GoalSnapshot Snapshot() const = 0;
};

}  // namespace kestrune::control
