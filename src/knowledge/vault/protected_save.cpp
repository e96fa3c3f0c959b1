// Saving one item the user typed, and the preparing that every new item passes.
#include "knowledge/ids.h"
#include "knowledge/vault/errors.h"
#include "knowledge/vault/protected_bytes.h"
#include "knowledge/vault/protected_items.h"
#include "knowledge/vault/protected_vault.h"

namespace kestrune::knowledge::vault {
namespace {

// A public metadata text: normalised, and when not empty it must not look like a
// secret itself.
bool publicText(const std::string& text, std::string* out) {
  auto normalised = normalizeProtectedMetadata(text);
  if (!normalised) return false;
  if (!normalised->empty() && protectedPublicMetadataValue(*normalised).empty()) return false;
  *out = std::move(*normalised);
  return true;
}

bool publicTextList(const std::vector<std::string>& texts, std::vector<std::string>* out) {
  auto normalised = normalizeProtectedMetadataList(texts);
  if (!normalised) return false;
  for (const std::string& entry : *normalised) {
    if (protectedPublicMetadataValue(entry).empty()) return false;
  }
  *out = std::move(*normalised);
  return true;
}

}  // namespace

Error prepareProtectedSave(const SaveProtectedRequest& request, const Time& now, protectedPreparedSave* out) {
  clearOwnedBytes(nullptr, out->secret);
  *out = {};
  if (!knownProtectedCategory(request.category)) return kErrInvalidProtectedRequest;
  if (request.secret.empty() || request.secret.size() > kMaxProtectedSecretBytes) return kErrInvalidProtectedRequest;
  ProtectedItem item;
  item.category = request.category;
  if (!publicText(request.service, &item.service) || !publicText(request.account_alias, &item.account_alias) ||
      !publicText(request.project_id, &item.project_id) || !publicTextList(request.tags, &item.tags) ||
      !publicTextList(request.source_refs, &item.source_refs)) {
    return kErrInvalidProtectedRequest;
  }
  item.policy = request.policy;
  if (item.policy.local_mode.empty()) item.policy.local_mode = "user_first";
  if (item.policy.model_send.empty()) item.policy.model_send = "ask_every_time";
  if (item.policy.epoch == 0) item.policy.epoch = 1;
  if (!knownProtectedMode(item.policy.local_mode) || !knownProtectedModelSendPolicy(item.policy.model_send)) {
    return kErrInvalidProtectedRequest;
  }
  auto id = NewID("protected");
  if (!id || !validProtectedID(*id)) return kErrProtectedSaveFailed;
  item.id = std::move(*id);
  item.created_at = now.UTC();
  item.updated_at = item.created_at;
  out->item = std::move(item);
  // Sized once from the caller's bytes, so no growing leaves a copy behind.
  out->secret.assign(request.secret);
  return {};
}

ProtectedItemPolicy protectedPolicyForNewItem(const ProtectedItemPolicy& requested,
                                              const ProtectedSettings& settings) {
  ProtectedItemPolicy policy;
  policy.local_mode = requested.local_mode == "strict" ? "strict" : settings.local_mode;
  policy.model_send = requested.model_send == "never" ? "never" : settings.model_send;
  policy.epoch = static_cast<int64_t>(settings.epoch);
  return policy;
}

ProtectedPolicyRequest protectedItemPolicyRequest(const ProtectedItem& item, std::string_view operation,
                                                  const ProtectedAccessContext& access) {
  ProtectedPolicyRequest request;
  request.Item = item;
  request.Operation = std::string(operation);
  request.Actor = access.actor();
  request.AuthoritativeUserIntent = access.authoritativeCurrentUser();
  request.Authenticated = access.authenticated();
  return request;
}

std::vector<ProtectedAccessEvent> dropProtectedItemGrantsLocked(protectedVaultState& state,
                                                                std::string_view item_id,
                                                                const ProtectedAccessContext& access,
                                                                const ProtectedPolicyDecision& decision,
                                                                const Time& now) {
  std::vector<ProtectedAccessEvent> events;
  if (!state.settings || !state.settings->grants) return events;
  std::vector<ProtectedScopedGrant>& grants = *state.settings->grants;
  std::erase_if(grants, [&](const ProtectedScopedGrant& grant) {
    if (grant.item_id != item_id) return false;
    ProtectedPolicyDecision revoked = decision;
    revoked.GrantID = grant.id;
    events.push_back(protectedAccessEvent(access, "policy_change", item_id, revoked, "grant_revoked", now));
    return true;
  });
  return events;
}

Error ProtectedVault::SaveProtected(const Context& ctx, const ProtectedAccessContext& access,
                                    const SaveProtectedRequest& request, ProtectedItem* item) {
  *item = {};
  TRY(protectedContextError(ctx));
  if (!validProtectedHostAccess(access, "save")) return kErrProtectedAccessDenied;
  protectedPreparedSave prepared;
  protectedBytesWipe working_wipe(nullptr, prepared.secret);
  TRY(prepareProtectedSave(request, nowLocked(), &prepared));

  std::lock_guard lock(mu_);
  protectedVaultLock file_lock = TRY(lockVaultLocked());
  readState read = TRY(readStateLocked());
  protectedStateWipe wipe(nullptr, read.state);
  protectedVaultState& state = read.state;
  prepared.item.policy = protectedPolicyForNewItem(request.policy, *state.settings);

  const ProtectedPolicyDecision decision =
      EvaluateProtectedPolicy(protectedItemPolicyRequest(prepared.item, "capture", access));
  if (!decision.Allowed) {
    appendAccessEventsLocked(state,
                             {protectedAccessEvent(access, "capture", prepared.item.id, decision,
                                                   protectedPolicyResult(decision), nowLocked())},
                             limits_);
    return Join({protectedPolicyError(decision), writeChangedStateLocked(state, read, {}).err});
  }
  if (state.items->contains(prepared.item.id)) return kErrProtectedSaveFailed;
  if (state.items->size() >= static_cast<size_t>(limits_.max_items)) return kErrProtectedCapacity;
  protectedVaultRecord& record = (*state.items)[prepared.item.id];
  record.item = prepared.item;
  record.secret.item_id = prepared.item.id;
  record.secret.secret.assign(prepared.secret);
  appendAccessEventsLocked(state, {protectedAccessEvent(access, "capture", prepared.item.id, decision, "saved",
                                                        nowLocked())},
                           limits_);
  TRY(protectedContextError(ctx));
  // The item comes back with a failed write too: callers tell a committed one by
  // kErrProtectedCommitUnverified.
  // The new record is the only one to validate: the others are as read.
  Error err = writeChangedStateLocked(state, read, {prepared.item.id}).err;
  *item = cloneProtectedItem(prepared.item);
  return err;
}

}  // namespace kestrune::knowledge::vault
