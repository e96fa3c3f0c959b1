/*
 * Moves plan ids through two maps: plans_ says what is live, and eviction or invalidation carries
 * an id into stale_ with the number it already had, so stale ids keep their registration order.
 * bindings_ follows plans_, and each removal here takes both records. Undo entries have a map and
 * counter of their own, so a plan change leaves them alone.
 */
#include "control/rewind_registry.h"

#include <algorithm>
#include <utility>

namespace kestrune::control {

namespace {

// The entry with the smallest sequence number (the first found on a tie).
template <class Map, class SeqOf>
typename Map::iterator OldestEntry(Map& map, SeqOf seq_of) {
  // An empty map gives end(), which must not be erased; the callers come here only when a map has
  // reached its limit.
  auto oldest = map.begin();
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (seq_of(it->second) < seq_of(oldest->second)) oldest = it;
  }
  return oldest;
}

}  // namespace

void RewindRegistry::Add(const std::string& plan_id) { plans_[plan_id] = ++plan_seq_; }

void RewindRegistry::Register(const std::string& plan_id, RewindPlanBinding binding) {
  // Whatever left plans_ without passing through here takes its record along.
  std::erase_if(bindings_, [&](const auto& entry) { return !plans_.contains(entry.first); });
  binding.seq = ++plan_seq_;
  // Room is made before the insertion, so the new plan is never the one evicted.
  if (plans_.size() >= kMaxLiveRewindPlans) {
    auto oldest = OldestEntry(plans_, [](uint64_t s) { return s; });
    rememberStale(oldest->first, oldest->second);
    bindings_.erase(oldest->first);
    // Erased last, because the two calls above still read the id through this iterator.
    plans_.erase(oldest);
  }
  plans_[plan_id] = binding.seq;
  bindings_[plan_id] = std::move(binding);
}

std::optional<RewindPlanBinding> RewindRegistry::Binding(const std::string& plan_id) const {
  auto it = bindings_.find(plan_id);
  if (it == bindings_.end()) return std::nullopt;
  return it->second;
}

void RewindRegistry::Forget(const std::string& plan_id) {
  plans_.erase(plan_id);
  bindings_.erase(plan_id);
}

void RewindRegistry::Invalidate() {
  for (const auto& [id, seq] : plans_) rememberStale(id, seq);
  plans_.clear();
  bindings_.clear();
}

void RewindRegistry::Retire(const std::string& plan_id) {
  Invalidate();
  // Invalidate has just made this id stale too; dropping it makes a second apply answer not found.
  stale_.erase(plan_id);
}

std::vector<std::string> RewindRegistry::Stale() const {
  std::multimap<uint64_t, std::string> by_seq;
  for (const auto& [id, seq] : stale_) by_seq.emplace(seq, id);
  std::vector<std::string> out;
  for (auto& [seq, id] : by_seq) out.push_back(id);
  return out;
}

void RewindRegistry::RememberUndo(const std::string& undo_plan_id, UndoRewindBinding entry) {
  entry.seq = ++undo_seq_;
  undos_[undo_plan_id] = std::move(entry);
  // The new entry has the highest number, so trimming after the insertion drops an older one.
  while (undos_.size() > kMaxUndoRewinds) {
    undos_.erase(OldestEntry(undos_, [](const UndoRewindBinding& e) { return e.seq; }));
  }
}

std::optional<UndoRewindBinding> RewindRegistry::Undo(const std::string& undo_plan_id) const {
  auto it = undos_.find(undo_plan_id);
  if (it == undos_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> RewindRegistry::UndoIDs() const {
  std::vector<std::pair<uint64_t, std::string>> by_seq;
  for (const auto& [id, entry] : undos_) by_seq.emplace_back(entry.seq, id);
  std::sort(by_seq.begin(), by_seq.end());
  std::vector<std::string> out;
  for (auto& [seq, id] : by_seq) out.push_back(std::move(id));
  return out;
}

void RewindRegistry::rememberStale(const std::string& plan_id, uint64_t seq) {
  stale_[plan_id] = seq;
  while (stale_.size() > kMaxStaleRewindPlans) {
    stale_.erase(OldestEntry(stale_, [](uint64_t s) { return s; }));
  }
}

}  // namespace kestrune::control
