// The one object an agent and its sub-agents share for changing the workspace: it
// lets one writer tool call run at a time, holds the workspace-mutation lease the
// writers also take, and keeps the edit hooks (checkpoint snapshot before a write,
// write receipt after it).
//
//   auto release = authority->AcquireLifecycle();         // first the writer lock
//   auto lease = mutation::Acquire(authority->MutationLease().get(), ctx, "agent-writer");
//   auto [before, after] = authority->editHooks();
//   ...
//   release();                                             // once, however often called
//
// The writer lock is not re-entrant: a task holding it must not take it again or
// replace the hooks.
#pragma once

#include <functional>
#include <memory>
#include <semaphore>
#include <shared_mutex>
#include <string>

#include "base/error.h"
#include "diff/change.h"
#include "mutation/lease.h"

namespace kestrune::agent {

struct EditReceipt {
  std::string call_id;
  std::string tool;
  diff::Change change;
  bool succeeded = false;
};

using BeforeEditHook = std::function<Error(const diff::Change&)>;
using AfterEditHook = std::function<Error(const EditReceipt&)>;
// Releases the writer lock the first time it is called; later calls do nothing.
using ReleaseFunc = std::function<void()>;

class WriterAuthority {
 public:
  explicit WriterAuthority(std::shared_ptr<mutation::Lease> lease);

  // Waits for the writer lock without a time-out. The release may run on any task,
  // and must run while the authority lives.
  ReleaseFunc AcquireLifecycle();
  // Waits for a running writer, then replaces both hooks (either may be empty).
  void SetEditHooksGuarded(BeforeEditHook before, AfterEditHook after);
  struct Hooks {
    BeforeEditHook before;
    AfterEditHook after;
  };
  Hooks editHooks() const;
  std::shared_ptr<mutation::Lease> MutationLease() const { return lease_; }

 private:
  // A semaphore, not a mutex: the release may come from another task than the taker.
  std::binary_semaphore writer_{1};
  mutable std::shared_mutex hooks_mu_;
  BeforeEditHook before_;
  AfterEditHook after_;
  std::shared_ptr<mutation::Lease> lease_;
};

// An authority over lease, or over a new private lease when lease is null.
std::shared_ptr<WriterAuthority> NewWriterAuthorityWithMutationLease(std::shared_ptr<mutation::Lease> lease);

}  // namespace kestrune::agent
