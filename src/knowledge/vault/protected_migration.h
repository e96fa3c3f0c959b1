// The move of secrets that older knowledge still holds in plain text into the vault.
// One run finds every distinct secret in the stored texts, rehearses the whole change
// in a throwaway store and vault, saves the secrets in the real vault as one batch,
// commits the redacted store in one commit guarded by the store's sequence and by a
// precondition on every object it touches (the batch is rolled back when that commit
// does not happen), then compacts the history and checks every file of the store
// before it marks its journal complete. A journal object written by the cutover lets
// a later call with the same operation id finish an interrupted run.
//
//   auto access = TRY(NewHostVerifiedProtectedAccessContext(false, "save"));
//   ProtectedMigrationResult r;
//   Error err = vault::MigrateProtectedCanonical(ctx, service, {.operation_id = op}, access, &r);
//   if (r.status == kProtectedMigrationIncomplete) ... call again with r.operation_id
//
// Nothing in the program calls it yet; it is the service's way to clean a store
// that was filled before its secrets went to the vault.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "knowledge/capture/redaction.h"
#include "knowledge/protected.h"
#include "knowledge/records.h"
#include "knowledge/service.h"
#include "knowledge/store.h"

namespace kestrune::knowledge::vault {

inline constexpr std::string_view kProtectedMigrationNoChanges = "no_changes";
inline constexpr std::string_view kProtectedMigrationComplete = "complete";
inline constexpr std::string_view kProtectedMigrationIncomplete = "committed_verification_incomplete";
inline constexpr std::string_view kProtectedMigrationLegacyRef = "kestrune-canonical-protected-v1";
inline constexpr std::string_view kProtectedMigrationShadowPrefix = ".protected-migration-shadow-";
// The largest store file the physical check reads.
inline constexpr int64_t kProtectedMigrationMaxFileBytes = int64_t{256} << 20;

inline const Error kErrProtectedMigrationInventory = Error::New("protected migration inventory failed");
inline const Error kErrProtectedMigrationPlan = Error::New("protected migration inventory validation failed");
inline const Error kErrProtectedMigrationShadow = Error::New("protected migration shadow validation failed");
inline const Error kErrProtectedMigrationCandidate =
    Error::New("protected migration final candidate validation failed");
inline const Error kErrProtectedMigrationCutover = Error::New("protected migration cutover failed");
inline const Error kErrProtectedMigrationRecovery =
    Error::New("protected migration journal requires recovery");
inline const Error kErrProtectedMigrationCompaction =
    Error::New("protected migration compaction is incomplete");
inline const Error kErrProtectedMigrationBackup =
    Error::New("protected migration backup verification is incomplete");
inline const Error kErrProtectedMigrationProjection =
    Error::New("protected migration search projection removal is incomplete");
inline const Error kErrProtectedMigrationPhysical =
    Error::New("protected migration physical verification is incomplete");
inline const Error kErrProtectedMigrationJournalUnavailable =
    Error::New("protected migration journal is unavailable");
inline const Error kErrProtectedMigrationJournalInvalid =
    Error::New("protected migration journal completion is invalid");
inline const Error kErrProtectedMigrationVerificationCommit =
    Error::New("protected migration verification commit is incomplete");

struct ProtectedMigrationRequest {
  std::string operation_id;  // blank: a fresh "op-…" id
};

struct ProtectedMigrationResult {
  std::string operation_id;
  std::string journal_id;
  std::string status;
  int64_t migrated_values = 0;
  std::vector<std::string> protected_item_ids;  // in secret order
  uint64_t sequence = 0;
};
Json ToJson(const ProtectedMigrationResult& v);

// The run. Every failure before the cutover leaves *result empty and the vault and the
// store as they were (unless a rollback itself failed: its error is joined in). After
// the cutover a failing finishing step gives the status
// "committed_verification_incomplete" with the error, and a call with the same
// operation id resumes it.
Error MigrateProtectedCanonical(const Context& ctx, Service& service,
                                const ProtectedMigrationRequest& request,
                                const ProtectedAccessContext& access, ProtectedMigrationResult* result);

// The journal id of an operation id.
std::string protectedMigrationJournalID(std::string_view operation_id);

// The data side, in memory only.

template <class T>
struct migrationObserved {
  StoredObject stored;
  T value;
};

// One read of the whole store.
struct protectedMigrationInventory {
  uint64_t head_sequence = 0;
  std::string chain_hash;
  std::vector<StoredObject> objects;  // types ascending, each type as the store lists it
  std::vector<migrationObserved<Source>> sources;
  std::vector<migrationObserved<Snapshot>> snapshots;
  std::vector<migrationObserved<KnowledgeItem>> items;
  std::vector<migrationObserved<WikiPage>> pages;
  std::vector<migrationObserved<WikiRevision>> revisions;
  std::vector<migrationObserved<Claim>> claims;
  std::vector<migrationObserved<EvidenceSpan>> evidence;
};

struct protectedMigrationSecret {
  std::string value;
  std::string category;
  std::set<std::string> source_refs;
  std::set<std::string> projects;
};

// The byte strings whose presence counts as a leak of one secret: the value, its
// content hash, its stable-id digest, and the value as a JSON string holds it (with
// and without the HTML escapes) where that differs. Computed once per plan and wiped
// with it.
struct protectedMigrationMarkers {
  std::vector<std::vector<std::string>> of_secret;  // one list per secret
  ~protectedMigrationMarkers();
  protectedMigrationMarkers() = default;
  protectedMigrationMarkers(protectedMigrationMarkers&&) noexcept = default;
  protectedMigrationMarkers& operator=(protectedMigrationMarkers&&) noexcept;
  protectedMigrationMarkers(const protectedMigrationMarkers&) = delete;
  protectedMigrationMarkers& operator=(const protectedMigrationMarkers&) = delete;
  void clear();
};
// The markers of value, in the order above; empty ones left out.
std::vector<std::string> protectedMigrationValueMarkers(std::string_view value);
protectedMigrationMarkers protectedMigrationMarkersOf(const std::vector<std::string>& values);

// Clears itself (the values and markers wiped) when it goes.
struct protectedMigrationPlan {
  std::vector<protectedMigrationSecret> secrets;
  std::map<std::string, std::set<size_t>> source_secrets;
  std::map<std::string, std::string> id_remap;
  protectedMigrationMarkers markers;  // filled once the secrets are known
  ~protectedMigrationPlan();
  protectedMigrationPlan() = default;
  protectedMigrationPlan(protectedMigrationPlan&&) noexcept = default;
  protectedMigrationPlan& operator=(protectedMigrationPlan&& other) noexcept;
  protectedMigrationPlan(const protectedMigrationPlan&) = delete;
  protectedMigrationPlan& operator=(const protectedMigrationPlan&) = delete;
};
void clearProtectedMigrationPlan(protectedMigrationPlan& plan);

struct protectedMigrationCandidate {
  std::vector<Mutation> mutations;
  std::vector<ObjectPrecondition> preconditions;
  std::map<std::string, StoredObject> objects;  // by migrationObjectKey
  MigrationJournal journal;
};

std::string migrationObjectKey(std::string_view type, std::string_view id);

Result<protectedMigrationInventory> loadProtectedMigrationInventory(Service& service);
// Wipes the legacy bytes the inventory read: every stored value and the decoded texts.
void clearProtectedMigrationInventory(protectedMigrationInventory& inventory);
// classify: the screening classifier (capture's windows over the service's classifier).
Result<protectedMigrationPlan> buildProtectedMigrationPlan(const protectedMigrationInventory& inventory,
                                                           const SensitiveTextClassifier& classify);
Error collectProtectedMigrationText(protectedMigrationPlan& plan, std::string_view text,
                                    const std::vector<std::string>& source_ids,
                                    const std::vector<std::string>& project_ids,
                                    const SensitiveTextClassifier& classify);
Error populateProtectedMigrationIDRemap(protectedMigrationPlan& plan,
                                        const protectedMigrationInventory& inventory);
// One request per secret; the caller wipes their secrets.
std::vector<SaveProtectedRequest> protectedMigrationSaveRequests(const protectedMigrationPlan& plan);
void clearProtectedMigrationSaveRequests(std::vector<SaveProtectedRequest>& requests);

Result<protectedMigrationCandidate> buildProtectedMigrationCandidate(
    const protectedMigrationPlan& plan, const std::vector<std::string>& item_ids,
    std::string_view operation_id, std::string_view journal_id, bool verified,
    const protectedMigrationInventory& inventory, std::string_view phase,
    const SensitiveTextClassifier& classify, const Time& now);

struct protectedMigrationRedaction {
  std::string text;
  std::vector<capture::protectedCaptureReplacement> replacements;
  bool changed = false;
};
Result<protectedMigrationRedaction> redactProtectedMigrationText(std::string_view text,
                                                                 const protectedMigrationPlan& plan,
                                                                 const std::vector<std::string>& item_ids,
                                                                 const SensitiveTextClassifier& classify);

// value with every whole JSON string equal to a key of remap replaced; written back
// compact with object keys ascending when anything changed, else an unchanged copy.
struct protectedMigrationRewrite {
  std::string bytes;
  bool changed = false;
};
Result<protectedMigrationRewrite> rewriteProtectedMigrationIDs(
    std::string_view value, const std::map<std::string, std::string>& remap);

// The marker test against the plan's markers, and the same computing the markers
// afresh on every call (what the check costs without the plan's cache).
bool protectedMigrationContainsDerivedMarker(std::string_view bytes,
                                             const protectedMigrationMarkers& markers);
Error ensureProtectedMigrationBytesClean(std::string_view bytes, const protectedMigrationMarkers& markers);
bool protectedMigrationContainsDerivedMarkerFresh(std::string_view bytes, const protectedMigrationPlan& plan);

// Walks the tree below root (links skipped, never followed): every other entry must be
// a regular file of at most 256 MiB without a marker.
Error verifyProtectedMigrationPhysicalFiles(const std::string& root,
                                            const protectedMigrationMarkers& markers);

// Removes the store's quarantined leftovers of commits named operation_id that never
// happened: those of the cutover still name the ids it replaced.
Error removeProtectedMigrationQuarantine(const std::string& root, std::string_view operation_id);

// Removes every shadow directory under root whose lock no live run holds.
void removeStaleProtectedMigrationShadows(const std::string& root);

namespace detail {
// Called at each named step of a run ("before_cutover", "compact", "export",
// "projection", "physical", "journal_read", "journal_upsert", "complete_commit",
// "complete_commit_sequence"); an error it returns fails that step. Unset in normal
// use; tests set it (never while a run works).
std::function<Error(std::string_view step)>& protectedMigrationStepHook();
}  // namespace detail

}  // namespace kestrune::knowledge::vault
