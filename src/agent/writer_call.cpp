/*
 * Classifies tool calls as writers or not, and bundles the writer lock, lease and edit hooks into
 * a move-only slot whose destruction gives back the lease, then the lock.
 */
#include "agent/writer_call.h"

#include <atomic>

#include "base/format.h"

namespace kestrune::agent {

bool IsDelegationTool(std::string_view name) { return name == "task" || name == "worker"; }

bool IsWriterCall(const tool::Tool& t, std::string_view args, bool durable_edit_name) {
  if (t.ReadOnly() || IsDelegationTool(t.Name())) return false;
  if (durable_edit_name || tool::As<tool::Previewer>(t) != nullptr) return true;
  const auto* declarer = tool::As<tool::DurablePreviewDeclarer>(t);
  return declarer != nullptr && declarer->RequiresDurablePreview(args);
}

WriterSlot& WriterSlot::operator=(WriterSlot&& other) noexcept {
  if (this != &other) {
    // Overwriting writer_ without this would drop its callback uncalled and leave the authority's
    // lock held for good.
    Release();
    writer_ = std::move(other.writer_);
    lease_ = std::move(other.lease_);
    hooks_ = std::move(other.hooks_);
  }
  return *this;
}

void WriterSlot::Release() {
  lease_();
  if (writer_) {
    ReleaseFunc writer = std::move(writer_);
    // A moved-from std::function has an unspecified value, so this reset is what makes a second
    // Release skip the call.
    writer_ = nullptr;
    writer();
  }
}

Result<ReleaseFunc> AcquireLifecycle(const Context& ctx, const std::shared_ptr<WriterAuthority>& authority) {
  if (authority == nullptr) return ReleaseFunc([] {});
  return authority->AcquireLifecycle(ctx);
}

Result<WriterSlot> AcquireWriterSlot(const Context& ctx, const std::shared_ptr<WriterAuthority>& authority) {
  WriterSlot slot;
  if (authority == nullptr) return slot;
  slot.writer_ = TRY(AcquireLifecycle(ctx, authority));
  // On a lease failure the slot's destructor gives the writer lock back.
  slot.lease_ = TRY(mutation::Acquire(authority->MutationLease().get(), ctx, kWriterLeaseOwner));
  // Read under the writer lock, which SetEditHooksGuarded also takes, so the pair cannot be
  // replaced while the slot is held.
  slot.hooks_ = authority->editHooks();
  return slot;
}

std::string WriterBlockedOutput(const Error& err) {
  return Sprintf("blocked: workspace mutation authority unavailable (%s)", err.Text());
}

std::string NextEditCorrelationID() {
  static std::atomic<uint64_t> counter{0};
  // fetch_add returns the old value, so the first ID is edit-0000000000000001.
  return Sprintf("edit-%016x", counter.fetch_add(1) + 1);
}

}  // namespace kestrune::agent
