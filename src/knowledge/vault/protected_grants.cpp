// Scoped grants and the model use they authorise. A grant lets one item's value, or
// every value of one category, go to one provider and model for one project, up to a
// size, until an expiry measured by the vault's own clock, within the current policy
// epoch. Creating and revoking one grant leave the epoch alone; revoking all of them
// advances it.
#include <chrono>

#include "knowledge/ids.h"
#include "knowledge/vault/errors.h"
#include "knowledge/vault/protected_bytes.h"
#include "knowledge/vault/protected_epoch.h"
#include "knowledge/vault/protected_vault.h"

namespace kestrune::knowledge::vault {
namespace {

// Measured as 720 hours from the vault's now, not by calendar months.
constexpr std::chrono::nanoseconds kMaxGrantLifetime = std::chrono::hours(24 * 30);

// True when normalising leaves the text as it is. Text that normalisation would change is refused
// instead of being stored altered, and so are empty text and text that fails to normalise.
bool unchangedGrantText(std::string_view text) {
  auto n = normalizeProtectedMetadata(text);
  return n && !n->empty() && *n == text;
}

// Compares what a caller can ask for; id and epoch are left out because the vault assigns them.
// The expiry goes through Equal, as the stored one has been converted to UTC.
bool sameGrantRequest(const ProtectedScopedGrant& g, const CreateProtectedScopedGrantRequest& r) {
  return g.item_id == r.ItemID && g.category == r.Category && g.project_id == r.ProjectID &&
         g.provider == r.Provider && g.model == r.Model && g.purpose == r.Purpose &&
         g.max_bytes == r.MaxBytes && g.expires_at.Equal(r.ExpiresAt) && g.session_id == r.SessionID;
}

}  // namespace

bool validCreateProtectedGrantRequest(const CreateProtectedScopedGrantRequest& r, const Time& now) {
  // The expiry must lie strictly after now and at most 720 hours later: with now at 12:00:00, an
  // expiry of 12:00:00 fails and one exactly 30 days on passes.
  if (now.IsZero() || r.ExpiresAt.IsZero() || !now.Before(r.ExpiresAt)) return false;
  if (r.ExpiresAt.After(now.Add(kMaxGrantLifetime))) return false;
  // An item id, if given, must be well formed; without one a category is required, since a grant
  // with neither would name no target. Both may be given, and CreateProtectedScopedGrant then
  // checks that they agree.
  if (r.ItemID.empty() ? r.Category.empty() : !validProtectedID(r.ItemID)) return false;
  if (!r.Category.empty() && !knownProtectedCategory(r.Category)) return false;
  if (r.Purpose != "send" && r.Purpose != "derive") return false;
  if (r.MaxBytes < 1 || r.MaxBytes > static_cast<int64_t>(kMaxProtectedSecretBytes)) return false;
  if (!unchangedGrantText(r.ProjectID) || !unchangedGrantText(r.Provider) || !unchangedGrantText(r.Model)) {
    return false;
  }
  return r.SessionID.empty() || unchangedGrantText(r.SessionID);
}

// Checks that need no stored state come first, then the locks, then the checks against the stored
// items and grants. The grant and its access event go out in one write, so neither is stored
// without the other. On a return before the commit *grant stays empty.
Error ProtectedVault::CreateProtectedScopedGrant(const Context& ctx, const ProtectedAccessContext& access,
                                                 const CreateProtectedScopedGrantRequest& request,
                                                 ProtectedScopedGrant* grant) {
  *grant = {};
  TRY(protectedContextError(ctx));
  if (!validProtectedLocalAccess(access, "grant_change")) return kErrProtectedAccessDenied;
  // The caller's Now is not trusted: a stale one would stretch the 30-day limit.
  const Time now = nowLocked();
  if (!validCreateProtectedGrantRequest(request, now)) return kErrProtectedAccessDenied;
  if (!access.authenticated()) return kErrProtectedAuthRequired;
  // The mutex is taken before the vault's file lock in each method here, and destruction releases
  // them in reverse. Keep that order in new methods.
  std::lock_guard lock(mu_);
  protectedVaultLock file_lock = TRY(lockVaultLocked());
  readState read = TRY(readStateLocked());
  // Declared after read, so it is destroyed first, while read.state still exists, on every return
  // below.
  protectedStateWipe wipe(nullptr, read.state);
  ProtectedSettings& settings = *read.state.settings;
  if (settings.Grants().size() >= kMaxProtectedGrants) return kErrProtectedCapacity;
  if (!request.ItemID.empty()) {
    auto it = read.state.items->find(request.ItemID);
    // A missing item gets the same denial as a project or category mismatch, so the error does not
    // tell the caller which it was.
    if (it == read.state.items->end()) return kErrProtectedAccessDenied;
    const ProtectedItem& item = it->second.item;
    if (item.project_id != request.ProjectID) return kErrProtectedAccessDenied;
    if (!request.Category.empty() && request.Category != item.category) return kErrProtectedAccessDenied;
  }
  // A second grant on the same terms is refused; a different expiry or size limit alone is enough
  // to make it a new one.
  for (const ProtectedScopedGrant& g : settings.Grants()) {
    if (sameGrantRequest(g, request)) return kErrProtectedAccessDenied;
  }
  auto id = NewID("grant");
  if (!id) return kErrProtectedSaveFailed;
  ProtectedScopedGrant made{.id = *id,
                            .item_id = request.ItemID,
                            .category = request.Category,
                            .project_id = request.ProjectID,
                            .provider = request.Provider,
                            .model = request.Model,
                            .purpose = request.Purpose,
                            .max_bytes = request.MaxBytes,
                            .expires_at = request.ExpiresAt.UTC(),
                            .epoch = settings.epoch,
                            .session_id = request.SessionID};
  // Holds the finished grant, id and epoch included, to the rule for stored grants before it
  // enters the list.
  if (!validPersistedProtectedGrant(settings.epoch, *read.state.items, made))
    return kErrProtectedAccessDenied;
  // An epoch advance leaves the list null, so the first grant after it has to create one.
  if (!settings.grants) settings.grants.emplace();
  settings.grants->push_back(made);
  ProtectedPolicyDecision decision = protectedAllow("authoritative scoped grant creation");
  decision.GrantID = made.id;
  appendAccessEventsLocked(
      read.state,
      {protectedAccessEvent(access, "policy_change", made.item_id, decision, "grant_created", now)}, limits_);
  protectedWriteResult written = writeStateLocked(read.state, read);
  // A committed grant is stored whatever the final check said; its id goes back so the
  // caller can show and revoke it.
  if (written.committed) *grant = made;
  // An error here does not mean that nothing was stored: after a commit *grant is filled as well,
  // so the caller must look at both.
  return written.err;
}

// Removes one grant by id and leaves the epoch, the other grants and the index as they are.
// Refused access, a malformed id, a null list and an unknown id give the same denial, before
// anything is written.
Error ProtectedVault::RevokeProtectedGrant(const Context& ctx, std::string_view grant_id,
                                           const ProtectedAccessContext& access,
                                           std::optional<ProtectedSettings>* settings) {
  settings->reset();
  TRY(protectedContextError(ctx));
  if (!validProtectedLocalAccess(access, "grant_change") || validateIdentifier(grant_id)) {
    return kErrProtectedAccessDenied;
  }
  if (!access.authenticated()) return kErrProtectedAuthRequired;
  std::lock_guard lock(mu_);
  protectedVaultLock file_lock = TRY(lockVaultLocked());
  readState read = TRY(readStateLocked());
  protectedStateWipe wipe(nullptr, read.state);
  ProtectedSettings& stored = *read.state.settings;
  if (!stored.grants) return kErrProtectedAccessDenied;
  std::optional<ProtectedScopedGrant> removed;
  // Keeps a copy before erasing, because the event below needs the grant's id and item once it has
  // left the list.
  std::erase_if(*stored.grants, [&](const ProtectedScopedGrant& g) {
    if (g.id != grant_id) return false;
    removed = g;
    return true;
  });
  if (!removed) return kErrProtectedAccessDenied;
  ProtectedPolicyDecision decision = protectedAllow("authoritative scoped grant revocation");
  decision.GrantID = removed->id;
  appendAccessEventsLocked(read.state,
                           {protectedAccessEvent(access, "policy_change", removed->item_id, decision,
                                                 "grant_revoked", nowLocked())},
                           limits_);
  protectedWriteResult written = writeStateLocked(read.state, read);
  // A clone is handed out because stored refers into read.state, which ends with this call.
  if (written.committed) *settings = cloneProtectedSettings(stored);
  return written.err;
}

// Needs access for settings_change, not grant_change as in the two methods above: the epoch
// advance also turns the index off and removes its file.
Error ProtectedVault::RevokeAllProtectedGrants(const Context& ctx, const ProtectedAccessContext& access,
                                               std::optional<ProtectedSettings>* settings) {
  settings->reset();
  TRY(protectedContextError(ctx));
  if (!validProtectedLocalAccess(access, "settings_change")) return kErrProtectedAccessDenied;
  if (!access.authenticated()) return kErrProtectedAuthRequired;
  std::lock_guard lock(mu_);
  protectedVaultLock file_lock = TRY(lockVaultLocked());
  readState read = TRY(readStateLocked());
  protectedStateWipe wipe(nullptr, read.state);
  // Comes before the event and the write, so at the largest epoch the call ends here with nothing
  // appended or stored.
  TRY(advanceProtectedEpochLocked(read.state));
  appendAccessEventsLocked(
      read.state,
      {protectedAccessEvent(access, "policy_change", "", protectedAllow("authoritative grant revocation"),
                            "grants_revoked_all", nowLocked())},
      limits_);
  protectedWriteResult written = writeStateLocked(read.state, read);
  // Without a commit *settings stays null and the index file is kept, as the advance was not
  // stored.
  if (!written.committed) return written.err;
  *settings = cloneProtectedSettings(*read.state.settings);
  // Runs with both locks still held and after *settings is filled, so the caller has the new
  // settings even if removing the index fails.
  return finishProtectedEpochAdvanceLocked(*this, written);
}

// Judges whether the model may use one item and records the decision, allowed or denied, so even a
// denial leads to a state write. A denial by policy is not an error: the caller must check both
// the returned error and Allowed.
Error ProtectedVault::AuthorizeProtectedModelUse(const Context& ctx, const ProtectedAccessContext& access,
                                                 const ProtectedModelUseRequest& request,
                                                 ProtectedPolicyDecision* decision) {
  *decision = {};
  TRY(protectedContextError(ctx));
  // The actor must be the model, and unlike the methods above this one does not ask for
  // authentication.
  if (!validProtectedHostAccess(access, "model_use") || access.actor() != "model" ||
      !validProtectedID(request.ItemID) || (request.Purpose != "send" && request.Purpose != "derive")) {
    return kErrProtectedAccessDenied;
  }
  std::lock_guard lock(mu_);
  protectedVaultLock file_lock = TRY(lockVaultLocked());
  readState read = TRY(readStateLocked());
  protectedStateWipe wipe(nullptr, read.state);
  auto it = read.state.items->find(request.ItemID);
  if (it == read.state.items->end()) return kErrProtectedItemNotFound;
  // Purpose was limited to two values above, so anything other than derive is send.
  const std::string operation = request.Purpose == "derive" ? "derive" : "send";
  // The vault's clock decides expiry: a caller's Now before the expiry must not keep an
  // expired grant matching.
  const Time now = nowLocked();
  ProtectedPolicyRequest policy;
  policy.Item = it->second.item;
  policy.Operation = operation;
  policy.Actor = "model";  // the access's own intent and authentication are not passed on
  policy.ProjectID = request.ProjectID;
  policy.Provider = request.Provider;
  policy.Model = request.Model;
  policy.Purpose = request.Purpose;
  policy.ByteCount = request.ByteCount;
  policy.Now = now;
  // Expired grants are passed too, since nothing here filters them; the evaluation needs Now to
  // tell them apart.
  policy.Grants = read.state.settings->Grants();
  policy.SessionID = request.SessionID;
  const ProtectedPolicyDecision d = EvaluateProtectedPolicy(policy);
  // Takes the same now as the evaluation, so the event carries the time by which expiry was
  // judged.
  appendAccessEventsLocked(
      read.state,
      {protectedAccessEvent(access, operation, request.ItemID, d, d.Allowed ? "authorized" : "denied", now)},
      limits_);
  protectedWriteResult written = writeStateLocked(read.state, read);
  *decision = d;
  return written.err;
}

}  // namespace kestrune::knowledge::vault
