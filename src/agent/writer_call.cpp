#include "agent/writer_call.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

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
    writer_ = nullptr;
    writer();
  }
}

namespace {

// The authority's lock waits without a context, so the wait runs on a helper
// thread: when ctx ends first the caller leaves, and the helper gives the lock
// straight back once it gets it. The helper keeps the authority alive meanwhile.
struct LifecycleWait {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<ReleaseFunc> got;
  bool abandoned = false;
  bool ended = false;
};

}  // namespace

Result<ReleaseFunc> AcquireLifecycle(const Context& ctx, const std::shared_ptr<WriterAuthority>& authority) {
  if (authority == nullptr) return ReleaseFunc([] {});
  if (ctx.Done()) return Fail(ctx.Err());
  auto wait = std::make_shared<LifecycleWait>();
  std::thread([wait, authority] {
    ReleaseFunc release = authority->AcquireLifecycle();
    std::lock_guard lock(wait->mu);
    if (wait->abandoned) {
      release();
      return;
    }
    wait->got = std::move(release);
    wait->cv.notify_all();
  }).detach();
  auto on_done = ctx.OnDone([wait] {
    std::lock_guard lock(wait->mu);
    wait->ended = true;
    wait->cv.notify_all();
  });
  std::unique_lock lock(wait->mu);
  wait->cv.wait(lock, [&] { return wait->got.has_value() || wait->ended; });
  if (wait->got) return std::move(*wait->got);
  wait->abandoned = true;
  return Fail(ctx.Err());
}

Result<WriterSlot> AcquireWriterSlot(const Context& ctx, const std::shared_ptr<WriterAuthority>& authority) {
  WriterSlot slot;
  if (authority == nullptr) return slot;
  slot.writer_ = TRY(AcquireLifecycle(ctx, authority));
  // On a lease failure the slot's destructor gives the writer lock back.
  slot.lease_ = TRY(mutation::Acquire(authority->MutationLease().get(), ctx, kWriterLeaseOwner));
  slot.hooks_ = authority->editHooks();
  return slot;
}

std::string WriterBlockedOutput(const Error& err) {
  return Sprintf("blocked: workspace mutation authority unavailable (%s)", err.Text());
}

std::string NextEditCorrelationID() {
  static std::atomic<uint64_t> counter{0};
  return Sprintf("edit-%016x", counter.fetch_add(1) + 1);
}

}  // namespace kestrune::agent
