// What an apply or undo of a rewind holds on every way out: the executor's writer
// lifecycle and the workspace-mutation lease (taken in that order, given back in the
// other), and the rewind admission once it succeeded.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "control/controller.h"
#include "mutation/lease.h"

namespace kestrune::control {

struct RewindHold {
  std::function<void()> release_lifecycle;
  mutation::Release lease;
  RewindHold() = default;
  RewindHold(const RewindHold&) = delete;
  RewindHold& operator=(const RewindHold&) = delete;
  ~RewindHold() {
    lease();
    if (release_lifecycle) release_lifecycle();
  }
};

// Waits for the lease without time limit; its error is returned as is.
inline Result<std::unique_ptr<RewindHold>> TakeRewindHold(Controller& c, std::string_view owner) {
  auto hold = std::make_unique<RewindHold>();
  hold->release_lifecycle = c.acquireWriterLifecycle();
  auto lease = c.MutationLease()->Acquire(Context::Background(), owner);
  if (!lease) return Fail(lease.error());
  hold->lease = std::move(*lease);
  return hold;
}

// Ends an admission that succeeded, however the operation leaves.
class RewindAdmissionEnd {
 public:
  explicit RewindAdmissionEnd(Controller* c) : c_(c) {}
  RewindAdmissionEnd(const RewindAdmissionEnd&) = delete;
  RewindAdmissionEnd& operator=(const RewindAdmissionEnd&) = delete;
  ~RewindAdmissionEnd() { c_->endRewindAdmission(); }

 private:
  Controller* c_;
};

}  // namespace kestrune::control
