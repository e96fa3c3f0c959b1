// The workspace-mutation lease: one token per workspace that every writer of the
// workspace's files holds while it changes them, so that agent edits, checkpoints,
// rewinds, selective rejects and controller rebinds never interleave. A pending
// recovery can block admission until it resolves; a closed lease admits nobody.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"

namespace kestrune::mutation {

inline const Error kErrLeaseClosed = Error::New("mutation lease is closed");
inline const Error kErrMutationBlocked = Error::New("workspace mutation is blocked by reject recovery");
inline const Error kErrRecoveryMismatch = Error::New("reject recovery id does not match");

class Lease;

// Gives the lease back when called or destroyed, whichever comes first; only the
// first of these acts. An empty Release (of a missing lease) does nothing.
class Release {
 public:
  Release() = default;
  Release(Release&& other) noexcept = default;
  Release& operator=(Release&& other) noexcept;
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;
  ~Release() { (*this)(); }

  // Safe to call from several threads at once; only the first call acts.
  void operator()() const;

 private:
  friend class Lease;
  struct Holder;
  explicit Release(std::shared_ptr<Holder> holder) : holder_(std::move(holder)) {}

  std::shared_ptr<Holder> holder_;
};

class Lease : public std::enable_shared_from_this<Lease> {
 public:
  // Called with the owner and one of "blocked", "waiting", "acquired", "releasing".
  using Observer = std::function<void(std::string_view owner, std::string_view event)>;

  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  // Takes the token, waiting while another holder has it. Fails at once when the
  // lease is closed or blocked, and after a wait when it became so meanwhile; a wait
  // ends with ctx.Err() when ctx ends first. A free lease is taken even when ctx has
  // already ended. A holder that asks again waits for itself.
  Result<Release> Acquire(const Context& ctx, std::string_view owner);

  // Stops admissions under recovery_id until Resolve(recovery_id). The current
  // holder keeps the token. Blocking again with the same id replaces the cause.
  Error Block(std::string_view recovery_id, Error cause);
  Error Resolve(std::string_view recovery_id);
  std::string BlockedRecoveryID() const;

  // Final: no admission, block or resolve succeeds afterwards. Holders keep the
  // token until they release it.
  void Close();

  void SetTestObserver(Observer observer);

 private:
  friend class Release;
  // Releases keep their lease alive, so a lease lives only in the shared_ptr of NewLease.
  friend std::shared_ptr<Lease> NewLease();
  Lease();

  Error AdmissionError() const;
  void Notify(std::string_view owner, std::string_view event) const;
  void Free();

  Channel<std::monostate> token_{1};
  mutable std::mutex mu_;
  bool closed_ = false;
  std::string recovery_id_;
  Error block_cause_;
  Observer observer_;
};

std::shared_ptr<Lease> NewLease();

// The same operations on a lease that may be missing (null): Acquire succeeds with
// an empty Release, Block and Resolve give kErrLeaseClosed, BlockedRecoveryID is
// empty and Close does nothing.
Result<Release> Acquire(Lease* lease, const Context& ctx, std::string_view owner);
Error Block(Lease* lease, std::string_view recovery_id, Error cause);
Error Resolve(Lease* lease, std::string_view recovery_id);
std::string BlockedRecoveryID(const Lease* lease);
void Close(Lease* lease);

}  // namespace kestrune::mutation
