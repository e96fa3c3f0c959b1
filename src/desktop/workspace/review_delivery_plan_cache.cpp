/*
 * Stores delivery plans by id so that Take can hand each one out once, before it expires or newer
 * ones crowd it out. entries_ finds a plan while order_ lists the ids oldest first, so both must
 * change together under mu_.
 */
#include "desktop/workspace/review_delivery.h"

#include <algorithm>
#include <string>
#include <vector>

#include "desktop/core/lock_order.h"

namespace kestrune::desktop {

void ReviewDeliveryPlanCache::Put(ReviewDeliveryPlan plan) {
  LockRankGuard rank(LockRank::kReviewDeliveryPlans);
  std::lock_guard lock(mu_);
  PurgeLocked(Clock());
  std::string id = plan.id;
  entries_.insert_or_assign(id, std::move(plan));
  order_.push_back(std::move(id));
  while (order_.size() > kReviewDeliveryPlanLimit) {
    entries_.erase(order_.front());
    order_.erase(order_.begin());
  }
}

std::optional<ReviewDeliveryPlan> ReviewDeliveryPlanCache::Take(std::string_view id) {
  LockRankGuard rank(LockRank::kReviewDeliveryPlans);
  std::lock_guard lock(mu_);
  PurgeLocked(Clock());
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  ReviewDeliveryPlan plan = std::move(it->second);
  entries_.erase(it);
  if (auto o = std::find(order_.begin(), order_.end(), id); o != order_.end()) order_.erase(o);
  return plan;
}

ReviewClock::time_point ReviewDeliveryPlanCache::Clock() const {
  return now_ ? now_() : ReviewClock::now();
}

void ReviewDeliveryPlanCache::SetClock(std::function<ReviewClock::time_point()> now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
}

// The caller holds mu_. The comparison is strict, so a plan whose expires_at equals now is
// dropped; surviving ids keep their order, which leaves the oldest at the front for Put to evict.
void ReviewDeliveryPlanCache::PurgeLocked(ReviewClock::time_point now) {
  std::vector<std::string> kept;
  for (std::string& id : order_) {
    auto it = entries_.find(id);
    if (it != entries_.end() && it->second.expires_at > now) kept.push_back(std::move(id));
    else if (it != entries_.end()) entries_.erase(it);
  }
  order_ = std::move(kept);
}

}  // namespace kestrune::desktop
