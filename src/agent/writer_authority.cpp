#include "agent/writer_authority.h"

#include <atomic>
#include <mutex>

namespace kestrune::agent {

WriterAuthority::WriterAuthority(std::shared_ptr<mutation::Lease> lease) : lease_(std::move(lease)) {}

ReleaseFunc WriterAuthority::AcquireLifecycle() {
  writer_.acquire();
  auto released = std::make_shared<std::atomic<bool>>(false);
  return [this, released] {
    if (!released->exchange(true)) writer_.release();
  };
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
