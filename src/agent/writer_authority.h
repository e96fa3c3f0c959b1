// The one object an agent and its sub-agents share for changing the workspace: it
// lets one writer tool call run at a time, holds the workspace-mutation lease the
// writers also take, and keeps the edit hooks (checkpoint snapshot before a write,
// write receipt after it).
//
//   auto release = TRY(authority->AcquireLifecycle(ctx));  // first the writer lock
//   auto lease = mutation::Acquire(authority->MutationLease().get(), ctx, "agent-writer");
//   auto [before, after] = authority->editHooks();
//   ...
//   release();                                             // once, however often called
//
// The writer lock is not re-entrant: a task holding it must not take it again or
// replace the hooks.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/context.h"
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

  // Waits for the writer lock until it is free or ctx ends; then fails with
  // ctx.Err() and holds nothing. The wait runs on the caller's own thread. The
  // release may run on any task, and must run while the authority lives.
  Result<ReleaseFunc> AcquireLifecycle(const Context& ctx);
  // The same without a way out: waits as long as the lock is held.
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
  void releaseWriter();

  // A flag under a mutex, not a mutex itself: the release may come from another
  // task than the taker, and a waiter must be able to give up when its context ends.
  std::mutex writer_mu_;
  std::condition_variable writer_cv_;
  bool writer_held_ = false;
  mutable std::shared_mutex hooks_mu_;
  BeforeEditHook before_;
  AfterEditHook after_;
  std::shared_ptr<mutation::Lease> lease_;
};

// An authority over lease, or over a new private lease when lease is null.
std::shared_ptr<WriterAuthority> NewWriterAuthorityWithMutationLease(std::shared_ptr<mutation::Lease> lease);

}  // namespace kestrune::agent
