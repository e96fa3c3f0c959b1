// The parts of the item operations that need no lock: preparing a new item, the
// policy a new item gets, the capture batch's own record and the arithmetic that
// rolls its audit back, the metadata search's query rules, and the dropping of the
// grants that name an item that goes. The operations themselves are ProtectedVault's.
//
//   protectedPreparedSave prepared;
//   TRY(prepareProtectedSave(request, now, &prepared));   // prepared.secret: wipe it
//   prepared.item.policy = protectedPolicyForNewItem(request.policy, *state.settings);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"
#include "knowledge/protected.h"
#include "knowledge/vault/protected_policy.h"
#include "knowledge/vault/protected_types.h"

namespace kestrune::knowledge::vault {

// A request checked and normalised: the item to store and the working copy of the
// secret, which its holder wipes on every way out.
struct protectedPreparedSave {
  ProtectedItem item;
  std::string secret;
};

// kErrInvalidProtectedRequest for a request that breaks a rule,
// kErrProtectedSaveFailed when no id can be drawn. Reads no state.
Error prepareProtectedSave(const SaveProtectedRequest& request, const Time& now, protectedPreparedSave* out);

// A request may make an item stricter than the settings, never looser; the epoch is
// always the settings'.
ProtectedItemPolicy protectedPolicyForNewItem(const ProtectedItemPolicy& requested, const ProtectedSettings& settings);

// The access log as a batch saw it: the count dropped at the front and the events kept.
struct protectedCaptureAuditState {
  uint64_t omitted = 0;
  std::vector<ProtectedAccessEvent> events;
};
protectedCaptureAuditState protectedCaptureAuditStateFromVault(const protectedVaultState& state);
// omitted plus the kept events, or nothing when the pair cannot come from appending
// under cap.
std::optional<uint64_t> protectedCaptureAuditTotal(const protectedCaptureAuditState& audit, uint64_t cap);
bool protectedAccessEventsEqual(const std::vector<ProtectedAccessEvent>& a, const std::vector<ProtectedAccessEvent>& b);

// What only the vault reads of a batch: copies of the items (no secret), the audit
// before and after the save, and the save's own events in item order.
struct protectedCaptureBatchRecord final : ProtectedCaptureBatchRecord {
  std::vector<ProtectedItem> items;
  protectedCaptureAuditState audit_before;
  protectedCaptureAuditState audit_after;
  std::vector<ProtectedAccessEvent> events;
};

// The audit with the batch's events taken out and every later event kept;
// kErrProtectedSaveFailed when the batch or the current audit does not line up.
Result<protectedCaptureAuditState> protectedCaptureRollbackAuditState(const protectedVaultState& state,
                                                                      const protectedCaptureBatchRecord& batch,
                                                                      uint64_t cap);
// The later events of current, those appended after `after` was written.
Result<std::vector<ProtectedAccessEvent>> protectedAuditLaterAppendTail(const protectedCaptureAuditState& after,
                                                                        const protectedCaptureAuditState& current,
                                                                        uint64_t later, uint64_t cap);

// The metadata search's text rules.
bool validProtectedSearchQuery(std::string_view query);
std::string normalizeProtectedSearchQuery(std::string_view text);
bool protectedMetadataMatches(std::string_view normalised_query, const ProtectedItem& item);

// Removes every scoped grant that names item_id and gives one "policy_change" event
// per grant dropped, "grant_revoked", as decided.
std::vector<ProtectedAccessEvent> dropProtectedItemGrantsLocked(protectedVaultState& state,
                                                                std::string_view item_id,
                                                                const ProtectedAccessContext& access,
                                                                const ProtectedPolicyDecision& decision,
                                                                const Time& now);

// The policy request of an item operation asked for by access.
ProtectedPolicyRequest protectedItemPolicyRequest(const ProtectedItem& item, std::string_view operation,
                                                  const ProtectedAccessContext& access);

}  // namespace kestrune::knowledge::vault
