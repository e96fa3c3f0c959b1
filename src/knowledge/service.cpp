/*
 * Answers reads of a knowledge store and leaves out what its guards hide. The listings decode the
 * stored objects of a type, drop the hidden ones with predicates built from the deletion barrier,
 * source permissions and PDF text quality, then sort newest first. The gets by id check the
 * barrier before they touch the object, and those for items, snapshots and evidence go on to the
 * sources behind it. NewService must run the hooks in its given order: unfinished deletions, then
 * the set refresh, then the search projection read. The barrier is worked out again from the
 * stored deletion jobs on each call, so no cache has to be kept in step.
 */
#include "knowledge/service.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/log.h"
#include "base/strings.h"
#include "fileutil/pinned.h"

namespace kestrune::knowledge {

namespace {

// Stable, newest first: objects arrive in ascending id order and keep it on ties.
template <class T, class Key>
void ServiceSortNewestFirst(std::vector<T>& v, Key key) {
  // The comparison is strict, so equal times compare as equivalent and the stable sort leaves them
  // in arrival order. Times 5, 9, 5 for a, b, c come out as b, a, c.
  std::stable_sort(v.begin(), v.end(), [&](const T& a, const T& b) { return key(a).After(key(b)); });
}

// The predicate says what stays, the reverse of erase_if. Survivors keep their relative order,
// which the tie rule of the sort that follows depends on.
template <class T, class Keep>
void ServiceKeepOnly(std::vector<T>& v, Keep keep) {
  std::erase_if(v, [&](const T& x) { return !keep(x); });
}

// Both operations are needed: a source that allows "read" but not "index" counts as unreadable.
bool ServiceSourceReadable(const Source& source) {
  return containsOperation(source.authorized_ops, "read") && containsOperation(source.authorized_ops, "index");
}

}  // namespace

void clearBytes(std::string& bytes) { fileutil::detail::ZeroBytes(bytes); }

void clearOwnedBytes(const ByteClearObserver& observer, std::string& bytes) {
  if (observer) observer(bytes);
  clearBytes(bytes);
}

// One hidden id is enough for true; an empty list gives false, so an object that names nothing is
// not hidden by this test.
bool anyDeleted(std::span<const std::string> ids, const std::unordered_set<std::string>& barrier) {
  return std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return barrier.contains(id); });
}

// A plain exact match, case included. The listing of items also uses it to look for a project id.
bool containsOperation(std::span<const std::string> ops, std::string_view op) {
  return std::find(ops.begin(), ops.end(), op) != ops.end();
}

// All the sources must pass: with a readable and b not stored, {a, b} is refused.
bool sourcesAuthorizedForSearch(std::span<const std::string> source_ids,
                                const std::map<std::string, Source, std::less<>>& sources) {
  // Without this line an object that names no source would pass the loop untested; it is refused
  // instead.
  if (source_ids.empty()) return false;
  for (const std::string& id : source_ids) {
    auto it = sources.find(id);
    if (it == sources.end() || !ServiceSourceReadable(it->second)) return false;
  }
  return true;
}

// An empty list passes here, unlike in sourcesAuthorizedForSearch. ListKnowledgeItems asks that
// one first, so items without sources are gone before this test.
bool sourcesTextQualityEligible(std::span<const std::string> source_ids,
                                const std::map<std::string, TextQualityAssessment>& unreliable) {
  return std::none_of(source_ids.begin(), source_ids.end(),
                      [&](const std::string& id) { return unreliable.contains(id); });
}

Result<CommitResult> commitValues(const Context& ctx, Store& store, std::string_view operation_id,
                                  std::string_view reason, std::span<const CommitValue> entries) {
  CommitRequest request;
  request.operation_id = std::string(operation_id);
  request.reason = std::string(reason);
  request.mutations.reserve(entries.size());
  for (const CommitValue& e : entries) {
    // TRY leaves the function at the first failing value, before the commit below is reached.
    request.mutations.push_back(TRY(NewUpsertPayload(e.type, e.id, e.payload)));
  }
  return store.commit(ctx, /*allow_immutable_rewrite=*/false, request);
}

Result<CommitResult> commitValues(const Context& ctx, Store& store, std::string_view operation_id,
                                  std::string_view reason, std::vector<CommitValue>&& entries) {
  CommitRequest request;
  request.operation_id = std::string(operation_id);
  request.reason = std::string(reason);
  request.mutations.reserve(entries.size());
  // The reference is not const on purpose of the move below: std::move on a const payload would
  // select a copy and each text would be held twice.
  for (CommitValue& e : entries) {
    request.mutations.push_back(TRY(NewUpsertPayload(e.type, e.id, std::move(e.payload))));
  }
  // Their payloads are the request's now.
  std::vector<CommitValue>().swap(entries);
  return store.commit(ctx, /*allow_immutable_rewrite=*/false, request);
}

Result<std::unique_ptr<Service>> NewService(std::unique_ptr<Store> store, ServiceHooks hooks) {
  if (!store) return Fail(Error::New("knowledge service requires a canonical store"));
  // The constructor is private and NewService is a friend, so make_unique could not call it.
  std::unique_ptr<Service> service(new Service(std::move(store), std::move(hooks)));
  if (service->hooks_.resume_pending_deletions) {
    // Not fatal: a deletion step that can never succeed again (its recorded manifest
    // was rewritten by a compaction) would otherwise keep the knowledge base shut for
    // good. The barrier of the unfinished job keeps its objects hidden meanwhile.
    if (Error err = service->hooks_.resume_pending_deletions(Context::Background(), *service)) {
      service->resume_error_ = Errorf("resume pending knowledge deletion: %w", err);
      log::Warn("knowledge deletion not resumed", {{"err", service->resume_error_}});
    }
  }
  // Runs after the deletions were resumed, so the sets are read from the store as that step left
  // it. If the listing fails, no refresh is scheduled and the service is still made.
  if (auto sets = service->ListKnowledgeSets(); sets && service->hooks_.schedule_continuous_set_refresh) {
    // One continuous set is enough; the hook is called once for the service, not once per set.
    if (std::any_of(sets->begin(), sets->end(), [](const KnowledgeSet& s) { return s.continuous_sync; })) {
      service->hooks_.schedule_continuous_set_refresh(*service);
    }
  }
  // Last, so that the open's own reads do not share the machine with it. A refresh's
  // search that claimed the read first is the one the first search waits for.
  if (service->hooks_.begin_search_projection_read) service->hooks_.begin_search_projection_read(*service);
  return service;
}

// Cancel comes first, or Wait would last until the tasks end by themselves. Both run in the
// destructor body, while the store, hooks and mutexes that a task may use still exist.
Service::~Service() {
  tasks_.Cancel();
  (void)tasks_.Wait();
}

// The reference to the previous vault is dropped while the exclusive lock is held. If it was the
// last one, the vault is destroyed there, so its destructor must not call back into
// protectedVault().
void Service::AttachProtectedVault(std::shared_ptr<ProtectedVault> vault) {
  std::unique_lock lock(protected_vault_mu_);
  protected_vault_ = std::move(vault);
}

// Hands out a copy of the pointer, so a caller's vault stays alive even when another thread
// detaches it straight afterwards.
std::shared_ptr<ProtectedVault> Service::protectedVault() const {
  std::shared_lock lock(protected_vault_mu_);
  return protected_vault_;
}

// The mutex comes back unlocked and the caller locks it; set_eval_mu_ covers only the map lookup.
// Since the key is trimmed, " a " and "a" share one mutex.
std::mutex& Service::knowledgeSetEvaluationLock(std::string_view set_id) {
  std::lock_guard lock(set_eval_mu_);
  std::string key(strings::TrimSpace(set_id));
  auto it = set_eval_locks_.find(key);
  // The map owns each mutex through a pointer and these entries are not erased here, so the
  // returned reference stays valid after set_eval_mu_ is released.
  if (it == set_eval_locks_.end()) it = set_eval_locks_.emplace(key, std::make_unique<std::mutex>()).first;
  return *it->second;
}

// Takes the union over the unfinished jobs. With a verified job naming a and an unfinished one
// naming b and c, the result is {b, c}. An id named by two jobs stays blocked until both are
// verified.
Result<std::unordered_set<std::string>> Service::blockedObjectIDs() {
  std::vector<DeletionJob> jobs = TRY(listDecoded<DeletionJob>(*store_, "deletion_job"));
  std::unordered_set<std::string> out;
  for (const DeletionJob& job : jobs) {
    if (job.phase == "verified" || !job.object_ids) continue;
    out.insert(job.object_ids->begin(), job.object_ids->end());
  }
  return out;
}

// Checks the id only against the barrier and does not test that the object exists; the store read
// that follows in the gets has to report that.
Error Service::ensureObjectReadable(std::string_view id) {
  std::string_view trimmed = strings::TrimSpace(id);
  if (trimmed.empty()) return kErrObjectNotFound;
  auto barrier = blockedObjectIDs();
  // When the jobs cannot be read the object is refused with that error, since nobody can tell
  // whether it is hidden.
  if (!barrier) return barrier.error();
  if (barrier->contains(std::string(trimmed))) {
    // The id travels as a typed detail, so a caller can recognise this refusal without parsing the
    // message.
    return Error::WithDetail(Sprintf("knowledge object %s is behind an active deletion barrier", trimmed),
                             BehindDeletionBarrier{std::string(trimmed)});
  }
  return {};
}

// Loads all sources and snapshots even for one id, because the assessment is made from both lists
// together. The error names the first bad id in the order of source_ids, with its assessment code.
Error Service::ensureSourcesTextQuality(std::span<const std::string> source_ids) {
  auto sources = listDecoded<Source>(*store_, "source");
  if (!sources) return sources.error();
  auto snapshots = listDecoded<Snapshot>(*store_, "snapshot");
  if (!snapshots) return snapshots.error();
  auto unreliable = unreliablePDFSourceIDs(*sources, *snapshots);
  for (const std::string& id : source_ids) {
    if (auto it = unreliable.find(id); it != unreliable.end()) {
      return Errorf("source %s has unreliable extracted PDF text (%s)", id, it->second.code);
    }
  }
  return {};
}

Result<std::vector<KnowledgeItem>> Service::ListKnowledgeItems(const ListOptions& options) {
  std::vector<KnowledgeItem> items = TRY(listDecoded<KnowledgeItem>(*store_, "knowledge_item"));
  // Read after the items, so a deletion job stored between the two reads still hides its objects
  // here as long as it is unfinished.
  std::unordered_set<std::string> barrier = TRY(blockedObjectIDs());
  std::vector<Source> sources = TRY(listDecoded<Source>(*store_, "source"));
  std::vector<Snapshot> snapshots = TRY(listDecoded<Snapshot>(*store_, "snapshot"));
  auto by_id = indexByID<Source>(sources);
  auto unreliable = unreliablePDFSourceIDs(sources, snapshots);
  ServiceKeepOnly(items, [&](const KnowledgeItem& item) {
    // An item is hidden along with a source or evidence it rests on, even when the deletion does
    // not name the item itself.
    if (barrier.contains(item.id) || anyDeleted(item.source_ids, barrier) || anyDeleted(item.evidence_ids, barrier)) {
      return false;
    }
    if (!sourcesAuthorizedForSearch(item.source_ids, by_id)) return false;
    if (!sourcesTextQualityEligible(item.source_ids, unreliable)) return false;
    // Drafts are dropped whatever the options say; archived and trashed items each have an option
    // that lets them in.
    if (item.lifecycle_state == "draft") return false;
    if (item.lifecycle_state == "archived" && !options.include_archived) return false;
    if (item.lifecycle_state == "trashed" && !options.include_trashed) return false;
    // An empty project id matches everything, including items that belong to no project.
    return options.project_id.empty() || containsOperation(item.project_ids, options.project_id);
  });
  ServiceSortNewestFirst(items, [](const KnowledgeItem& v) { return v.updated_at; });
  return items;
}

// The barrier is the one filter here, so sources that do not allow "read" and "index" are listed
// too.
Result<std::vector<Source>> Service::ListSources() {
  std::vector<Source> sources = TRY(listDecoded<Source>(*store_, "source"));
  std::unordered_set<std::string> barrier = TRY(blockedObjectIDs());
  ServiceKeepOnly(sources, [&](const Source& s) { return !barrier.contains(s.id); });
  ServiceSortNewestFirst(sources, [](const Source& v) { return v.updated_at; });
  return sources;
}

Result<std::vector<KnowledgeSet>> Service::ListKnowledgeSets() {
  std::vector<KnowledgeSet> sets = TRY(listDecoded<KnowledgeSet>(*store_, "knowledge_set"));
  ServiceSortNewestFirst(sets, [](const KnowledgeSet& v) { return v.updated_at; });
  return sets;
}

Result<std::vector<Candidate>> Service::ListCandidates() {
  std::vector<Candidate> candidates = TRY(listDecoded<Candidate>(*store_, "candidate"));
  std::unordered_set<std::string> barrier = TRY(blockedObjectIDs());
  ServiceKeepOnly(candidates, [&](const Candidate& c) {
    // The evidence list is optional; when it is absent, only the candidate's own id can hide it.
    if (barrier.contains(c.id) || (c.evidence_ids && anyDeleted(*c.evidence_ids, barrier))) return false;
    return !c.resolved_at.has_value();
  });
  ServiceSortNewestFirst(candidates, [](const Candidate& v) { return v.created_at; });
  return candidates;
}

// A conflict naming a hidden claim or evidence is left out with it: the page
// projections that read this listing then judge a claim as they will once the
// deletion is done.
Result<std::vector<ClaimConflict>> Service::ListClaimConflicts(bool include_resolved) {
  std::vector<ClaimConflict> conflicts = TRY(listDecoded<ClaimConflict>(*store_, "claim_conflict"));
  std::unordered_set<std::string> barrier = TRY(blockedObjectIDs());
  ServiceKeepOnly(conflicts, [&](const ClaimConflict& c) {
    if (barrier.contains(c.id) || (c.claim_ids && anyDeleted(*c.claim_ids, barrier)) ||
        (c.evidence_ids && anyDeleted(*c.evidence_ids, barrier))) {
      return false;
    }
    // Without include_resolved, a conflict in any state other than "resolved" counts as open.
    return include_resolved || c.state != "resolved";
  });
  ServiceSortNewestFirst(conflicts, [](const ClaimConflict& v) { return v.updated_at; });
  return conflicts;
}

Result<std::vector<Claim>> Service::ListClaims() {
  std::vector<Claim> claims = TRY(listDecoded<Claim>(*store_, "claim"));
  std::unordered_set<std::string> barrier = TRY(blockedObjectIDs());
  std::vector<Source> sources = TRY(listDecoded<Source>(*store_, "source"));
  auto by_id = indexByID<Source>(sources);
  ServiceKeepOnly(claims, [&](const Claim& c) {
    if (barrier.contains(c.id) || anyDeleted(c.source_ids, barrier) || anyDeleted(c.evidence_ids, barrier)) {
      return false;
    }
    // A claim that names no source is dropped here, as an empty list is never authorised.
    return sourcesAuthorizedForSearch(c.source_ids, by_id);
  });
  ServiceSortNewestFirst(claims, [](const Claim& v) { return v.updated_at; });
  return claims;
}

Result<std::vector<ContextReceipt>> Service::ListContextReceipts(int64_t limit) {
  std::vector<ContextReceipt> receipts = TRY(listDecoded<ContextReceipt>(*store_, "context_receipt"));
  std::unordered_set<std::string> barrier = TRY(blockedObjectIDs());
  ServiceKeepOnly(receipts, [&](const ContextReceipt& r) { return !barrier.contains(r.id); });
  ServiceSortNewestFirst(receipts, [](const ContextReceipt& v) { return v.created_at; });
  // Cuts after the sort, so the newest stay: of 5 receipts, limit 3 keeps 3 and limit 0 keeps 5.
  // Testing limit > 0 first means a negative value is never cast to an unsigned size.
  if (limit > 0 && static_cast<size_t>(limit) < receipts.size()) receipts.resize(static_cast<size_t>(limit));
  return receipts;
}

// The barrier is checked before the item is loaded, then the permissions of its sources, then
// their text. Lifecycle is not looked at, so a draft can be fetched by id although
// ListKnowledgeItems leaves it out.
Result<KnowledgeItem> Service::GetKnowledgeItem(std::string_view id) {
  TRY(ensureObjectReadable(id));
  KnowledgeItem item;
  TRY(store_->Get("knowledge_item", id, &item));
  std::vector<Source> sources = TRY(listDecoded<Source>(*store_, "source"));
  if (!sourcesAuthorizedForSearch(item.source_ids, indexByID<Source>(sources))) {
    return Fail(Errorf("knowledge item %s is not authorized for reading", id));
  }
  TRY(ensureSourcesTextQuality(item.source_ids));
  return item;
}

Result<Source> Service::GetSource(std::string_view id) {
  TRY(ensureObjectReadable(id));
  Source source;
  TRY(store_->Get("source", id, &source));
  return source;
}

// The source behind a snapshot or evidence must allow reading and indexing, and its
// text must be reliable; refused names what was asked for ("snapshot %s ...").
Error Service::ensureSourceBehindReadable(std::string_view source_id, std::string_view refused) {
  Source source;
  TRY(store_->Get("source", source_id, &source));
  if (!ServiceSourceReadable(source)) return Error::New(std::string(refused));
  // The quality check takes a span of strings, so the single id is put in a one-element array that
  // outlives the call.
  const std::string ids[] = {std::string(source_id)};
  return ensureSourcesTextQuality(ids);
}

Result<Snapshot> Service::GetSnapshot(std::string_view id) {
  TRY(ensureObjectReadable(id));
  Snapshot snapshot;
  TRY(store_->Get("snapshot", id, &snapshot));
  TRY(ensureSourceBehindReadable(snapshot.source_id, Sprintf("snapshot %s is not authorized for reading", id)));
  return snapshot;
}

// Evidence does not lead to its source directly: the path is evidence, then its snapshot, then the
// snapshot's source_id, whose permissions decide.
Result<EvidenceSpan> Service::GetEvidence(std::string_view id) {
  TRY(ensureObjectReadable(id));
  EvidenceSpan evidence;
  TRY(store_->Get("evidence_span", id, &evidence));
  Snapshot snapshot;
  TRY(store_->Get("snapshot", evidence.snapshot_id, &snapshot));
  TRY(ensureSourceBehindReadable(snapshot.source_id, Sprintf("evidence %s is not authorized for reading", id)));
  return evidence;
}

Json ToJson(const LibraryStats& v) {
  Json j = Json::object();
  j["knowledgeItems"] = v.knowledge_items;
  j["wikiPages"] = v.wiki_pages;
  j["usableKnowledge"] = v.usable_knowledge;
  j["claims"] = v.claims;
  j["entities"] = v.entities;
  j["sources"] = v.sources;
  j["knowledgeSets"] = v.knowledge_sets;
  j["candidates"] = v.candidates;
  j["conflicts"] = v.conflicts;
  j["pendingDeletes"] = v.pending_deletes;
  j["healthScore"] = v.health_score;
  j["lintChecked"] = v.lint_checked;
  j["lintErrors"] = v.lint_errors;
  j["lintWarnings"] = v.lint_warnings;
  j["schemaVersion"] = v.schema_version;
  // The one field that may be missing. The numbers are written even when zero, so lintChecked is
  // what separates a health score of 0 from no report at all.
  if (v.last_lint_at) j["lastLintAt"] = *v.last_lint_at;
  return j;
}

// The store's status and the counts keep writers of their own, which the page reads
// as open records.
constexpr auto kLibraryOverviewFields = json::Fields(
    json::Field{"status", &LibraryOverview::status, json::Omit::kNever,
                +[](const StoreStatus& s) { return ToJson(s); }},
    json::Field{"stats", &LibraryOverview::stats, json::Omit::kNever, +[](const LibraryStats& s) { return ToJson(s); }});
KESTRUNE_WIRE_RECORD(LibraryOverview, kLibraryOverviewFields, "KnowledgeOverview");

Json ToJson(const LibraryOverview& v) { return json::Encoded(v, kLibraryOverviewFields); }

namespace {
bool ServiceConflicted(std::string_view state) { return state == "suspected" || state == "confirmed_conflict"; }
}  // namespace

Result<LibraryOverview> Service::Overview() {
  // Checked before any store read, because calling an empty std::function throws.
  if (!hooks_.list_wiki_pages || !hooks_.latest_wiki_lint_report || !hooks_.project_usable_wiki) {
    return Fail(Error::New("knowledge wiki listing is unavailable"));
  }
  const ListOptions everything{.project_id = "", .include_archived = true, .include_trashed = true};
  std::vector<KnowledgeItem> items = TRY(ListKnowledgeItems(everything));
  std::vector<Source> sources = TRY(listDecoded<Source>(*store_, "source"));
  std::vector<WikiPage> pages = TRY(hooks_.list_wiki_pages(*this, everything));
  // Read directly from the store, since the usable-wiki hook takes every claim by id. The claim
  // count therefore includes claims that ListClaims would leave out.
  std::vector<Claim> claims = TRY(listDecoded<Claim>(*store_, "claim"));
  std::vector<ClaimConflict> open_conflicts = TRY(ListClaimConflicts(false));
  std::vector<Entity> entities = TRY(listDecoded<Entity>(*store_, "entity"));
  std::vector<KnowledgeSet> sets = TRY(listDecoded<KnowledgeSet>(*store_, "knowledge_set"));
  std::vector<Candidate> candidates = TRY(listDecoded<Candidate>(*store_, "candidate"));
  std::vector<DeletionJob> jobs = TRY(listDecoded<DeletionJob>(*store_, "deletion_job"));

  LibraryStats stats;
  stats.knowledge_items = static_cast<int64_t>(items.size());
  stats.wiki_pages = static_cast<int64_t>(pages.size());
  stats.claims = static_cast<int64_t>(claims.size());
  stats.entities = static_cast<int64_t>(entities.size());
  stats.sources = static_cast<int64_t>(sources.size());
  stats.knowledge_sets = static_cast<int64_t>(sets.size());
  // The conflict figure counts items and pages in a conflicted state, not stored conflict records:
  // 2 suspected items and 1 confirmed page give 3.
  for (const KnowledgeItem& item : items) stats.conflicts += ServiceConflicted(item.conflict_state) ? 1 : 0;
  for (const WikiPage& page : pages) stats.conflicts += ServiceConflicted(page.conflict_state) ? 1 : 0;

  std::string active_schema_id;
  // A failure here does not fail the summary: the version stays 0 and the empty id makes the loop
  // below skip all pages, leaving usable_knowledge at 0.
  if (auto schema = ActiveKnowledgeSchema()) {
    stats.schema_version = schema->version;
    active_schema_id = schema->id;
  }
  auto claims_by_id = indexByID<Claim>(claims);
  for (const WikiPage& page : pages) {
    if (active_schema_id.empty() || page.schema_id != active_schema_id) continue;
    if (page.lifecycle_state != "active" || page.validity_state != "current") continue;
    // Counts pages, not claims: a page with three usable claims adds 1, and a page with none adds
    // nothing.
    if (!hooks_.project_usable_wiki(claims_by_id, open_conflicts, page).empty()) ++stats.usable_knowledge;
  }
  // Any error, a missing report included, leaves the lint fields at their defaults with
  // lint_checked false.
  if (auto report = hooks_.latest_wiki_lint_report(*this)) {
    stats.health_score = report->health_score;
    stats.lint_errors = report->errors;
    stats.lint_warnings = report->warnings;
    stats.lint_checked = true;
    stats.last_lint_at = report->created_at;
  }
  for (const Candidate& c : candidates) stats.candidates += c.resolved_at ? 0 : 1;
  // Uses the same phase test as blockedObjectIDs, but a job without object ids is counted here
  // too.
  for (const DeletionJob& job : jobs) stats.pending_deletes += job.phase != "verified" ? 1 : 0;
  return LibraryOverview{store_->Status(), stats};
}

}  // namespace kestrune::knowledge
