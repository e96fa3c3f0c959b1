#include "agent/writer_authority.h"

#include <atomic>
#include <mutex>

namespace kestrune::agent {

WriterAuthority::WriterAuthority(std::shared_ptr<mutation::Lease> lease) : lease_(std::move(lease)) {}

Result<ReleaseFunc> WriterAuthority::AcquireLifecycle(const Context& ctx) {
  if (ctx.Done()) return Fail(ctx.Err());
  // Registered before the lock is taken: the callback takes it to wake the wait,
  // and runs at once on this thread when ctx ends meanwhile. It is taken back
  // (and waited for) only after the lock below has been let go.
  auto on_done = ctx.OnDone([this] {
    std::lock_guard lock(writer_mu_);
    writer_cv_.notify_all();
  });
  {
    std::unique_lock lock(writer_mu_);
    writer_cv_.wait(lock, [&] { return !writer_held_ || ctx.Done(); });
    if (writer_held_) return Fail(ctx.Err());
    writer_held_ = true;
  }
  auto released = std::make_shared<std::atomic<bool>>(false);
  return ReleaseFunc([this, released] {
    if (!released->exchange(true)) releaseWriter();
  });
}

ReleaseFunc WriterAuthority::AcquireLifecycle() {
  return std::move(*AcquireLifecycle(Context::Background()));
}

void WriterAuthority::releaseWriter() {
  std::lock_guard lock(writer_mu_);
  writer_held_ = false;
  // Every waiter is woken: one takes it, the rest wait on or leave once their
  // context has ended.
  writer_cv_.notify_all();
}

void WriterAuthority::SetEditHooksGuarded(BeforeEditHook before, AfterEditHook after) {
  ReleaseFunc release = AcquireLifecycle();
  {
    std::unique_lock lock(hooks_mu_);
    before_ = std::move(before);
    after_ = std::move(after);
  }
  release();
}

WriterAuthority::Hooks WriterAuthority::editHooks() const {
  std::shared_lock lock(hooks_mu_);
  return {before_, after_};
}

std::shared_ptr<WriterAuthority> NewWriterAuthorityWithMutationLease(std::shared_ptr<mutation::Lease> lease) {
  if (lease == nullptr) lease = mutation::NewLease();
  return std::make_shared<WriterAuthority>(std::move(lease));
}

}  // namespace kestrune::agent
