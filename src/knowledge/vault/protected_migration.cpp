// The migration run: argument checks, the rehearsal in a throwaway store and vault,
// the batch save, the guarded cutover commit with its compensation, and the finishing
// (compaction, backup check, file check, journal completion) that a later call with
// the same operation id resumes.
#include "knowledge/vault/protected_migration.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "base/random.h"
#include "fileutil/os_error.h"
#include "fileutil/root.h"
#include "fileutil/root_strict.h"
#include "fileutil/sibling.h"
#include "knowledge/bundle.h"
#include "knowledge/capture/protected_spans.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"
#include "knowledge/search/focus_graph.h"
#include "knowledge/search/projection.h"
#include "knowledge/search/search.h"
#include "knowledge/vault/protected_vault.h"

namespace kestrune::knowledge::vault {

namespace detail {
// The function-local static is built on first use, and the returned reference is how a hook is
// both set and read. No lock guards it.
std::function<Error(std::string_view step)>& protectedMigrationStepHook() {
  static std::function<Error(std::string_view)> hook;
  return hook;
}
}  // namespace detail

namespace {

// An Error tests true when it holds a failure, so an unset hook gives the empty Error and the
// caller's "if (!err)" chain carries on into the real work.
Error step(std::string_view name) {
  const auto& hook = detail::protectedMigrationStepHook();
  return hook ? hook(name) : Error{};
}

// The decoded journal with the stored object it came from; finishing needs stored.object_hash to
// guard the commit that completes the journal.
struct foundJournal {
  MigrationJournal journal;
  StoredObject stored;
};

// Returns nullopt alike for a failed read and for a journal that does not belong to this
// migration, so callers can't tell the two apart.
std::optional<foundJournal> protectedMigrationJournal(Service& service, std::string_view journal_id) {
  foundJournal f;
  auto got = service.store().Get("migration_journal", journal_id, &f.journal);
  if (!got) return std::nullopt;
  f.stored = std::move(*got);
  // The id alone is not enough: the legacy ref marks a journal as this kind of migration, and the
  // operation id is needed later to find the cutover's quarantined leftovers.
  if (f.journal.id != journal_id || f.journal.legacy_ref != kProtectedMigrationLegacyRef ||
      f.journal.operation_id.empty())
    return std::nullopt;
  return f;
}

// The rehearsal's directory under the store's root, locked for as long as it exists
// and removed with everything in it when it goes.
class shadowDir {
 public:
  // Another process's sweep can take a directory in the moment between its making
  // and its locking; the run then makes another.
  static Result<std::unique_ptr<shadowDir>> Make(const std::string& store_root) {
    // Keeps the newest lock failure for the return after four lost attempts. A failing mkdir is
    // not retried and returns at once.
    Error last;
    for (int attempt = 0; attempt < 4; ++attempt) {
      const std::string name = std::string(kProtectedMigrationShadowPrefix) + RandomHex(16);
      auto dir = std::unique_ptr<shadowDir>(new shadowDir(store_root, name));
      if (::mkdir(dir->path().c_str(), 0700) != 0)
        return Fail(Errorf("protected migration shadow: %w", fileutil::SystemErrnoError(errno)));
      // Set only once mkdir has succeeded, so the destructor can't remove a directory of the same
      // name that this object did not make.
      dir->made_ = true;
      auto lock = fileutil::TryLockFile(dir->path() + "/shadow.lock");
      if (lock && lock->valid()) {
        dir->lock_ = std::move(*lock);
        return dir;
      }
      // Two ways to lose the lock: no error but an invalid file means another holder, otherwise
      // the lock call's own error is kept.
      last = lock ? Error::New("protected migration shadow was taken by another run") : lock.error();
    }
    return Fail(last);
  }
  // The tree is removed while the lock is still held, so a sweep in another process can't claim it
  // halfway through. If the root can't be opened the directory stays behind, for the sweep at the
  // start of a later run.
  ~shadowDir() {
    if (!made_) return;
    if (auto root = fileutil::Root::Open(root_, fileutil::RootLinks::kRefuse)) (void)root->RemoveAll(name_);
    (void)lock_.Close();
  }
  std::string path() const { return root_ + "/" + name_; }

 private:
  shadowDir(std::string root, std::string name) : root_(std::move(root)), name_(std::move(name)) {}
  std::string root_, name_;
  bool made_ = false;
  fileutil::File lock_;
};

// Wipes the plaintext in the requests on every way out of a scope, early TRY returns included. It
// holds a reference, so it must be declared after the vector it guards.
class requestsWipe {
 public:
  explicit requestsWipe(std::vector<SaveProtectedRequest>& r) : r_(r) {}
  ~requestsWipe() { clearProtectedMigrationSaveRequests(r_); }
  requestsWipe(const requestsWipe&) = delete;
  requestsWipe& operator=(const requestsWipe&) = delete;

 private:
  std::vector<SaveProtectedRequest>& r_;
};

// Checks the JSON form of a value, because that is how it would leave the service; the markers
// include the JSON-escaped spelling of a secret for this reason. The encoded copy is wiped whether
// or not the check passed.
template <class T>
Error ensureEncodedClean(const T& value, const protectedMigrationMarkers& markers) {
  Json j;
  to_json(j, value);
  std::string bytes = TRY(Marshal(j));
  Error err = ensureProtectedMigrationBytesClean(bytes, markers);
  clearBytes(bytes);
  return err;
}

// What the rehearsal's service may do: read as the real one reads, never resume jobs
// or start refreshes of its own over the throwaway copy.
ServiceHooks shadowHooks(const ServiceHooks& real) {
  ServiceHooks hooks = real;
  hooks.resume_pending_deletions = nullptr;
  hooks.schedule_continuous_set_refresh = nullptr;
  return hooks;
}

// Reads the redacted copy through search, the focus graph and bundle export, then looks for
// markers in each output and in the projection file. One marker found fails the rehearsal before
// the real vault or store is changed.
Error shadowReads(Service& shadow, const protectedMigrationPlan& plan) {
  search::SearchRequest sr;
  sr.query = "受保护内容";
  sr.scope = "all_knowledge";
  sr.limit = 500;
  search::SearchResponse hits = TRY(search::Search(shadow, sr));
  search::GraphRequest gr;
  gr.query = "受保护内容";
  gr.scope = "all_knowledge";
  gr.mode = "relations";
  gr.detail = 3;
  gr.limit = 500;
  search::GraphResponse graph = TRY(search::FocusGraph(shadow, gr));
  KnowledgeBundle bundle = TRY(shadow.ExportBundle());
  TRY(ensureEncodedClean(hits, plan.markers));
  TRY(ensureEncodedClean(graph, plan.markers));
  std::string encoded = TRY(EncodeBundle(bundle));
  // The result is held until the encoded bundle is wiped; a TRY here would return past the wipe
  // when a marker is found.
  Error err = ensureProtectedMigrationBytesClean(encoded, plan.markers);
  clearBytes(encoded);
  TRY(err);
  // The file the shadow's searches leave, with any rewrite they handed off landed.
  search::awaitSearchProjectionWrites(shadow);
  const std::string projection = shadow.store().Root() + "/" + std::string(search::kSearchProjectionFile);
  struct stat st {};
  // lstat looks at the entry itself rather than at a link's target. A missing file is fine, since
  // there is then no projection to leak anything.
  if (::lstat(projection.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Errorf("protected migration shadow projection: %w", fileutil::SystemErrnoError(errno));
  }
  fileutil::Root root = TRY(fileutil::Root::Open(shadow.store().Root(), fileutil::RootLinks::kRefuse));
  std::string bytes = TRY(fileutil::ReadFileRootStrictReauthorizedBounded(
      &root, search::kSearchProjectionFile, kProtectedMigrationMaxFileBytes));
  err = ensureProtectedMigrationBytesClean(bytes, plan.markers);
  clearBytes(bytes);
  return err;
}

Error validateProtectedMigrationShadow(const Context& ctx, Service& service,
                                       const protectedMigrationPlan& plan, std::string_view operation_id,
                                       std::string_view journal_id, const ProtectedAccessContext& access,
                                       const protectedMigrationInventory& inventory) {
  // Declared first so that it is destroyed last: the shadow service and its store are gone before
  // the directory under them is removed.
  std::unique_ptr<shadowDir> dir = TRY(shadowDir::Make(service.store().Root()));
  std::vector<std::string> item_ids;
  {
    // This key serves the rehearsal alone. The open result is kept in a variable so that the key
    // is wiped before TRY can return on a failed open.
    std::string key = RandomBytes(32);
    auto opened = OpenProtectedVault(dir->path() + "/vault", key);
    clearBytes(key);
    std::unique_ptr<ProtectedVault> vault = TRY(std::move(opened));
    std::vector<SaveProtectedRequest> requests = protectedMigrationSaveRequests(plan);
    requestsWipe wipe(requests);
    protectedCaptureBatch batch;
    // Errors are collected from here on instead of returned, so that the copies and requests are
    // wiped and the vault is closed first. A save or compare error then takes precedence over a
    // close error.
    Error err = vault->saveProtectedCaptureBatch(ctx, requests, access, &batch);
    if (!err) {
      // The copies follow plan.secrets, the order the requests were made in, so the id and the
      // copy at the same index belong to the same secret.
      std::vector<std::string> copies;
      for (const protectedMigrationSecret& s : plan.secrets) copies.push_back(s.value);
      err = vault->compareProtectedCaptureBatch(ctx, batch.IDs(), copies, access);
      for (std::string& c : copies) clearBytes(c);
    }
    clearProtectedMigrationSaveRequests(requests);
    Error closed = vault->Close();
    TRY(err);
    TRY(closed);
    item_ids = batch.IDs();
  }
  // Built with the same phase and verified flag as the real cutover, but with the throwaway
  // vault's item ids. The real run therefore has to build its candidate again from its own batch.
  protectedMigrationCandidate candidate = TRY(
      buildProtectedMigrationCandidate(plan, item_ids, operation_id, journal_id, false, inventory, "cutover",
                                       service.hooks().classify_sensitive_text, utcNow(service.clock())));
  std::unique_ptr<Store> store = TRY(Store::Open(dir->path() + "/canonical"));
  CommitRequest commit;
  commit.operation_id = "op-protected-migration-shadow";
  commit.reason = "validate protected migration shadow";
  // The shadow store starts empty, so it is filled from the candidate's objects and not from its
  // mutations, and the commit carries neither preconditions nor an expected sequence.
  for (const auto& [key, o] : candidate.objects)
    commit.mutations.push_back(TRY(NewUpsertPayload(o.type, o.id, o.value)));
  TRY(store->Commit(ctx, commit));
  std::unique_ptr<Service> shadow = TRY(NewService(std::move(store), shadowHooks(service.hooks())));
  return shadowReads(*shadow, plan);
}

Result<protectedMigrationMarkers> markersFromVault(const Context& ctx, Service& service,
                                                   const MigrationJournal& journal,
                                                   const ProtectedAccessContext& access) {
  std::shared_ptr<knowledge::ProtectedVault> attached = service.protectedVault();
  // The service holds the vault by its base type, while reading the secrets back needs this
  // concrete one. No vault attached and a vault of another type both end up as null here.
  auto* vault = dynamic_cast<ProtectedVault*>(attached.get());
  if (vault == nullptr) return Fail(kErrProtectedVaultUnavailable);
  std::vector<std::string> secrets;
  TRY(vault->readProtectedMigrationSecrets(ctx, journal.target_ids, access, &secrets));
  protectedMigrationMarkers markers = protectedMigrationMarkersOf(secrets);
  // The markers hold what the file check needs, so the plaintext read from the vault goes as soon
  // as they are computed.
  for (std::string& s : secrets) clearBytes(s);
  return markers;
}

// Finishing after the cutover; markers null on a resume, which rebuilds them from the
// vault items the journal names, so a resumed run checks the files too.
Error finishProtectedMigrationWithPlan(const Context& ctx, Service& service,
                                       const protectedMigrationMarkers* plan_markers,
                                       const foundJournal& found, const ProtectedAccessContext& access,
                                       ProtectedMigrationResult* out) {
  // The result is filled in before any work, with the incomplete status, so a failure further down
  // already gives the caller the operation id to resume with.
  const MigrationJournal& journal = found.journal;
  out->operation_id = journal.operation_id;
  out->journal_id = journal.id;
  out->protected_item_ids = journal.target_ids;
  out->migrated_values = static_cast<int64_t>(journal.target_ids.size());
  out->sequence = service.store().Status().sequence;
  out->status = std::string(kProtectedMigrationIncomplete);
  // A repeated call after completion is answered from the journal without compacting or checking
  // again. Phase "complete" without verified does not pass here and ends in the recovery error
  // below.
  if (journal.phase == "complete" && journal.verified) {
    out->status = std::string(kProtectedMigrationComplete);
    return {};
  }
  if (journal.phase != "cutover") return kErrProtectedMigrationRecovery;

  // Derived from the journal id, so each resume compacts under the same operation id.
  const std::string compact_op = stableID("op", {"protected-migration-compact", journal.id});
  // Compaction has to come before the file check: until it has run, the store's history can still
  // hold the plaintext that check looks for.
  Error compacted = step("compact");
  if (!compacted)
    compacted = service.store().Compact(
        ctx, compact_op, "remove migrated plaintext and derived hashes from canonical history");
  if (compacted) return Join({kErrProtectedMigrationCompaction, compacted});
  Error exported = step("export");
  if (!exported) {
    // The bundle itself is dropped; what counts is that the store can still be exported after
    // compaction.
    auto bundle = service.ExportBundle();
    if (!bundle) exported = bundle.error();
  }
  if (exported) return Join({kErrProtectedMigrationBackup, exported});
  // The persistent projection still describes the store before the cutover (it can
  // name an id derived from a secret); the next search rebuilds it.
  Error purged = step("projection");
  if (!purged) purged = search::purgeManagedSearchProjection(service);
  if (purged) return Join({kErrProtectedMigrationProjection, purged});
  {
    protectedMigrationMarkers rebuilt;
    // Stays null when the rebuild fails, but err is then set and the steps that follow are
    // skipped, so the dereference in the file check is not reached. The rebuilt markers live until
    // the end of this block.
    const protectedMigrationMarkers* markers = plan_markers;
    Error err;
    if (markers == nullptr) {
      auto got = markersFromVault(ctx, service, journal, access);
      if (got) {
        rebuilt = std::move(*got);
        markers = &rebuilt;
      } else {
        err = got.error();
      }
    }
    // A cutover attempt of this operation that a killed process left staged was
    // quarantined by the next open; it never happened, and it names the old ids.
    if (!err) err = removeProtectedMigrationQuarantine(service.store().Root(), journal.operation_id);
    if (!err) err = step("physical");
    if (!err) err = verifyProtectedMigrationPhysicalFiles(service.store().Root(), *markers);
    if (err) return Join({kErrProtectedMigrationPhysical, err});
  }
  // Read afresh instead of using found, because the commit below needs the current object hash.
  // After a first run whose journal could not be read back, found carries an empty stored object.
  std::optional<foundJournal> again;
  if (!step("journal_read")) again = protectedMigrationJournal(service, journal.id);
  if (!again) return kErrProtectedMigrationJournalUnavailable;
  MigrationJournal done = again->journal;
  done.phase = "complete";
  done.verified = true;
  done.updated_at = utcNow(service.clock());
  Mutation m;
  if (Error err = step("journal_upsert")) return Join({kErrProtectedMigrationJournalInvalid, err});
  if (auto made = NewUpsert("migration_journal", done.id, done)) {
    m = std::move(*made);
  } else {
    return Join({kErrProtectedMigrationJournalInvalid, made.error()});
  }
  CommitRequest commit;
  commit.operation_id = stableID("op", {"protected-migration-complete", journal.id});
  commit.reason = "verify protected canonical migration";
  commit.mutations.push_back(std::move(m));
  // Ties the completion to the journal just read; if its hash has changed since then, the commit
  // must not overwrite it.
  commit.preconditions.push_back({"migration_journal", done.id, again->stored.object_hash, false});
  Error failed = step("complete_commit");
  if (!failed) {
    auto committed = service.store().Commit(ctx, commit);
    if (committed) {
      out->status = std::string(kProtectedMigrationComplete);
      out->sequence = committed->sequence;
      return {};
    }
    failed = committed.error();
  }
  // A commit can fail and still carry a result. A nonzero sequence means it may have landed, so
  // the store is refreshed and the journal decides: complete and verified counts as success. A
  // missing result or sequence 0 is a plain failure.
  const CommitResult* partial = failed.As<CommitResult>();
  if (partial != nullptr && partial->sequence != 0) {
    (void)service.store().Refresh();
    if (auto now = protectedMigrationJournal(service, journal.id);
        now && now->journal.phase == "complete" && now->journal.verified) {
      out->status = std::string(kProtectedMigrationComplete);
      out->sequence = partial->sequence;
      return {};
    }
  }
  return Join({kErrProtectedMigrationVerificationCommit, failed});
}

// The id ends up in the journal, the store and the result, so it must not itself carry a secret or
// something that looks like a hash. Each refusal gives the same general error.
Error checkedOperationID(const ProtectedMigrationRequest& request, const SensitiveTextClassifier& classify,
                         std::string* op) {
  std::string id(request.operation_id);
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!id.empty() && blank(id.front())) id.erase(id.begin());
  while (!id.empty() && blank(id.back())) id.pop_back();
  // Tested after trimming: " op-7\n" becomes "op-7", while " \t" becomes empty and gets a fresh
  // id. A fresh id passes through the same checks below.
  if (id.empty()) {
    auto made = NewID("op");
    if (!made) return kErrInvalidProtectedRequest;
    id = std::move(*made);
  }
  // validateIdentifier returns an Error, so true here means the id was refused.
  if (validateIdentifier(id) || containsBareHashSegment(id)) return kErrInvalidProtectedRequest;
  // A classifier that fails refuses the id just as a found span does.
  auto spans = capture::highConfidenceProtectedSpans(id, classify);
  if (!spans || !spans->empty()) return kErrInvalidProtectedRequest;
  *op = std::move(id);
  return {};
}

}  // namespace

// Leaves out the journal id, the item ids and the sequence when they are empty or zero. A run that
// found no secrets gives only operationId, status "no_changes" and migratedValues 0.
Json ToJson(const ProtectedMigrationResult& v) {
  Json j;
  j["operationId"] = v.operation_id;
  if (!v.journal_id.empty()) j["journalId"] = v.journal_id;
  j["status"] = v.status;
  j["migratedValues"] = v.migrated_values;
  if (!v.protected_item_ids.empty()) j["protectedItemIds"] = v.protected_item_ids;
  if (v.sequence != 0) j["sequence"] = v.sequence;
  return j;
}

// A pure function of the operation id, which is how a later call finds the journal of an
// interrupted run with nothing but that id. Changing the inputs would cut existing journals off
// from their operations.
std::string protectedMigrationJournalID(std::string_view operation_id) {
  return stableID("migration", {"protected-canonical-v1", operation_id});
}

// The cutover commit is the turning point. Failures before it undo the vault batch; once it has
// landed the batch must stay, because the store now refers to its items, and the run can only go
// forward through the finishing steps.
Error MigrateProtectedCanonical(const Context& ctx, Service& service,
                                const ProtectedMigrationRequest& request,
                                const ProtectedAccessContext& access, ProtectedMigrationResult* result) {
  if (result == nullptr) return kErrInvalidProtectedRequest;
  *result = {};
  if (!validProtectedHostAccess(access, "save") || !validProtectedLocalAccess(access, "save"))
    return kErrProtectedAccessDenied;
  const SensitiveTextClassifier& classify = service.hooks().classify_sensitive_text;
  std::string op;
  TRY(checkedOperationID(request, classify, &op));
  const std::string journal_id = protectedMigrationJournalID(op);

  // Held to the end of the run, so runs on one service follow one another. The context is checked
  // after it because the caller may have been cancelled while waiting.
  std::lock_guard lock(service.protectedMigrationMu());
  TRY(protectedContextError(ctx));
  removeStaleProtectedMigrationShadows(service.store().Root());
  if (std::optional<foundJournal> found = protectedMigrationJournal(service, journal_id))
    return finishProtectedMigrationWithPlan(ctx, service, nullptr, *found, access, result);

  // The underlying cause is not passed on here, nor for the plan and the rehearsal below; the
  // caller gets the fixed error of the stage.
  auto inventory = loadProtectedMigrationInventory(service);
  if (!inventory) return kErrProtectedMigrationInventory;
  // Wipes the legacy plaintext on each return from here on, the successful one included. Declared
  // after the inventory, so it runs while that still exists.
  struct inventoryWipe {
    protectedMigrationInventory& inventory;
    ~inventoryWipe() { clearProtectedMigrationInventory(inventory); }
  } wipe_inventory{*inventory};
  auto built = buildProtectedMigrationPlan(*inventory, classify);
  if (!built) return kErrProtectedMigrationPlan;
  protectedMigrationPlan plan = std::move(*built);
  // Nothing is written in this case, not even a journal, so a later call with the same operation
  // id scans the store again.
  if (plan.secrets.empty()) {
    result->operation_id = op;
    result->status = std::string(kProtectedMigrationNoChanges);
    return {};
  }
  if (validateProtectedMigrationShadow(ctx, service, plan, op, journal_id, access, *inventory))
    return kErrProtectedMigrationShadow;

  std::shared_ptr<knowledge::ProtectedVault> vault = service.protectedVault();
  if (!vault) return kErrProtectedVaultUnavailable;
  protectedCaptureBatch batch;
  {
    std::vector<SaveProtectedRequest> requests = protectedMigrationSaveRequests(plan);
    Error saved = vault->saveProtectedCaptureBatch(ctx, requests, access, &batch);
    clearProtectedMigrationSaveRequests(requests);
    if (saved) {
      // A failed save may have filled part of the batch, so it is compensated too; an error of
      // that compensation is joined to the save's own.
      Error rolled = compensateProtectedCapture(vault.get(), access, batch);
      return Join({saved, rolled});
    }
  }
  // Until the cutover has happened every way out takes the batch back out.
  bool armed = true;
  struct rollbackGuard {
    bool& armed;
    knowledge::ProtectedVault* vault;
    const ProtectedAccessContext& access;
    const protectedCaptureBatch& batch;
    // A destructor can't report a failed compensation. The returns below that know their error
    // therefore call rollback() and join its result; this covers the remaining exits.
    ~rollbackGuard() {
      if (armed) (void)compensateProtectedCapture(vault, access, batch);
    }
  } guard{armed, vault.get(), access, batch};
  auto rollback = [&] {
    // Disarmed first, so the guard does not compensate the same batch a second time.
    armed = false;
    return compensateProtectedCapture(vault.get(), access, batch);
  };

  auto candidate = buildProtectedMigrationCandidate(plan, batch.IDs(), op, journal_id, false, *inventory,
                                                    "cutover", classify, utcNow(service.clock()));
  if (!candidate) return Join({kErrProtectedMigrationCandidate, rollback()});
  CommitRequest cutover;
  // The caller's operation id itself, not a derived one: finishing removes quarantined commits by
  // this name.
  cutover.operation_id = op;
  cutover.reason = "atomically cut over legacy canonical secrets to protected knowledge";
  cutover.mutations = std::move(candidate->mutations);
  cutover.preconditions = std::move(candidate->preconditions);
  // The head the inventory was read at. If it was 41 and another writer has since committed 42,
  // the plan no longer covers the whole store and the cutover must fail.
  cutover.expected_sequence = inventory->head_sequence;
  Error before = step("before_cutover");
  if (before) return Join({kErrProtectedMigrationCutover, before, rollback()});
  auto committed = service.store().commitProtectedMigration(ctx, cutover);
  uint64_t cutover_sequence = 0;
  if (committed) {
    cutover_sequence = committed->sequence;
  } else {
    // An error with a nonzero sequence means the cutover reached the store. Rolling back then
    // would delete the vault items that the redacted objects point to, and with them the last
    // usable copy of the secrets.
    const CommitResult* partial = committed.error().As<CommitResult>();
    if (partial == nullptr || partial->sequence == 0)
      return Join({kErrProtectedMigrationCutover, committed.error(), rollback()});
    cutover_sequence = partial->sequence;
    armed = false;
    (void)service.store().Refresh();
  }
  armed = false;

  foundJournal journal;
  if (std::optional<foundJournal> found = protectedMigrationJournal(service, journal_id)) {
    journal = std::move(*found);
  } else {
    // The journal was part of the cutover, so the candidate's copy can stand in when the store
    // can't be read back yet. It has no stored hash, which is why finishing reads the journal
    // again before completing it.
    journal.journal = candidate->journal;
  }
  // A first run passes the plan's markers, which spares finishing the vault read a resume needs.
  Error finished = finishProtectedMigrationWithPlan(ctx, service, &plan.markers, journal, access, result);
  if (!finished) return {};
  result->operation_id = op;
  result->journal_id = journal_id;
  result->status = std::string(kProtectedMigrationIncomplete);
  result->migrated_values = static_cast<int64_t>(plan.secrets.size());
  result->protected_item_ids = batch.IDs();
  // Keeps the sequence finishing took from the store's status and falls back to the cutover's own
  // when that was 0.
  if (result->sequence == 0) result->sequence = cutover_sequence;
  return finished;
}

}  // namespace kestrune::knowledge::vault
