// The registries of one controller's rewinds: the live previewed plans with what each
// rests on, the ids of plans made stale (so an apply can say stale rather than not
// found), and the undoable code rewinds. Sequence numbers order each registry; the
// oldest entry goes first when one is full.
//
//   RewindRegistry plans;                       // under the rewinds' own lock
//   plans.Register(restore.id, binding);        // a preview
//   plans.Invalidate();                         // a binding change: every live plan is stale
//   bool stale = plans.TakeStale(id);           // an apply of a plan no longer live
//
// Not locked itself: its owner holds one lock around every call.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "control/rewind_plans.h"

namespace kestrune::control {

inline constexpr size_t kMaxStaleRewindPlans = 128;

class RewindRegistry {
 public:
  // A plan id with no binding of its own; an apply of it is refused as stale.
  void Add(const std::string& plan_id);
  // A previewed plan and what it rests on; the oldest live plan turns stale when full.
  void Register(const std::string& plan_id, RewindPlanBinding binding);
  bool Live(const std::string& plan_id) const { return plans_.contains(plan_id); }
  // The binding of a live plan; none for an id added without one.
  std::optional<RewindPlanBinding> Binding(const std::string& plan_id) const;
  // Drops the id from the live plans, leaving the others.
  void Forget(const std::string& plan_id);
  // Every live plan becomes stale.
  void Invalidate();
  // Every live plan becomes stale, and plan_id is forgotten altogether.
  void Retire(const std::string& plan_id);
  // Whether the id was stale; it is not any more.
  bool TakeStale(const std::string& plan_id) { return stale_.erase(plan_id) > 0; }
  std::vector<std::string> Stale() const;  // oldest first

  void RememberUndo(const std::string& undo_plan_id, UndoRewindBinding entry);
  std::optional<UndoRewindBinding> Undo(const std::string& undo_plan_id) const;
  void ForgetUndo(const std::string& undo_plan_id) { undos_.erase(undo_plan_id); }
  std::vector<std::string> UndoIDs() const;  // oldest first

 private:
  void rememberStale(const std::string& plan_id, uint64_t seq);

  std::map<std::string, uint64_t> plans_;
  std::map<std::string, uint64_t> stale_;
  uint64_t plan_seq_ = 0;
  // What each live plan of plans_ rests on; an id without one is refused.
  std::map<std::string, RewindPlanBinding> bindings_;
  std::map<std::string, UndoRewindBinding> undos_;
  uint64_t undo_seq_ = 0;
};

}  // namespace kestrune::control
