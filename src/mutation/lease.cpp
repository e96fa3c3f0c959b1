/*
 * Serializes workspace writers with a channel of capacity one: the buffered item is the held
 * token, so sending takes the lease and receiving frees it. Admission state sits apart from the
 * token under mu_, which is why Acquire tests it both before and after taking the token. A
 * successful Acquire hands out a Release whose shared Holder keeps the lease alive and records
 * whether the token went back. Closing or blocking changes admission without touching the token,
 * so it neither evicts a holder nor wakes a waiter.
 */
#include "mutation/lease.h"

#include <utility>

#include "base/format.h"
#include "mutation/refusal.h"

namespace kestrune::mutation {

struct Release::Holder {
  std::shared_ptr<Lease> lease;
  std::string owner;
  std::atomic<bool> done{false};
};

Release& Release::operator=(Release&& other) noexcept {
  // Without this test a self-move would give the lease back. The old lease is freed before the new
  // holder is adopted.
  if (this != &other) {
    (*this)();
    holder_ = std::move(other.holder_);
  }
  return *this;
}

void Release::operator()() const {
  // exchange returns the previous value, so of several concurrent calls one sees false and goes on
  // to free.
  if (!holder_ || holder_->done.exchange(true)) return;
  // Reported while the token is still held, so this event precedes the next holder's "acquired".
  holder_->lease->Notify(holder_->owner, "releasing");
  holder_->lease->Free();
}

Lease::Lease() = default;

std::shared_ptr<Lease> NewLease() {
  return std::shared_ptr<Lease>(new Lease());
}

Error Lease::AdmissionError() const {
  std::lock_guard lock(mu_);
  if (closed_) return kErrLeaseClosed;
  if (recovery_id_.empty()) return {};
  // The recovery rides along, so a refusal said to a person names it without
  // reading it back out of the words.
  Error blocked = Error::WithDetail(Sprintf("%s: recovery %q", kErrMutationBlocked.Text(), recovery_id_),
                                    BlockedBy{recovery_id_}, {kErrMutationBlocked});
  if (!block_cause_) return blocked;
  return Join({blocked, block_cause_});
}

void Lease::Notify(std::string_view owner, std::string_view event) const {
  Observer observer;
  {
    // Copied under the lock and called outside it, because an observer that called back into the
    // lease would otherwise deadlock on mu_.
    std::lock_guard lock(mu_);
    observer = observer_;
  }
  if (observer) observer(owner, event);
}

void Lease::Free() {
  token_.TryRecv();
}

Result<Release> Lease::Acquire(const Context& ctx, std::string_view owner) {
  if (Error err = AdmissionError()) {
    Notify(owner, "blocked");
    return Fail(std::move(err));
  }
  if (!token_.TrySend(std::monostate{})) {
    Notify(owner, "waiting");
    // A failed send has put no token in the channel, so there is nothing to free.
    if (Error err = token_.Send(ctx, std::monostate{})) return Fail(std::move(err));
  }
  // The lease may have been closed or blocked while this caller waited.
  if (Error err = AdmissionError()) {
    Free();
    Notify(owner, "blocked");
    return Fail(std::move(err));
  }
  Notify(owner, "acquired");
  auto holder = std::make_shared<Release::Holder>();
  holder->lease = shared_from_this();
  holder->owner = std::string(owner);
  return Release(std::move(holder));
}

Error Lease::Block(std::string_view recovery_id, Error cause) {
  if (recovery_id.empty()) return Error::New("block mutation lease: empty recovery id");
  std::lock_guard lock(mu_);
  if (closed_) return kErrLeaseClosed;
  if (!recovery_id_.empty() && recovery_id_ != recovery_id) {
    return Errorf("%w: active recovery %q", kErrRecoveryMismatch, recovery_id_);
  }
  recovery_id_ = std::string(recovery_id);
  block_cause_ = std::move(cause);
  return {};
}

Error Lease::Resolve(std::string_view recovery_id) {
  std::lock_guard lock(mu_);
  if (closed_) return kErrLeaseClosed;
  // The empty test matters for Resolve("") on an unblocked lease, where the two ids would compare
  // equal.
  if (recovery_id_.empty() || recovery_id_ != recovery_id) {
    return Errorf("%w: active recovery %q", kErrRecoveryMismatch, recovery_id_);
  }
  recovery_id_.clear();
  block_cause_ = Error();
  return {};
}

std::string Lease::BlockedRecoveryID() const {
  std::lock_guard lock(mu_);
  return recovery_id_;
}

void Lease::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

void Lease::SetTestObserver(Observer observer) {
  std::lock_guard lock(mu_);
  observer_ = std::move(observer);
}

Result<Release> Acquire(Lease* lease, const Context& ctx, std::string_view owner) {
  if (!lease) return Release();
  return lease->Acquire(ctx, owner);
}

Error Block(Lease* lease, std::string_view recovery_id, Error cause) {
  if (!lease) return kErrLeaseClosed;
  return lease->Block(recovery_id, std::move(cause));
}

Error Resolve(Lease* lease, std::string_view recovery_id) {
  if (!lease) return kErrLeaseClosed;
  return lease->Resolve(recovery_id);
}

std::string BlockedRecoveryID(const Lease* lease) {
  return lease ? lease->BlockedRecoveryID() : std::string();
}

void Close(Lease* lease) {
  if (lease) lease->Close();
}

}  // namespace kestrune::mutation
