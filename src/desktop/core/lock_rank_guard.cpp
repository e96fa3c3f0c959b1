// The thread's held ranks, kept in every build so that the order can be asked; only
// a debug build stops the process on a wrong order.
#include "desktop/core/lock_order.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <vector>

namespace kestrune::desktop {

namespace {

thread_local std::vector<LockRank> held_ranks;

}  // namespace

bool LockOrderAllows(LockRank rank) {
  if (held_ranks.empty()) return true;
  LockRank last = held_ranks.back();
  return last < rank || (last == rank && rank == LockRank::kTabController);
}

bool LockRankHeld(LockRank rank) { return std::find(held_ranks.begin(), held_ranks.end(), rank) != held_ranks.end(); }

void ExpectLockNotHeld(LockRank rank, std::string_view step) {
#ifndef NDEBUG
  if (LockRankHeld(rank)) {
    std::fprintf(stderr, "desktop: %.*s while holding the %s lock\n", int(step.size()), step.data(),
                 LockRankName(rank).data());
    std::abort();
  }
#else
  (void)rank;
  (void)step;
#endif
}

LockRankGuard::LockRankGuard(LockRank rank) : rank_(rank) {
#ifndef NDEBUG
  if (!LockOrderAllows(rank_)) {
    std::fprintf(stderr, "desktop: lock order broken: %s lock taken while holding the %s lock\n",
                 LockRankName(rank_).data(), LockRankName(held_ranks.back()).data());
    std::abort();
  }
#endif
  held_ranks.push_back(rank_);
}

LockRankGuard::~LockRankGuard() {
  auto it = std::find(held_ranks.rbegin(), held_ranks.rend(), rank_);
  if (it != held_ranks.rend()) held_ranks.erase(std::next(it).base());
}

}  // namespace kestrune::desktop
