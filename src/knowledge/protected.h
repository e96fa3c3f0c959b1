// What the knowledge base knows of the protected vault: who may ask it for what, the
// spans of text the vault's classifier takes for secrets, the save requests a
// capture hands it, the batch record it gives back, and its shared error values.
// The vault package builds on the core and implements ProtectedVault; the core and
// capture only ever see this interface, never the vault's events or items.
//
//   std::vector<SaveProtectedRequest> requests = ...;
//   protectedCaptureBatch batch;
//   if (Error err = vault.saveProtectedCaptureBatch(ctx, requests, access, &batch)) {
//     if (batch.ItemCount() > 0) (void)vault.rollbackProtectedCaptureBatch(Context::Background(), access,
//     batch);
//   }
//   if (err.Is(kErrProtectedAccessDenied)) ...
//
// Buffers that held secret bytes are wiped with the helpers below, which show them to
// an optional observer first (tests watch what gets wiped through it).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kestrune::knowledge {

// A callback handed an owned buffer just before knowledge code zeroes it; unset in
// normal use (tests watch what gets wiped through it).
using ByteClearObserver = std::function<void(std::string_view)>;

// The vault's shared errors; callers recognise them with Error::Is, also wrapped.
inline const Error kErrInvalidProtectedRequest = Error::New("invalid protected knowledge request");
inline const Error kErrProtectedItemNotFound = Error::New("protected knowledge item not found");
inline const Error kErrProtectedAccessDenied = Error::New("protected knowledge access denied");
inline const Error kErrProtectedAuthRequired = Error::New("protected knowledge authentication is required");
inline const Error kErrProtectedVaultUnavailable = Error::New("protected vault is unavailable");
inline const Error kErrProtectedCapacity = Error::New("protected vault capacity limit reached");
inline const Error kErrProtectedSaveFailed = Error::New("protected vault could not be saved");
// A save that failed because the disk (or the user's share of it) is full: nothing
// was written, and freeing space mends it. It is also kErrProtectedSaveFailed.
inline const Error kErrProtectedDiskFull =
    Error::Wrap("protected vault could not be saved: the disk is full", {kErrProtectedSaveFailed});

// Who asks the vault and why; never serialised. Only
// NewHostVerifiedProtectedAccessContext makes one that passes the checks: a
// default-constructed context has no actor and no host verification and is refused
// by every operation. Within one process any code may call that maker; the fields
// being private only keeps a context from being edited after it was made.
class ProtectedAccessContext {
 public:
  ProtectedAccessContext() = default;

  const std::string& actor() const { return actor_; }
  bool authenticated() const { return authenticated_; }
  bool authoritativeCurrentUser() const { return authoritative_current_user_; }
  const std::string& purpose() const { return purpose_; }
  bool hostVerified() const { return host_verified_; }

 private:
  friend Result<ProtectedAccessContext> NewHostVerifiedProtectedAccessContext(bool authenticated,
                                                                              std::string_view purpose);
  friend struct ProtectedAccessContextForTest;

  std::string actor_;
  bool authenticated_ = false;
  bool authoritative_current_user_ = false;
  std::string purpose_;
  bool host_verified_ = false;
};

bool knownProtectedActor(std::string_view actor);
bool knownProtectedPurpose(std::string_view purpose);
// Host-verified, a known actor, the purpose given (itself known), and for the trusted
// local user the authoritative-current-user mark.
bool validProtectedHostAccess(const ProtectedAccessContext& access, std::string_view purpose);
// The trusted local user with the authoritative-current-user mark.
bool validProtectedLocalAccess(const ProtectedAccessContext& access);
// validProtectedHostAccess for purpose, asked by the trusted local user with that mark:
// what operations reserved for the person at the desktop require.
bool validProtectedLocalAccess(const ProtectedAccessContext& access, std::string_view purpose);

// The context the desktop asks with: the trusted local user, host-verified, acting on
// the person's own intent, authenticated as told. An unknown purpose gives
// kErrInvalidProtectedRequest.
Result<ProtectedAccessContext> NewHostVerifiedProtectedAccessContext(bool authenticated,
                                                                     std::string_view purpose);
// The first check of every vault operation: the context's own error once it is
// cancelled or past its deadline.
Error protectedContextError(const Context& ctx);

// The eight categories treated as secrets: "api_key", "api_token", "password",
// "private_key", "recovery_code", "payment_information", "high_sensitive_pii",
// "user_marked".
bool knownProtectedCategory(std::string_view category);

// One hit of the classifier: bytes [start, end) of the text it was given.
struct SensitiveSpan {
  std::string category;
  int64_t start = 0;
  int64_t end = 0;
  double confidence = 0;
  std::string reason;
};

// The vault's classifier: the spans of text, sorted by start (the longer first on
// equal starts), overlapping later spans dropped; nothing for an empty text or one
// longer than kMaxClassifiedTextBytes. Never fails.
using SensitiveTextClassifier = std::function<std::vector<SensitiveSpan>(std::string_view text)>;
inline constexpr size_t kMaxClassifiedTextBytes = size_t{1} << 20;

// Empty values take the vault's defaults ("user_first", "ask_every_time").
struct ProtectedItemPolicy {
  std::string local_mode;
  std::string model_send;
  int64_t epoch = 0;
};

// The save request for one secret.
struct SaveProtectedRequest {
  std::string category;
  std::string service;
  std::string account_alias;
  std::vector<std::string> tags;
  std::string project_id;
  std::vector<std::string> source_refs;
  ProtectedItemPolicy policy;
  std::string secret;  // the secret bytes; the owner wipes them
};

// The part of a batch only the vault reads (its items, event logs before and after,
// the events the save appended), defined by the vault.
class ProtectedCaptureBatchRecord {
 public:
  virtual ~ProtectedCaptureBatchRecord() = default;
};

// What a batch save gives back: the saved item ids in request order and the vault's
// own record of the save, handed back whole to roll it back.
struct protectedCaptureBatch {
  std::vector<std::string> item_ids;
  std::shared_ptr<const ProtectedCaptureBatchRecord> record;

  const std::vector<std::string>& IDs() const { return item_ids; }
  // Whether there is anything to roll back.
  size_t ItemCount() const { return item_ids.size(); }
};

// The vault as capture uses it. Each operation takes the vault's own lock.
class ProtectedVault {
 public:
  virtual ~ProtectedVault() = default;
  // Saves one item per request, in request order, in one write; on failure nothing
  // stays saved unless *batch comes back holding items, which the caller rolls back.
  virtual Error saveProtectedCaptureBatch(const Context& ctx, std::span<const SaveProtectedRequest> requests,
                                          const ProtectedAccessContext& access,
                                          protectedCaptureBatch* batch) = 0;
  // Checks that every id names a stored item this access may use whose secret equals
  // the secret at the same position; changes nothing.
  virtual Error compareProtectedCaptureBatch(const Context& ctx, std::span<const std::string> ids,
                                             std::span<const std::string> secrets,
                                             const ProtectedAccessContext& access) = 0;
  // Removes the batch's items and settles the access log from it, in one write.
  virtual Error rollbackProtectedCaptureBatch(const Context& ctx, const ProtectedAccessContext& access,
                                              const protectedCaptureBatch& batch) = 0;
};

// Withdraws a batch whose capture failed: the rollback runs under a context nothing
// cancels, so a cancelled request still gets its compensation. No vault or no item
// is nothing to undo and no error.
Error compensateProtectedCapture(ProtectedVault* vault, const ProtectedAccessContext& access,
                                 const protectedCaptureBatch& batch);

// "protected-" and 32 lower-case hex digits.
bool validProtectedID(std::string_view id);

// A copy of buffer's bytes; buffer is shown to observer (when set), wiped and emptied.
// A null buffer gives "".
std::string ownedBufferToStringClearing(std::string* buffer, const ByteClearObserver& observer);
// buffer[0, start) + replacement + buffer[end, size); buffer is shown to observer and
// wiped in every case. A start below 0, an end below start or past the buffer fails
// with kErrInvalidProtectedRequest (after the wipe).
Result<std::string> replaceOwnedBytesClearing(std::string& buffer, int64_t start, int64_t end,
                                              std::string_view replacement,
                                              const ByteClearObserver& observer);

}  // namespace kestrune::knowledge
