/*
 * Counts running codegraph instances for the whole process and refuses one beyond the cap; each
 * success returns a function that gives the slot back.
 */
#include "plugin/codegraph_limit.h"

#include <atomic>
#include <memory>

#include "base/format.h"

namespace kestrune::plugin {
namespace {

std::atomic<int32_t> running{0};

}  // namespace

Result<ReleaseSlot> acquireCodeGraphSlot() {
  // Counting first and checking after keeps two simultaneous callers from both taking the last
  // slot.
  const int32_t now = running.fetch_add(1) + 1;
  if (now > kCodeGraphCap) {
    running.fetch_sub(1);
    return Fail(Errorf(
        "codegraph: %d instances already running (cap %d); not starting another to avoid file-descriptor "
        "exhaustion \u2014 close some tabs/sessions or set codegraph off for this one",
        now - 1, kCodeGraphCap));
  }
  auto released = std::make_shared<std::atomic<bool>>(false);
  return ReleaseSlot([released] {
    bool expected = false;
    // Copies of the function share the flag, so repeated calls free one slot only.
    if (released->compare_exchange_strong(expected, true)) running.fetch_sub(1);
  });
}

int codeGraphSlotsInUse() {
  return running.load();
}

}  // namespace kestrune::plugin
