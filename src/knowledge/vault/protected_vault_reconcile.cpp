// Settling exports that a process which died left between their two phases.
#include "knowledge/vault/errors.h"
#include "knowledge/vault/protected_vault.h"

namespace kestrune::knowledge::vault {

namespace {

constexpr std::string_view kInterruptedOutcome = "publication_outcome_unknown_after_interruption";

void markInterrupted(protectedVaultState& state, protectedArchiveExportJournal& journal, const Time& now,
                     const protectedVaultLimits& limits) {
  std::vector<ProtectedAccessEvent> events;
  events.reserve(journal.item_ids.size());
  for (const std::string& item : journal.item_ids) {
    events.push_back({.actor = journal.actor,
                      .operation = "export",
                      .item_id = item,
                      .purpose = journal.purpose,
                      .decision = "allowed",
                      .grant_id = "",
                      .result = std::string(kInterruptedOutcome),
                      .at = now});
  }
  appendAccessEventsLocked(state, std::move(events), limits);
  journal.outcome = std::string(kInterruptedOutcome);
  // A clock set back since the export was prepared must not stamp a finalisation
  // before its preparation: the state would fail validation and no open would pass.
  journal.finalized_at = now.Before(journal.prepared_at) ? journal.prepared_at : now;
}

}  // namespace

Result<std::map<std::string, protectedArchiveLease>> reconcileInterruptedProtectedArchiveExportsLocked(
    const fileutil::Root& root, protectedVaultState& state, const Time& now, const protectedVaultLimits& limits) {
  std::map<std::string, protectedArchiveLease> taken;
  if (!state.archive_exports) return taken;
  for (auto& [id, journal] : *state.archive_exports) {
    if (!journal.outcome.empty()) continue;
    auto lease = acquireProtectedArchiveLease(root, id, false);
    if (!lease) {
      for (auto& [other, held] : taken) held.Release(true);
      return Fail(lease.error());
    }
    if (!lease->taken()) continue;  // its export is still running in another process
    markInterrupted(state, journal, now, limits);
    taken.emplace(id, std::move(*lease));
  }
  return taken;
}

bool protectedArchiveOperationsFinalized(const protectedVaultState& state,
                                         const std::map<std::string, protectedArchiveLease>& leases) {
  for (const auto& [id, lease] : leases) {
    if (!state.archive_exports) return false;
    auto it = state.archive_exports->find(id);
    if (it == state.archive_exports->end() || it->second.outcome.empty()) return false;
  }
  return true;
}

}  // namespace kestrune::knowledge::vault
