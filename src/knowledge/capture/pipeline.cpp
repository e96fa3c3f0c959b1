#include "knowledge/capture/pipeline.h"

#include <limits>
#include <mutex>

#include "base/format.h"
#include "base/strings.h"
#include "knowledge/bundle.h"
#include "knowledge/capture/compiler.h"
#include "knowledge/capture/conversation.h"
#include "knowledge/capture/lineage.h"
#include "knowledge/capture/protected_spans.h"
#include "knowledge/capture/redaction.h"
#include "knowledge/capture/replay.h"
#include "knowledge/capture/wipe.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"
#include "knowledge/validation.h"
#include "i18n/shown.h"

namespace kestrune::knowledge::capture {

namespace {

// What one capture has settled before its commit attempts: the request as redacted,
// its selection, its ids and the vault batch.
struct PipelineRun {
  const Context& ctx;
  Service& service;
  const ProtectedAccessContext& access;
  const ByteClearObserver& observer;
  CaptureRequest request;
  Selection selection{};
  std::vector<SensitiveSpan> spans{};
  std::shared_ptr<ProtectedVault> vault{};
  protectedCaptureBatch batch{};
  std::vector<std::string> protected_ids{};
  Time now{};
  std::string content_hash{}, source_id{}, lineage_id{}, snapshot_id{}, evidence_id{}, knowledge_id{},
      operation_id{};
  // The operation id was derived from what the capture writes, not given by the caller:
  // it only spares a repeat its commit, so material captured again after the store
  // moved on is a capture of its own.
  bool derived_operation = false;
  std::string derived_operation_id{};
};

// Wipes the request's captured text (content, selection, messages) on every way out:
// until the redaction it holds the secrets.
struct PipelineRequestWipe {
  const ByteClearObserver& observer;
  CaptureRequest& request;
  Selection& selection;
  ~PipelineRequestWipe() {
    clearOwnedBytes(observer, request.content);
    clearOwnedBytes(observer, request.selection);
    clearOwnedBytes(observer, selection.text);
    for (ConversationMessage& m : request.messages) clearOwnedBytes(observer, m.content);
  }
};

void PipelineReplaceText(const ByteClearObserver& observer, std::string& old_text, std::string new_text) {
  clearOwnedBytes(observer, old_text);
  old_text = std::move(new_text);
}

Error PipelineValidateRequest(CaptureRequest& r, Service& service, const SensitiveTextClassifier& classify) {
  r.title = strings::Trimmed(r.title);
  r.operation_id = strings::Trimmed(r.operation_id);
  r.session_path = strings::Trimmed(r.session_path);
  r.message_id = strings::Trimmed(r.message_id);
  r.role = normalizeSpeakerRole(r.role);
  if (!r.operation_id.empty()) {
    auto spans = highConfidenceProtectedSpans(r.operation_id, classify);
    if (!spans || !spans->empty() || containsBareHashSegment(r.operation_id))
      return kErrInvalidProtectedRequest;
  }
  if (Error err = validateProtectedCaptureCanonicalMetadata(r, classify)) return err;
  if (r.managed_asset) {
    if (Error err = validateManagedSourceAsset(*r.managed_asset)) return err;
    auto bytes = service.OpenSourceAsset(*r.managed_asset);
    if (!bytes) return Errorf("managed source asset is unavailable or invalid: %w", bytes.error());
    clearOwnedBytes(service.byteClearObserver, *bytes);
  }
  return {};
}

Error PipelineValidateShape(CaptureRequest& r, const ByteClearObserver& observer) {
  if (r.source_type == "conversation") {
    CanonicalConversation conv = TRY(canonicalConversationContentObserved(r.title, r.messages, observer));
    PipelineReplaceText(observer, r.content, std::move(conv.text));
    for (ConversationMessage& m : r.messages) clearOwnedBytes(observer, m.content);
    r.messages = std::move(conv.messages);
  }
  if (strings::IsBlank(r.content)) return Error::New("knowledge capture requires non-empty content");
  if (!validSourceType(r.source_type)) return Error::New("knowledge capture has unsupported source type");
  const bool conversational = r.source_type == "conversation" || r.source_type == "message";
  if (conversational && r.session_path.empty()) {
    return Error::New("knowledge capture requires exact sessionPath for conversation sources");
  }
  if (r.source_type == "message" && r.message_id.empty()) {
    return Error::New("knowledge message capture requires messageId");
  }
  if (r.source_type == "message" && !validMessageSpeakerRole(r.role)) {
    return Error::New("knowledge message capture requires authoritative user or assistant role");
  }
  return {};
}

// Saves the spans' secrets and moves the request onto the redacted text. A failed
// save is rolled back here; afterwards the caller's compensation owns the batch.
Error PipelineProtect(PipelineRun& run, std::span<const protectedCaptureMessageRange> ranges, bool& armed,
                      const SensitiveTextClassifier& classify) {
  CaptureRequest& r = run.request;
  if (Error err = saveProtectedCaptureSpans(run.ctx, *run.vault, run.spans, run.access, r, classify,
                                            run.observer, &run.batch)) {
    if (run.batch.ItemCount() == 0) return err;
    return Join({err, compensateProtectedCapture(run.vault.get(), run.access, run.batch)});
  }
  armed = true;
  run.protected_ids = run.batch.IDs();
  protectedRedaction red =
      TRY(redactProtectedCaptureContentObserved(r.content, run.spans, run.protected_ids, run.observer));
  auto [start, end] = remapProtectedRange(run.selection.start, run.selection.end, red.replacements);
  const int64_t before = static_cast<int64_t>(r.content.size());
  const int64_t after = static_cast<int64_t>(red.text.size());
  std::string selected = red.text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
  r.anchors = remapProtectedAnchors(r.anchors, red.replacements, before, after);
  std::vector<ConversationMessage> messages =
      remapProtectedConversationMessages(r.messages, ranges, red.text, red.replacements);
  for (ConversationMessage& m : r.messages) clearOwnedBytes(run.observer, m.content);
  r.messages = std::move(messages);
  PipelineReplaceText(run.observer, r.content, std::move(red.text));
  PipelineReplaceText(run.observer, r.selection, selected);
  PipelineReplaceText(run.observer, run.selection.text, std::move(selected));
  run.selection.start = start;
  run.selection.end = end;
  return {};
}

void PipelineDeriveIDs(PipelineRun& run, bool saved_items) {
  const CaptureRequest& r = run.request;
  run.now = utcNow();
  run.content_hash = hashBytes(r.content);
  std::string snapshot_key = run.content_hash;
  if (r.managed_asset) snapshot_key = hashBytes(run.content_hash + '\0' + r.managed_asset->content_digest);
  std::string locator = !r.session_path.empty() ? r.session_path : r.location;
  if (r.source_type == "message") locator += '\0' + r.message_id;
  if (locator.empty()) locator = r.title + '\0' + run.content_hash;
  run.source_id = stableID("source", {r.source_type, locator});
  run.lineage_id = stableID("lineage", {r.source_type, locator});
  run.snapshot_id = stableID("snapshot", {run.source_id, snapshot_key});
  const std::string range = Sprintf("%d:%d", run.selection.start, run.selection.end);
  run.evidence_id = stableID("evidence", {run.snapshot_id, range});
  run.knowledge_id = r.source_type == "message" ? stableID("knowledge", {run.source_id + ":" + range})
                                                : stableID("knowledge", {run.source_id});
  if (!r.operation_id.empty()) {
    run.operation_id = r.operation_id;
  } else if (saved_items) {
    // Never replayed: a random id cannot be reached by another capture.
    run.operation_id = NewID("op").value_or(std::string());
  } else {
    run.derived_operation = true;
    const std::string compile = r.compile_literal ? "true" : "false";
    const std::string project = strings::Trimmed(r.project_id);
    run.derived_operation_id =
        r.compile_literal
            ? stableID("op", {"capture", run.knowledge_id, run.snapshot_id, run.evidence_id, compile})
            : stableID("op",
                       {"capture", run.knowledge_id, run.snapshot_id, run.evidence_id, compile, project});
    run.operation_id = run.derived_operation_id;
  }
}

// The source as this capture writes it, with the precondition its commit needs.
struct PipelineSource {
  Source source;
  ObjectPrecondition precondition;
};

Result<PipelineSource> PipelineBuildSource(PipelineRun& run, const SnapshotPlacement& placed) {
  const CaptureRequest& r = run.request;
  Store& store = run.service.store();
  PipelineSource out;
  Source stored;
  bool exists = false;
  if (auto got = store.Get("source", run.source_id, &stored); got) {
    exists = true;
    if (!containsOperation(stored.authorized_ops, "read") ||
        !containsOperation(stored.authorized_ops, "index")) {
      return Fail(
          Errorf("source %s is stopped; re-enable it before capturing another snapshot", run.source_id));
    }
    const int64_t adding = static_cast<int64_t>(run.batch.ItemCount());
    if (stored.protected_span_count < 0 ||
        stored.protected_span_count > std::numeric_limits<int64_t>::max() - adding) {
      return Fail(Errorf("source %s has invalid protected span metadata", run.source_id));
    }
    out.precondition = {"source", run.source_id, got->object_hash, false};
  } else if (isNotFound(got.error())) {
    out.precondition = {"source", run.source_id, "", true};
  } else {
    return Fail(got.error());
  }
  Source& s = out.source;
  s.id = run.source_id;
  s.type = r.source_type;
  s.title = coalesce({r.title, titleFromText(run.selection.text, i18n::text::kStoredUntitledTitle.zh)});
  s.location = r.location;
  s.workspace_root = r.workspace_root;
  s.session_path = r.session_path;
  if (exists) {
    s.lineage_id = stored.lineage_id;
    s.project_ids = uniqueStrings(stored.project_ids, compactString(r.project_id));
    s.authorized_ops = stored.authorized_ops;
    s.created_at = stored.created_at;
  } else {
    s.lineage_id = run.lineage_id;
    if (!r.managed_asset && !placed.lineage.empty()) s.lineage_id = placed.lineage;
    s.project_ids = compactString(r.project_id);
    s.authorized_ops = {"read", "index"};
    s.created_at = run.now;
  }
  s.protected_span_count = stored.protected_span_count + static_cast<int64_t>(run.batch.ItemCount());
  s.coverage = r.coverage;
  if (s.coverage.units_total == 0 && s.coverage.units_readable == 0 && s.coverage.units_compiled == 0 &&
      s.coverage.failed_units.empty()) {
    s.coverage.units_total = 1;
    s.coverage.units_readable = 1;
  }
  if (r.compile_literal) {
    s.coverage.units_compiled = 1;
    s.processing_status = "compiled";
    s.text_status = "available";
    s.last_compiled_snapshot_id = run.snapshot_id;
  } else {
    s.processing_status = coalesce({r.processing_status, "saved"});
    s.text_status = coalesce({r.text_status, "available"});
    s.last_compiled_snapshot_id = stored.last_compiled_snapshot_id;
  }
  std::vector<std::string> superseded = stored.superseded_managed_asset_ids;
  if (stored.managed_asset && (!r.managed_asset || r.managed_asset->id != stored.managed_asset->id)) {
    superseded.push_back(stored.managed_asset->id);
  }
  superseded = uniqueStrings(superseded);
  if (r.managed_asset) std::erase(superseded, r.managed_asset->id);
  s.managed_asset = r.managed_asset;
  s.superseded_managed_asset_ids = std::move(superseded);
  s.continuous_sync = r.continuous_sync;
  s.updated_at = run.now;
  return out;
}

Result<Snapshot> PipelineBuildSnapshot(PipelineRun& run, const SnapshotPlacement& placed) {
  Snapshot snap;
  snap.id = run.snapshot_id;
  snap.source_id = run.source_id;
  snap.content_hash = run.content_hash;
  snap.content = run.request.content;
  snap.mime = coalesce({run.request.mime, "text/plain"});
  snap.observed_at = run.now;
  snap.version = placed.version;
  Snapshot stored;
  auto got = run.service.store().Get("snapshot", run.snapshot_id, &stored);
  if (!got) {
    if (isNotFound(got.error())) return snap;
    return Fail(got.error());
  }
  snap.observed_at = stored.observed_at;
  auto mine = NewUpsert("snapshot", snap.id, snap);
  auto theirs = NewUpsert("snapshot", stored.id, stored);
  if (!mine || !theirs || mine->value != theirs->value) {
    return Fail(Error::New("existing immutable snapshot does not match the requested source bytes"));
  }
  return stored;
}

template <class T>
Result<Time> PipelineStoredCreatedAt(Store& store, std::string_view type, std::string_view id,
                                     const Time& now) {
  T stored;
  auto got = store.Get(type, id, &stored);
  if (got) return stored.created_at;
  if (isNotFound(got.error())) return now;
  return Fail(got.error());
}

// Events are immutable: one already stored under the id (the same snapshot ingested,
// or the same revision compiled, by an earlier capture) is written again unchanged,
// since a rewrite with other object ids or times would refuse the whole commit.
Result<KnowledgeEvent> PipelineEvent(Store& store, KnowledgeEvent event) {
  KnowledgeEvent stored;
  auto got = store.Get("knowledge_event", event.id, &stored);
  if (got) return stored;
  if (isNotFound(got.error())) return event;
  return Fail(got.error());
}

// The revision and derivation run of a compile are named by the page, snapshot and
// span they come from, and never change once stored: material compiled before (a text
// changed back, or captured again after the source moved on) takes them as stored,
// and the page returns to that revision.
Error PipelineKeepStoredCompile(Store& store, literalCompilation& compiled) {
  WikiRevision revision;
  if (auto got = store.Get("wiki_revision", compiled.revision.id, &revision); got) {
    compiled.revision = std::move(revision);
  } else if (!isNotFound(got.error())) {
    return got.error();
  }
  DerivationRun derivation;
  if (auto got = store.Get("derivation_run", compiled.derivation.id, &derivation); got) {
    compiled.derivation = std::move(derivation);
  } else if (!isNotFound(got.error())) {
    return got.error();
  }
  return {};
}

// What the literal compile adds to the commit.
struct PipelineCompiled {
  KnowledgeItem item;
  literalCompilation compiled;
  int64_t item_conflicts = 0;
  std::string schema_id;
};

Result<PipelineCompiled> PipelineCompile(PipelineRun& run, const Source& source, const Snapshot& snapshot,
                                         const EvidenceSpan& evidence,
                                         std::span<const EvidenceSpan> message_spans,
                                         std::vector<Mutation>& mutations) {
  const CaptureRequest& r = run.request;
  Store& store = run.service.store();
  PipelineCompiled out;
  KnowledgeItem& item = out.item;
  item.id = run.knowledge_id;
  item.kind = "reference";
  item.capture_mode = "user_saved";
  item.title =
      coalesce({r.title, titleFromText(run.selection.text, i18n::text::kStoredSavedReferenceTitle.zh)});
  item.body = run.selection.text;
  item.tags = uniqueStrings(r.tags);
  if (!r.project_id.empty()) item.project_ids = {r.project_id};
  item.source_ids = {run.source_id};
  item.evidence_ids =
      message_spans.empty() ? std::vector<std::string>{run.evidence_id} : evidenceIDs(message_spans);
  item.assertion_state = "extracted";
  item.support_state = "single_lineage";
  item.conflict_state = "clear";
  item.validity_state = "current";
  item.lifecycle_state = "active";
  item.created_at = TRY(PipelineStoredCreatedAt<KnowledgeItem>(store, "knowledge_item", item.id, run.now));
  item.updated_at = run.now;
  out.compiled = TRY(
      compileCapture(run.service, message_spans, run.selection.text, r, source, snapshot, evidence, run.now));
  TRY(PipelineKeepStoredCompile(store, out.compiled));
  ItemConflicts conflicts = TRY(detectConflicts(run.service, item));
  out.item_conflicts = conflicts.count;
  if (conflicts.count > 0) item.conflict_state = "suspected";
  KnowledgeSchema schema = TRY(run.service.ActiveKnowledgeSchema());
  out.schema_id = schema.id;
  if (auto got = store.Get("knowledge_schema", schema.id); !got) {
    if (!isNotFound(got.error())) return Fail(got.error());
    mutations.insert(mutations.begin() + 3, TRY(NewUpsert("knowledge_schema", schema.id, schema)));
  }
  mutations.push_back(TRY(NewUpsert("knowledge_item", item.id, item)));
  for (Mutation& m : TRY(compiledProjectionMutations(evidence.id, out.compiled)))
    mutations.push_back(std::move(m));
  KnowledgeEvent compiled_event;
  compiled_event.id = stableID("event", {"compile", out.compiled.page.id, out.compiled.revision.id});
  compiled_event.kind = "compiled";
  compiled_event.summary = std::string(i18n::Say(i18n::text::kCompiledEvent));
  compiled_event.object_ids = {out.compiled.page.id, out.compiled.revision.id};
  compiled_event.source_ids = {run.source_id};
  compiled_event.schema_id = schema.id;
  compiled_event.derivation_id = out.compiled.derivation.id;
  compiled_event.created_at = run.now;
  compiled_event = TRY(PipelineEvent(store, std::move(compiled_event)));
  mutations.push_back(TRY(NewUpsert("knowledge_event", compiled_event.id, compiled_event)));
  for (Mutation& m : conflicts.mutations) mutations.push_back(std::move(m));
  return out;
}

CaptureResult PipelineResult(const PipelineRun& run, const CommitResult& commit, const Source& source,
                             const PipelineCompiled* compiled) {
  CaptureResult out;
  out.commit = commit;
  out.source_id = run.source_id;
  out.snapshot_id = run.snapshot_id;
  out.evidence_id = run.evidence_id;
  out.protected_item_ids = run.protected_ids;
  out.processing_status = source.processing_status;
  out.text_status = source.text_status;
  out.coverage = source.coverage;
  out.managed_asset = source.managed_asset;
  if (compiled != nullptr) {
    out.knowledge_id = compiled->item.id;
    out.wiki_page_id = compiled->compiled.page.id;
    out.revision_id = compiled->compiled.revision.id;
    out.derivation_id = compiled->compiled.derivation.id;
    for (const Claim& c : compiled->compiled.claims) out.claim_ids.push_back(c.id);
    out.conflict_count = compiled->item_conflicts + compiled->compiled.conflict_count;
  }
  return out;
}

// A derived operation id that is already committed. Its capture is replayed while
// the source still shows it: no other capture of that source came after it (writers
// that stop, re-enable or compile a source leave the replay standing), and a compiled
// source still names its snapshot. When a later
// capture moved the source on, that capture is replayed only if it was of exactly this
// material. Otherwise (the text changed and was changed back, or the title or asset is
// new) this is a capture of its own: it commits under an id derived from the same parts
// and the source as it stands now, so that a repeat of it replays in turn.
Result<std::optional<CaptureResult>> PipelineReplayCurrent(PipelineRun& run, const CommitResult& done) {
  Store& store = run.service.store();
  auto replay = [&](const CommitResult& commit) {
    return replayCaptureResult(run.service, commit, run.request, run.selection.text, run.source_id,
                               run.snapshot_id, run.evidence_id, run.knowledge_id, run.protected_ids);
  };
  std::string source_hash;
  bool moved_on = false;
  Source stored;
  if (auto got = store.Get("source", run.source_id, &stored); got) {
    source_hash = got->object_hash;
    // A compiled source names the snapshot it shows, whoever wrote it last.
    if (run.request.compile_literal && stored.last_compiled_snapshot_id != run.snapshot_id) moved_on = true;
    if (!moved_on && got->sequence != done.sequence) {
      auto manifest = store.readManifest(got->sequence);
      if (!manifest) return Fail(manifest.error());
      if (auto last = store.OperationResult(manifest->manifest.operation_id)) {
        auto receipt = captureReceiptForCommit(run.service, *last);
        if (receipt && receipt->source.id == run.source_id) {
          moved_on = true;
          if (auto replayed = replay(*last)) return std::optional<CaptureResult>(std::move(*replayed));
        }
      }
    }
  } else if (!isNotFound(got.error())) {
    return Fail(got.error());
  }
  if (!moved_on) {
    if (auto replayed = replay(done)) return std::optional<CaptureResult>(std::move(*replayed));
  }
  run.operation_id = stableID("op", {run.derived_operation_id, source_hash});
  if (auto again = store.OperationResult(run.operation_id)) {
    return std::optional<CaptureResult>(TRY(replay(*again)));
  }
  return std::optional<CaptureResult>();
}

// Steps from the deletion barrier to the commit, once per attempt.
Result<CaptureResult> PipelineCommitOnce(PipelineRun& run) {
  const CaptureRequest& r = run.request;
  Store& store = run.service.store();
  // A compile reads pages, claims and revisions that other writers change (an apply
  // onto the same page): its commit must build on exactly the state it read. A plain
  // capture writes only its own material and needs its source's precondition alone.
  const uint64_t expected_sequence = r.compile_literal ? store.Status().sequence : 0;
  if (run.derived_operation) run.operation_id = run.derived_operation_id;
  auto blocked = TRY(run.service.blockedObjectIDs());
  for (const std::string* id : {&run.source_id, &run.snapshot_id, &run.evidence_id, &run.knowledge_id}) {
    if (blocked.contains(*id))
      return Fail(Error::New("knowledge capture is blocked by an active deletion barrier"));
  }
  if (auto done = store.OperationResult(run.operation_id)) {
    if (!run.derived_operation) {
      return replayCaptureResult(run.service, *done, r, run.selection.text, run.source_id, run.snapshot_id,
                                 run.evidence_id, run.knowledge_id, run.protected_ids);
    }
    if (auto current = TRY(PipelineReplayCurrent(run, *done))) return std::move(*current);
  }
  // One listing of the snapshots serves the lineage and the version.
  const SnapshotPlacement placed =
      TRY(placeSnapshot(run.service, run.content_hash, run.source_id, run.snapshot_id));
  PipelineSource built = TRY(PipelineBuildSource(run, placed));
  const Source& source = built.source;
  Snapshot snapshot = TRY(PipelineBuildSnapshot(run, placed));
  EvidenceSpan evidence = captureEvidenceSpan(run.snapshot_id, r.content, run.selection.start,
                                              run.selection.end, run.selection.text, r);
  std::vector<EvidenceSpan> message_spans =
      TRY(conversationMessageEvidence(r.messages, snapshot, run.observer));
  if (!message_spans.empty()) {
    evidence.aggregate = true;
    evidence.speaker_role = "mixed";
  }
  std::vector<Mutation> mutations;
  mutations.push_back(TRY(NewUpsert("source", source.id, source)));
  mutations.push_back(TRY(NewUpsert("snapshot", snapshot.id, snapshot)));
  mutations.push_back(TRY(NewUpsert("evidence_span", evidence.id, evidence)));
  std::optional<PipelineCompiled> compiled;
  if (r.compile_literal) {
    compiled = TRY(PipelineCompile(run, source, snapshot, evidence, message_spans, mutations));
  } else {
    for (const EvidenceSpan& e : message_spans) mutations.push_back(TRY(NewUpsert("evidence_span", e.id, e)));
  }
  KnowledgeEvent ingest;
  ingest.id = stableID("event", {"ingest", run.source_id, run.snapshot_id});
  ingest.kind = "ingest";
  ingest.summary = std::string(i18n::Say(i18n::text::kIngestEvent));
  ingest.object_ids = {run.snapshot_id};
  if (compiled) ingest.object_ids.push_back(run.knowledge_id);
  ingest.source_ids = {run.source_id};
  if (compiled) ingest.schema_id = compiled->schema_id;
  ingest.created_at = run.now;
  ingest = TRY(PipelineEvent(store, std::move(ingest)));
  mutations.push_back(TRY(NewUpsert("knowledge_event", ingest.id, ingest)));

  if (run.service.captureBeforeCommitHook) run.service.captureBeforeCommitHook();
  CommitRequest request;
  request.operation_id = run.operation_id;
  request.reason = std::string(compiled ? kCaptureCompileReason : kCaptureReason);
  request.mutations = std::move(mutations);
  // One precondition, on the source, and for a plain capture no expected sequence:
  // writers of other material (another process importing the next files) land in
  // between without refusing it, while a change to this very source sends it back.
  request.preconditions = {built.precondition};
  request.expected_sequence = expected_sequence;
  auto committed = store.Commit(run.ctx, request);
  if (!committed) {
    const CommitResult* landed = committed.error().As<CommitResult>();
    if (landed == nullptr || landed->sequence == 0) return Fail(committed.error());
    CaptureResult partial = PipelineResult(run, *landed, source, compiled ? &*compiled : nullptr);
    return Fail(Error::WithDetail(committed.error().Text(), std::move(partial), {committed.error()}));
  }
  return PipelineResult(run, *committed, source, compiled ? &*compiled : nullptr);
}

// The commit attempts: a literal compile whose source another writer changed
// meanwhile (another process capturing the same file) reads again, and a commit
// refused because its operation landed meanwhile (another process, or a writer before
// the commit) replays it. A plain capture refused by its precondition fails with it.
Result<CaptureResult> PipelineCommit(PipelineRun& run) {
  Store& store = run.service.store();
  const int attempts = run.request.compile_literal ? kCaptureCommitAttempts : 1;
  bool replayed = false;
  for (int attempt = 1;; ++attempt) {
    auto got = PipelineCommitOnce(run);
    if (got) return got;
    if (got.error().As<CaptureResult>() != nullptr) {
      // Persisted without its HEAD: reload, so a retry under the same id finds it.
      (void)store.Refresh();
      return got;
    }
    if (!replayed && store.OperationResult(run.operation_id)) {
      replayed = true;
      --attempt;
      continue;
    }
    if (attempt >= attempts || !(got.error().Is(kErrPreconditionFailed) || got.error().Is(kErrCommitStale)))
      return got;
    // The writer that moved the source on may have made what the next attempt builds
    // on (claims it retires, a revision it follows) after this capture began: stamped
    // with the time it began, the change would be dated before them and refused.
    if (Time now = utcNow(); now.After(run.now)) run.now = now;
  }
}

// Steps after the vault save may fail; the saved items are then withdrawn, unless the
// commit may have landed (its result travels with the error).
Result<CaptureResult> PipelineCompensate(PipelineRun& run, bool armed, Result<CaptureResult> got) {
  if (got || !armed || run.batch.ItemCount() == 0 || got.error().As<CaptureResult>() != nullptr) return got;
  return Fail(Join({got.error(), compensateProtectedCapture(run.vault.get(), run.access, run.batch)}));
}

}  // namespace

bool protectedCaptureAccessValid(const ProtectedAccessContext& access) {
  return validProtectedHostAccess(access, "save") && validProtectedLocalAccess(access);
}

Result<CaptureResult> capture(const Context& ctx, Service& service, bool protected_access,
                              const ProtectedAccessContext& access, CaptureRequest request) {
  std::lock_guard lock(service.mu());
  const SensitiveTextClassifier& classify = service.hooks().classify_sensitive_text;
  PipelineRun run{.ctx = ctx,
                  .service = service,
                  .access = access,
                  .observer = service.byteClearObserver,
                  .request = std::move(request)};
  PipelineRequestWipe wipe{run.observer, run.request, run.selection};
  if (!classify) return Fail(kErrProtectedVaultUnavailable);
  CaptureRequest& r = run.request;
  TRY(PipelineValidateRequest(r, service, classify));
  TRY(PipelineValidateShape(r, run.observer));
  run.spans = TRY(highConfidenceProtectedSpansObserved(r.content, classify, run.observer));
  if (!run.spans.empty()) {
    run.vault = service.protectedVault();
    if (!run.vault) return Fail(kErrProtectedVaultUnavailable);
    if (!protected_access || !protectedCaptureAccessValid(access)) return Fail(kErrProtectedAccessDenied);
    if (!r.operation_id.empty()) {
      if (auto done = service.store().OperationResult(r.operation_id)) {
        return replayProtectedCaptureResult(ctx, service, *run.vault, run.spans, *done, access, r);
      }
    }
  }
  run.selection = TRY(resolveSelection(r.content, r.selection));
  auto ranges = TRY(locateConversationMessageRanges(r.content, r.messages, run.observer));
  bool armed = false;
  Result<CaptureResult> got = [&]() -> Result<CaptureResult> {
    if (!run.spans.empty()) TRY(PipelineProtect(run, ranges, armed, classify));
    PipelineDeriveIDs(run, run.batch.ItemCount() > 0);
    return PipelineCommit(run);
  }();
  got = PipelineCompensate(run, armed, std::move(got));
  if (got && !got->commit.duplicate && service.hooks().schedule_continuous_set_refresh) {
    service.hooks().schedule_continuous_set_refresh(service);
  }
  return got;
}

Result<CaptureResult> Capture(const Context& ctx, Service& service, CaptureRequest request) {
  return capture(ctx, service, false, ProtectedAccessContext{}, std::move(request));
}

Result<CaptureResult> CaptureWithProtectedAccess(const Context& ctx, Service& service,
                                                 const ProtectedAccessContext& access,
                                                 CaptureRequest request) {
  return capture(ctx, service, true, access, std::move(request));
}

}  // namespace kestrune::knowledge::capture
