// States for the vault's record and codec tests: one valid state holding every kind
// of record, built from parts a test can change one at a time.
#pragma once

#include <string>

#include "knowledge/vault/protected_types.h"

namespace kestrune::knowledge::vault::testing {

// The item ids and the export ids below are a fixed prefix followed by 32 hex digits. FullState
// uses them as map keys, and each record repeats its key in its own id fields.
inline const std::string kItemA = "protected-00112233445566778899aabbccddeeff";
inline const std::string kItemB = "protected-ffeeddccbbaa99887766554433221100";
inline const std::string kExportDone = "protected-export-0123456789abcdef0123456789abcdef";
inline const std::string kExportPending = "protected-export-fedcba9876543210fedcba9876543210";

// Date, hour and minute are fixed, so times order by their arguments: FixtureTime(9, 1) is one
// nanosecond past second 9.
inline Time FixtureTime(int second, int nanos = 0) {
  return Time::Date(2026, 1, 2, 3, 4, second, nanos);
}

// The creation time carries 123456789 nanoseconds, so a round trip that loses precision would
// show. The policy epoch has to match the settings epoch in FullState, which is 3.
inline protectedVaultRecord FullRecord() {
  protectedVaultRecord r;
  r.item = {.id = kItemA,
            .category = "api_key",
            .service = "GitHub",
            .account_alias = "ci-bot",
            .tags = {"ci", "deploy"},
            .project_id = "proj-1",
            .source_refs = {"notes/ci.md"},
            .policy = {.local_mode = "user_first", .model_send = "scoped_grants", .epoch = 3},
            .created_at = FixtureTime(5, 123456789),
            .updated_at = FixtureTime(6)};
  r.secret = {.item_id = kItemA, .secret = "s3cr3t-value"};
  return r;
}

// The counterpart to FullRecord: service, alias, tags, project and source refs keep their
// defaults, and both times are equal.
inline protectedVaultRecord BareRecord() {
  protectedVaultRecord r;
  r.item.id = kItemB;
  r.item.category = "password";
  r.item.policy = {.local_mode = "strict", .model_send = "never", .epoch = 3};
  r.item.created_at = FixtureTime(7);
  r.item.updated_at = FixtureTime(7);
  r.secret = {.item_id = kItemB, .secret = "hunter22"};
  return r;
}

// Item, category and project agree with FullRecord, and the epoch with the items and settings of
// FullState. A test that changes one of them alone breaks that agreement.
inline ProtectedScopedGrant ItemGrant() {
  return {.id = "grant-0123456789abcdef0123456789abcdef",
          .item_id = kItemA,
          .category = "api_key",
          .project_id = "proj-1",
          .provider = "acme",
          .model = "m-large",
          .purpose = "send",
          .max_bytes = 4096,
          .expires_at = FixtureTime(30),
          .epoch = 3,
          .session_id = "session-1"};
}

// Finalised one second and 500 nanoseconds after it was prepared.
inline protectedArchiveExportJournal DoneJournal() {
  return {.operation_id = kExportDone,
          .token = std::string(32, '\x7f'),
          .item_ids = {kItemA, kItemB},
          .actor = "trusted_local_user",
          .authenticated = true,
          .authoritative_current_user = true,
          .purpose = "export",
          .host_verified = true,
          .prepared_at = FixtureTime(10),
          .finalized_at = FixtureTime(11, 500),
          .outcome = "exported"};
}

// Starts from DoneJournal, so a field set there also appears here unless it is reset. The zero
// finalised time and the empty outcome are what make it pending; id, token and items differ so
// that the two entries can be told apart.
inline protectedArchiveExportJournal PendingJournal() {
  protectedArchiveExportJournal j = DoneJournal();
  j.operation_id = kExportPending;
  j.token = std::string(32, '\x01');
  j.item_ids = {kItemB};
  j.authenticated = false;
  j.finalized_at = Time{};
  j.outcome.clear();
  return j;
}

// A valid state with every record: two items, events with and without a grant, both
// journals, settings at epoch 3 with an enabled index and one item grant.
inline ProtectedAccessEvent Event(std::string actor, std::string operation, std::string item_id,
                                  std::string purpose, std::string decision, std::string grant_id,
                                  std::string result, Time at) {
  // Seven string parameters stand side by side, so swapped arguments still compile; callers must
  // keep to the order of the signature.
  ProtectedAccessEvent e;
  e.actor = std::move(actor);
  e.operation = std::move(operation);
  e.item_id = std::move(item_id);
  e.purpose = std::move(purpose);
  e.decision = std::move(decision);
  e.grant_id = std::move(grant_id);
  e.result = std::move(result);
  e.at = at;
  return e;
}

inline protectedVaultState FullState() {
  // The code below dereferences items, access_events, archive_exports and settings without a
  // check, so it relies on all four being set here.
  protectedVaultState s = newProtectedVaultState();
  (*s.items)[kItemA] = FullRecord();
  (*s.items)[kItemB] = BareRecord();
  s.access_events->push_back(
      Event("trusted_local_user", "capture", kItemA, "save", "allowed", "", "saved", FixtureTime(8)));
  s.access_events->push_back(Event("model", "send", kItemA, "model_use", "denied",
                                   "grant-0123456789abcdef0123456789abcdef", "denied: expired",
                                   FixtureTime(9, 1)));
  s.omitted_access_events = 7;
  (*s.archive_exports)[kExportDone] = DoneJournal();
  (*s.archive_exports)[kExportPending] = PendingJournal();
  // Has to equal the epoch in both items and in the grant; one advance from here gives 4.
  s.settings->epoch = 3;
  s.settings->require_authentication_copy = true;
  s.settings->clipboard_timeout_seconds = 90;
  s.settings->model_send = "scoped_grants";
  // Enabled flag, mode and scope all differ from the disabled form, so a test can see each of them
  // being reset.
  s.settings->index = {
      .enabled = true,
      .mode = "local_semantic",
      .scope = {.item_ids = {kItemA}, .categories = {"api_key", "password"}, .project_ids = {"proj-1"}}};
  s.settings->grants = std::vector<ProtectedScopedGrant>{ItemGrant()};
  return s;
}

}  // namespace kestrune::knowledge::vault::testing
