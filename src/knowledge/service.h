// The knowledge service: the one object through which the rest of the program reaches
// a knowledge store. Every read goes through its guards, so what they hide (objects
// behind an unfinished deletion, sources not authorised for reading and indexing,
// PDF sources whose extracted text is garbage) stays hidden on every path.
//
//   auto store = TRY(knowledge::OpenForStateDir(state_dir));
//   auto service = TRY(knowledge::NewService(std::move(store), hooks));
//   if (Error err = service->ResumeError()) show(err);  // the start did not stop for it
//   auto items = TRY(service->ListKnowledgeItems({.project_id = project}));
//
// The subsystems built on the service (capture, compilation, governance, search, the
// vault) live above this package; what the service needs of them it calls through
// ServiceHooks, filled by whoever assembles them. An absent hook is an operation that
// is not built yet. Lists and gets take no service lock: each store read is
// consistent by itself, and one call may see several store states.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "base/timeutil.h"
#include "knowledge/bundle.h"
#include "knowledge/migration.h"
#include "knowledge/protected.h"
#include "knowledge/records.h"
#include "knowledge/store.h"
#include "knowledge/text_quality.h"

namespace kestrune::knowledge {

// The detail of a refusal to read an object an unfinished deletion holds: its id.
struct BehindDeletionBarrier {
  std::string id;
};

class Service;

// Arguments of ListKnowledgeItems and of the wiki page listing.
struct ListOptions {
  std::string project_id;  // empty: every project
  bool include_archived = false;
  bool include_trashed = false;
};

// Overwrites every byte of bytes with zero in a way the compiler cannot drop.
void clearBytes(std::string& bytes);
// Shows bytes to observer (when set), then clears them.
void clearOwnedBytes(const ByteClearObserver& observer, std::string& bytes);

// The capture fields the literal compile of migrated knowledge reads; capture maps
// them onto its own request.
struct CoreCaptureRequest {
  std::string source_type;
  std::string title;
  std::string location;
  std::string workspace_root;
  std::string session_path;
  std::string content;
  std::string selection;
  std::string project_id;
  std::vector<std::string> tags;
  std::string mime;
  bool compile_literal = false;
};

// Everything the literal compile of one captured text is given.
struct LiteralCompileInput {
  CoreCaptureRequest request;
  Source source;
  Snapshot snapshot;
  EvidenceSpan evidence;
  std::string selected_text;
  int64_t selection_offset = 0;
  Time now;
};

// What the literal compile makes of a captured text.
struct CompiledCapture {
  WikiPage wiki_page;
  WikiRevision wiki_revision;
  DerivationRun derivation_run;
  std::vector<EvidenceSpan> evidence_spans;
  std::vector<Claim> claims;
  std::vector<Entity> entities;
  std::vector<Relation> relations;
  std::vector<Claim> retired_claims;
  std::vector<ClaimConflict> claim_conflicts;
  // Upserts of stored claims that the compile marked as in conflict; written with
  // the rest, or the stored side of a new conflict would stay unmarked.
  std::vector<Mutation> conflict_updates;
  int64_t conflict_count = 0;
};

// One page of the search that evaluating a knowledge set runs, in the terms the set's
// evaluation needs; the search package answers it with its ranked search.
struct SetSearchRequest {
  std::string query;
  std::string scope;
  std::string project_id;
  std::vector<std::string> source_ids;
  std::vector<std::string> exclude_terms;
  int64_t limit = 0;
  std::string cursor;
};
struct SetSearchHit {
  std::string object_id;
  std::vector<std::string> claim_ids;
  std::vector<std::string> evidence_ids;
  std::vector<std::string> item_evidence_ids;  // the evidence of the hit's knowledge item
};
struct SetSearchPage {
  std::vector<SetSearchHit> hits;
  uint64_t watermark_sequence = 0;
  int64_t matched_count = 0;
  std::string next_cursor;
};

// The operations of the subsystems above the service that it calls.
struct ServiceHooks {
  // Removes the persisted search projection, which a deletion must not leave behind.
  std::function<Error(Service&)> purge_search_projection;
  // Resumes every unfinished deletion job; called once while the service is made.
  std::function<Error(const Context&, Service&)> resume_pending_deletions;
  // Begins reading the search projection file, when there is one, on a task of the
  // service's, so that the first search waits only for what is left of it; called once,
  // last, while the service is made. Returns at once.
  std::function<void(Service&)> begin_search_projection_read;
  // Starts (or asks again for) the refresh of continuous knowledge sets; returns at once.
  std::function<void(Service&)> schedule_continuous_set_refresh;
  // The wiki pages the guards let through, filtered as the options say.
  std::function<Result<std::vector<WikiPage>>(Service&, const ListOptions&)> list_wiki_pages;
  // The search watermark: the highest store sequence among the objects a search reads.
  std::function<Result<uint64_t>(Service&)> search_projection_watermark;
  // One page of a knowledge set's search.
  std::function<Result<SetSearchPage>(Service&, const SetSearchRequest&)> search;
  // The newest stored lint report; kErrObjectNotFound when none is stored.
  std::function<Result<WikiLintReport>(Service&)> latest_wiki_lint_report;
  // The ids of page's claims that are usable (live, current, undisputed claims of the
  // page), given every claim by id and the unresolved conflicts.
  std::function<std::vector<std::string>(const std::map<std::string, Claim, std::less<>>&,
                                         std::span<const ClaimConflict>, const WikiPage&)>
      project_usable_wiki;
  // The high-confidence secrets in text (any span, or an error, means protected
  // material); wipes its own copy of text, showing it to the observer first.
  std::function<Result<std::vector<SensitiveSpan>>(std::string_view text, const ByteClearObserver& observer)>
      protected_spans;
  // The vault's classifier of secrets in text (filled by the vault package). Without
  // it nothing is screened, so capture refuses every text.
  SensitiveTextClassifier classify_sensitive_text;
  // The literal compile of a captured text; reads the store, writes nothing.
  std::function<Result<CompiledCapture>(Service&, const LiteralCompileInput&)> compile_capture;
  // The upserts that store a compiled capture, leaving out the evidence span
  // omit_evidence_id (which exists already).
  std::function<Result<std::vector<Mutation>>(std::string_view omit_evidence_id, const CompiledCapture&)>
      compiled_projection_mutations;
  // Accepts or rejects a staged AI wiki synthesis (the search package's resolution),
  // answering with the candidate as that resolution left it.
  std::function<Result<std::optional<Candidate>>(const Context&, Service&, std::string_view candidate_id,
                                                 bool accept)>
      resolve_ai_wiki_synthesis;
};

// Each entry of commitValues: a value of the given type and id, already encoded.
struct CommitValue {
  std::string type;
  std::string id;
  std::string payload;
};
template <class T>
Result<CommitValue> MakeCommitValue(std::string_view type, std::string_view id, const T& value) {
  auto payload = EncodePayload(value);
  if (!payload) return Fail(Errorf("knowledge mutation encode %s/%s: %w", type, id, payload.error()));
  return CommitValue{std::string(type), std::string(id), std::move(*payload)};
}

// Every stored object of type decoded as T, in ascending id order; a listing or
// decoding failure is returned and no list.
template <class T>
Result<std::vector<T>> listDecoded(Store& store, std::string_view type) {
  std::vector<StoredObject> stored = TRY(store.List(type));
  std::vector<T> out(stored.size());
  for (size_t i = 0; i < stored.size(); ++i) {
    if (Error err = DecodePayload(stored[i].value, &out[i])) {
      return Fail(Errorf("knowledge decode %s/%s: %w", type, stored[i].id, err));
    }
  }
  return out;
}

// The library summary of the knowledge workbench.
struct LibraryStats {
  int64_t knowledge_items = 0;
  int64_t wiki_pages = 0;
  int64_t usable_knowledge = 0;
  int64_t claims = 0;
  int64_t entities = 0;
  int64_t sources = 0;
  int64_t knowledge_sets = 0;
  int64_t candidates = 0;
  int64_t conflicts = 0;
  int64_t pending_deletes = 0;
  int64_t health_score = 0;
  bool lint_checked = false;
  int64_t lint_errors = 0;
  int64_t lint_warnings = 0;
  int64_t schema_version = 0;
  std::optional<Time> last_lint_at;
};
// The result of Service::Overview (named apart from the method).
struct LibraryOverview {
  StoreStatus status;
  LibraryStats stats;
};
Json ToJson(const LibraryStats& v);
Json ToJson(const LibraryOverview& v);

class Service {
 public:
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  // Waits for the service's background tasks (a set refresh) after cancelling them.
  ~Service();

  Store& store() const { return *store_; }
  const ServiceHooks& hooks() const { return hooks_; }
  StoreStatus GetStoreStatus() const { return store_->Status(); }
  // Why resuming the unfinished deletions failed while the service was made (empty
  // when it did not). The jobs stay unfinished, their barriers keep hiding their
  // objects, and the next start tries again.
  const Error& ResumeError() const { return resume_error_; }

  // Replaces the attached vault (nullptr detaches).
  void AttachProtectedVault(std::shared_ptr<ProtectedVault> vault);
  std::shared_ptr<ProtectedVault> protectedVault() const;

  // Read guards.
  // The ids named by every deletion job whose phase is not "verified".
  Result<std::unordered_set<std::string>> blockedObjectIDs();
  // kErrObjectNotFound for a blank id; a refusal when the trimmed id is behind the barrier.
  Error ensureObjectReadable(std::string_view id);
  // The first of source_ids whose source has unreliable extracted PDF text, as an error.
  Error ensureSourcesTextQuality(std::span<const std::string> source_ids);

  // Lists, newest first by their time with ascending id on ties.
  Result<std::vector<KnowledgeItem>> ListKnowledgeItems(const ListOptions& options);
  Result<std::vector<Source>> ListSources();
  Result<std::vector<KnowledgeSet>> ListKnowledgeSets();
  Result<std::vector<Candidate>> ListCandidates();
  Result<std::vector<ClaimConflict>> ListClaimConflicts(bool include_resolved);
  Result<std::vector<Claim>> ListClaims();
  // limit <= 0: every receipt kept.
  Result<std::vector<ContextReceipt>> ListContextReceipts(int64_t limit);

  // Gets through the guards; on error nothing is returned.
  Result<KnowledgeItem> GetKnowledgeItem(std::string_view id);
  Result<Source> GetSource(std::string_view id);
  Result<Snapshot> GetSnapshot(std::string_view id);
  Result<EvidenceSpan> GetEvidence(std::string_view id);

  // The editorial schema (schema.cpp).
  // The stored active schema of the highest version (then the latest updatedAt, then
  // the lowest id), or the built-in one, unstored, when no stored schema is active.
  Result<KnowledgeSchema> ActiveKnowledgeSchema();
  // Installs the built-in schema with its installation event in one commit unless it
  // is stored; returns what was installed, or the active schema when nothing was.
  Result<KnowledgeSchema> EnsureKnowledgeSchema(const Context& ctx);
  // limit <= 0: every event.
  Result<std::vector<KnowledgeEvent>> ListKnowledgeEvents(int64_t limit);

  // The library summary. Without the wiki hooks it fails with "knowledge wiki
  // listing is unavailable".
  Result<LibraryOverview> Overview();

  // Backup bundles (bundle.cpp). Both refuse without the protected_spans hook.
  // A self-checking copy of every canonical object, taken from one store state.
  Result<KnowledgeBundle> ExportBundle();
  // Merges bundle into the store in one commit: adds what is missing, skips what is
  // present unchanged, and writes nothing at all when any object is refused or
  // disagrees with a local one. Sources keep their authorised operations: the
  // checksum is an unkeyed digest that proves the bundle is whole, not who wrote it,
  // so a restore must never present it as proof of origin.
  Result<KnowledgeBundleImportResult> ImportBundle(const Context& ctx, const KnowledgeBundle& bundle);

  // The move of the older saved memories into the knowledge base (migration.cpp).
  Result<std::vector<LegacyInventoryItem>> InventoryLegacyMemory(std::string_view project_dir,
                                                                 std::string_view global_dir);
  // An error carries the result gathered before it as its detail
  // (err.As<LegacyMigrationResult>()): the memories already migrated stay so.
  Result<LegacyMigrationResult> ShadowMigrateLegacy(const Context& ctx, std::string_view project_dir,
                                                    std::string_view global_dir, std::string_view project_id);
  // Refuses without the compile_capture and compiled_projection_mutations hooks.
  Result<std::vector<MigrationJournal>> CompleteLegacyMigration(const Context& ctx,
                                                                std::span<const std::string> journal_ids);

  // Managed source assets (source_assets.cpp): imported files kept beside the store
  // in "assets-v1" as private, digest-checked copies.
  using AssetReader = std::function<Result<size_t>(char* buf, size_t n)>;  // 0 at the end
  // Copies reader into a new asset. When only the final directory flush fails, the
  // record comes back with the error "sync managed source asset directory: %w"
  // (as the error's detail, err.As<ManagedSourceAsset>()): the asset then exists and
  // the caller must use it or discard it. Any other failure leaves no asset.
  Result<ManagedSourceAsset> StoreSourceAsset(const AssetReader& reader, std::string_view media_type,
                                              int64_t max_bytes);
  // The asset's bytes, read without following links and checked against its record.
  Result<std::string> OpenSourceAsset(const ManagedSourceAsset& asset);
  // Removes an asset that no stored source names (current or superseded).
  Error DiscardUnreferencedSourceAsset(const ManagedSourceAsset& asset);
  // The current and superseded assets of the sources among object_ids.
  Result<std::vector<std::string>> managedAssetIDsForDeletion(std::span<const std::string> object_ids);
  // Removes the listed assets that no stored source uses as its current asset.
  Error purgeManagedSourceAssets(std::span<const std::string> asset_ids);
  std::string sourceAssetsRoot() const;

  // Within the knowledge base.
  // One evaluation mutex per trimmed knowledge-set id, kept for the service's life.
  std::mutex& knowledgeSetEvaluationLock(std::string_view set_id);
  // Serialises other subsystems' read-decide-commit operations; nothing here takes it.
  std::mutex& mu() { return mu_; }
  // mu() held for one whole operation, released when the guard goes. Taking it again
  // on the thread that holds it fails at once with "knowledge service lock is already
  // held by this thread": a callback run under the lock that calls back into such an
  // operation would otherwise wait for itself forever.
  class OperationLock {
   public:
    OperationLock(OperationLock&& other) noexcept : service_(std::exchange(other.service_, nullptr)) {}
    OperationLock& operator=(OperationLock&&) = delete;
    ~OperationLock();

   private:
    friend class Service;
    explicit OperationLock(Service* service) : service_(service) {}
    Service* service_;
  };
  Result<OperationLock> lockOperation();
  // The clock of every time the service's operations stamp and of every id made from
  // one; the system clock unless a caller (a test) hands in its own, which must
  // outlive the service.
  const Clock& clock() const { return *clock_.load(); }
  void setClock(const Clock& clock) { clock_.store(&clock); }
  std::shared_mutex& sourceAssetsMu() { return source_assets_mu_; }
  std::mutex& protectedMigrationMu() { return protected_migration_mu_; }
  // The single-flight flags of the continuous set refresh, under their mutex.
  struct SetRefreshState {
    std::mutex mu;
    bool refreshing = false;
    bool again = false;
  };
  SetRefreshState& setRefresh() { return set_refresh_; }
  // Owns the service's background tasks; cancelled and joined before it goes.
  TaskGroup& tasks() { return tasks_; }
  // The grants of the policy's last listing, decoded, in id order with the object hash
  // of their verified stored bytes, so that a check decodes only the grants whose
  // bytes it has not met before.
  struct PolicyGrantMemo {
    struct Entry {
      std::string id;
      std::string object_hash;
      std::shared_ptr<const PolicyGrant> grant;
    };
    std::mutex mu;
    std::vector<Entry> grants;
  };
  PolicyGrantMemo& policyGrantMemo() { return policy_grant_memo_; }
  // Called just before a capture commits; unset in normal use.
  std::function<void()> captureBeforeCommitHook;
  // Called just before an AI wiki synthesis is applied, staged or resolved in the
  // store; unset in normal use (tests hold racing submissions there).
  std::function<void()> aiSynthesisBeforeCommitHook;
  // Called between a set evaluation's last read of its set and the commit of its
  // outcome; unset in normal use (tests commit there as another writer).
  std::function<void()> setEvaluationBeforeCommitHook;
  // Called between a user's verdict (lifecycle, conflict, candidate, claim conflict)
  // reading what it decides on and its commit; unset in normal use (tests commit
  // there as another writer).
  std::function<void()> verdictBeforeCommitHook;
  // Sees the snapshot payload a shadow migration read back before it is checked;
  // unset in normal use (tests corrupt it there).
  std::function<void(std::string& payload)> legacyShadowReadBackHook;
  ByteClearObserver byteClearObserver;

 private:
  friend Result<std::unique_ptr<Service>> NewService(std::unique_ptr<Store> store, ServiceHooks hooks);
  Service(std::unique_ptr<Store> store, ServiceHooks hooks) : store_(std::move(store)), hooks_(std::move(hooks)) {}
  Error ensureSourceBehindReadable(std::string_view source_id, std::string_view refused);

  std::unique_ptr<Store> store_;
  ServiceHooks hooks_;
  Error resume_error_;
  std::mutex mu_;
  std::atomic<std::thread::id> mu_holder_{};
  std::atomic<const Clock*> clock_{&SystemClock()};
  std::shared_mutex source_assets_mu_;
  std::mutex protected_migration_mu_;
  mutable std::shared_mutex protected_vault_mu_;
  std::shared_ptr<ProtectedVault> protected_vault_;
  SetRefreshState set_refresh_;
  std::mutex set_eval_mu_;
  std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> set_eval_locks_;
  PolicyGrantMemo policy_grant_memo_;
  TaskGroup tasks_;
};

// Makes the service over store: resumes unfinished deletions (a failure is logged and
// kept as ResumeError(), not fatal) and schedules the continuous set refresh when a
// stored set asks for it. Fails only for an absent store ("knowledge service
// requires a canonical store").
Result<std::unique_ptr<Service>> NewService(std::unique_ptr<Store> store, ServiceHooks hooks = {});

// Guard helpers shared with the subsystems above.
bool anyDeleted(std::span<const std::string> ids, const std::unordered_set<std::string>& barrier);
bool containsOperation(std::span<const std::string> ops, std::string_view op);
bool sourcesAuthorizedForSearch(std::span<const std::string> source_ids,
                                const std::map<std::string, Source, std::less<>>& sources);
bool sourcesTextQualityEligible(std::span<const std::string> source_ids,
                                const std::map<std::string, TextQualityAssessment>& unreliable);
template <class T>
std::map<std::string, T, std::less<>> indexByID(std::span<const T> records) {
  std::map<std::string, T, std::less<>> out;
  for (const T& r : records) out.emplace(r.id, r);
  return out;
}

// One commit of the values, as upserts in entry order; the first value that cannot
// become a mutation is returned and nothing is committed.
Result<CommitResult> commitValues(const Context& ctx, Store& store, std::string_view operation_id,
                                  std::string_view reason, std::span<const CommitValue> entries);
// The same, taking the payloads over instead of copying them (the values are spent,
// whatever the result): an import that made its values for this commit holds each of
// its texts once.
Result<CommitResult> commitValues(const Context& ctx, Store& store, std::string_view operation_id,
                                  std::string_view reason, std::vector<CommitValue>&& entries);

}  // namespace kestrune::knowledge
