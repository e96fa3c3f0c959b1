/*
 * Brings legacy memories into the knowledge store in two stages, with a journal per memory
 * recording how far it got. The inventory hashes each memory's text and marks those a verified
 * journal already covers. The shadow import writes the rest as a draft source, snapshot, evidence
 * span, item and journal, reads the snapshot back, and moves the journal to "reconcile" only if
 * the bytes match. Completion takes ids of reconciled journals, rechecks the stored objects,
 * activates them and compiles them in one commit. The journal's phase, verified flag and target
 * order are the contract between the stages.
 */
#include "knowledge/migration.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "base/json_shape.h"
#include "base/format.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"
#include "knowledge/schema.h"
#include "knowledge/service.h"
#include "memory/store.h"

namespace kestrune::knowledge {

namespace {

constexpr auto kLegacyInventoryItemFields = json::Fields(
    json::Field{"name", &LegacyInventoryItem::name}, json::Field{"title", &LegacyInventoryItem::title},
    json::Field{"description", &LegacyInventoryItem::description},
    json::Field{"type", &LegacyInventoryItem::type}, json::Field{"path", &LegacyInventoryItem::path},
    json::Field{"contentHash", &LegacyInventoryItem::content_hash},
    json::Field{"alreadySeen", &LegacyInventoryItem::already_seen});

constexpr auto kLegacyMigrationResultFields =
    json::Fields(json::Field{"inventory", &LegacyMigrationResult::inventory},
                 json::Field{"journals", &LegacyMigrationResult::journals},
                 json::Field{"imported", &LegacyMigrationResult::imported},
                 json::Field{"skipped", &LegacyMigrationResult::skipped});

// Runs fn whenever the enclosing scope ends, including early returns through TRY or Fail. The
// lambdas capture by reference, so a guard must be declared after the objects it touches; locals
// are destroyed in reverse order, and the guard then runs while they are still alive.
template <class F>
struct MigrationOnExit {
  F fn;
  ~MigrationOnExit() { fn(); }
};
// Lets the braces deduce F, since a lambda's type has no name that could be written out.
template <class F>
MigrationOnExit(F) -> MigrationOnExit<F>;

// Earlier arguments take priority, and the winner is returned trimmed: {"  ", " Notes "} gives
// "Notes". If every text is blank the result is empty.
std::string MigrationFirstNonBlank(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    std::string_view trimmed = strings::TrimSpace(t);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

// The identifiers of one memory's shadow objects.
struct LegacyIDs {
  std::string source, snapshot, evidence, item, journal, lineage;
};

// Ids depend only on the path and the content, never on time or attempt, so a rerun over an
// unchanged memory addresses the same objects. An edited memory has a new content hash and
// therefore gets new ids for everything except its lineage.
LegacyIDs LegacyIDsFor(const LegacyInventoryItem& item, std::string_view content) {
  LegacyIDs ids;
  ids.source = stableID("source", {"legacy-memory", item.path, item.content_hash});
  ids.snapshot = stableID("snapshot", {ids.source, item.content_hash});
  // The "0" and the size repeat the span's start and end, so 120 bytes of content are identified
  // by "0" and "120". They must agree with the offsets LegacyShadowFor stores.
  ids.evidence = stableID("evidence", {ids.snapshot, "0", std::to_string(content.size())});
  ids.item = stableID("knowledge", {"legacy-memory", item.path, item.content_hash});
  ids.journal = stableID("migration", {"legacy-memory", item.path, item.content_hash});
  // Leaves the hash out on purpose of the key: sources made from successive edits of one path
  // share this lineage.
  ids.lineage = stableID("lineage", {"legacy-memory", item.path});
  return ids;
}

// The draft objects of one memory and its journal, in commit order.
struct LegacyShadow {
  Source source;
  Snapshot snapshot;
  EvidenceSpan evidence;
  KnowledgeItem item;
  MigrationJournal journal;
};

// Builds the objects in memory only; nothing is stored here. The one content hash serves the
// snapshot, the span and the journal because the span covers the whole content.
LegacyShadow LegacyShadowFor(const memory::Memory& m, const LegacyInventoryItem& inv, const LegacyIDs& ids,
                             const std::string& content, std::string_view project_id, int64_t attempt,
                             const std::string& shadow_op, const Time& now) {
  LegacyShadow s;
  s.source.id = ids.source;
  s.source.type = "manual";
  s.source.title = MigrationFirstNonBlank({m.title, m.name});
  s.source.location = inv.path;
  s.source.lineage_id = ids.lineage;
  s.source.created_at = s.source.updated_at = now;

  s.snapshot = Snapshot{ids.snapshot, ids.source, inv.content_hash, content, "text/markdown", now, 1};

  s.evidence.id = ids.evidence;
  s.evidence.snapshot_id = ids.snapshot;
  s.evidence.start = 0;
  // Offsets count bytes and the end is exclusive, so the span of 120 bytes is 0 to 120.
  s.evidence.end = static_cast<int64_t>(content.size());
  s.evidence.span_hash = inv.content_hash;

  KnowledgeItem& it = s.item;
  it.id = ids.item;
  it.kind = "reference";
  it.capture_mode = "migrated";
  it.title = MigrationFirstNonBlank({m.title, m.description, m.name});
  it.body = content;
  it.summary = m.description;
  it.tags = {"legacy-memory", m.type};
  const bool project_scoped = m.type == memory::kTypeProject || m.type == memory::kTypeReference;
  // Only project and reference memories are tied to the project; other types, or a blank project
  // id, leave project_ids empty.
  if (project_scoped && !strings::TrimSpace(project_id).empty()) it.project_ids = {std::string(project_id)};
  it.source_ids = {ids.source};
  it.evidence_ids = {ids.evidence};
  it.assertion_state = "extracted";
  it.support_state = "single_lineage";
  it.conflict_state = "clear";
  it.validity_state = "current";
  // LegacyCutoverCheck accepts only a draft item, and only a source whose authorized_ops is still
  // empty, which is why none are set above.
  it.lifecycle_state = "draft";
  it.created_at = it.updated_at = now;

  MigrationJournal& j = s.journal;
  j.id = ids.journal;
  j.legacy_ref = inv.path;
  j.legacy_hash = inv.content_hash;
  // The order is fixed: LegacyReadTargets picks source, snapshot, evidence and item by position 0
  // to 3.
  j.target_ids = {ids.source, ids.snapshot, ids.evidence, ids.item};
  j.operation_id = shadow_op;
  j.phase = "shadow";
  j.verified = false;
  // The next run reads this number back and adds one to get its own attempt.
  j.retry_count = attempt;
  j.updated_at = now;
  return s;
}

// Whether the snapshot read back is the memory's content, byte for byte.
bool LegacyShadowVerified(Service& service, const LegacyIDs& ids, const LegacyInventoryItem& inv,
                          const std::string& content) {
  auto stored = service.store().Get("snapshot", ids.snapshot);
  if (!stored) return false;
  // Placed after the null check because it dereferences stored, and before decoding so a payload
  // that fails to decode is wiped too.
  MigrationOnExit wipe{[&] { clearOwnedBytes(service.byteClearObserver, stored->value); }};
  if (service.legacyShadowReadBackHook) service.legacyShadowReadBackHook(stored->value);
  Snapshot back;
  if (DecodePayload(stored->value, &back)) return false;
  // The comparison must be finished before the decoded copy is cleared on the next line.
  const bool same = back.content_hash == inv.content_hash && back.content == content;
  clearBytes(back.content);
  return same;
}

// Commits the journal alone under its own operation id. The payload is cleared before the outcome
// is looked at, so success and failure both leave it wiped; an empty Error means success.
Error LegacyCommitJournal(const Context& ctx, Store& store, const MigrationJournal& journal,
                          const std::string& op, std::string_view reason, const ByteClearObserver& observer) {
  CommitValue v = TRY(MakeCommitValue("migration_journal", journal.id, journal));
  auto r = commitValues(ctx, store, op, reason, std::span<const CommitValue>(&v, 1));
  clearOwnedBytes(observer, v.payload);
  return r ? Error() : r.error();
}

}  // namespace

void to_json(Json& j, const LegacyInventoryItem& v) {
  json::Encode(j, v, kLegacyInventoryItemFields);
}
KESTRUNE_WIRE_RECORD(LegacyInventoryItem, kLegacyInventoryItemFields, "LegacyInventoryItem");
void to_json(Json& j, const LegacyMigrationResult& v) {
  json::Encode(j, v, kLegacyMigrationResultFields);
}
KESTRUNE_WIRE_RECORD(LegacyMigrationResult, kLegacyMigrationResultFields, "LegacyMigrationResult");

// Joins the trimmed description and body with a blank line, so "Uses tabs" and " Indent. " become
// "Uses tabs\n\nIndent."; title, then name, is used only when both are blank. Inventory hashes
// this text and the import stores it, so any change to the format changes the hashes and makes
// migrated memories look new.
std::string legacyContent(std::string_view name, std::string_view title, std::string_view description,
                          std::string_view /*type*/, std::string_view body) {
  std::vector<std::string_view> parts;
  for (std::string_view p : {description, body}) {
    std::string_view trimmed = strings::TrimSpace(p);
    if (!trimmed.empty()) parts.push_back(trimmed);
  }
  if (parts.empty()) return MigrationFirstNonBlank({title, name});
  return strings::Join(parts, "\n\n");
}

Result<std::vector<LegacyInventoryItem>> Service::InventoryLegacyMemory(std::string_view project_dir,
                                                                        std::string_view global_dir) {
  const memory::Store legacy{std::string(project_dir), std::string(global_dir)};
  const std::vector<memory::Memory> memories = legacy.List();
  const std::vector<MigrationJournal> journals =
      TRY(listDecoded<MigrationJournal>(store(), "migration_journal"));
  std::set<std::string, std::less<>> seen;
  for (const MigrationJournal& j : journals) {
    // Journals left in "shadow" or "failed" do not count, so those memories are tried again on the
    // next run. Matching is by hash alone, so a memory at another path with the same text is
    // marked as seen too.
    if (j.verified && (j.phase == "reconcile" || j.phase == "complete")) seen.insert(j.legacy_hash);
  }
  std::vector<LegacyInventoryItem> out;
  out.reserve(memories.size());
  for (const memory::Memory& m : memories) {
    std::string content = legacyContent(m.name, m.title, m.description, m.type, m.body);
    LegacyInventoryItem item{m.name, m.title, m.description, m.type, legacy.Path(m.name), hashBytes(content),
                             false};
    item.already_seen = seen.contains(item.content_hash);
    out.push_back(std::move(item));
  }
  return out;
}

// Each memory is committed separately and the loop stops at the first failure. Memories finished
// before that stay reconciled, and the next run skips them.
Result<LegacyMigrationResult> Service::ShadowMigrateLegacy(const Context& ctx, std::string_view project_dir,
                                                           std::string_view global_dir,
                                                           std::string_view project_id) {
  LegacyMigrationResult result;
  result.inventory = TRY(InventoryLegacyMemory(project_dir, global_dir));
  // Attaches the result so far to the error, so the caller still learns what was imported and
  // skipped before the failure.
  auto fail = [&](const Error& err) { return Fail(Error::WithDetail(err.Text(), result, {err})); };

  const memory::Store legacy{std::string(project_dir), std::string(global_dir)};
  std::map<std::string, memory::Memory, std::less<>> by_name;
  // If two memories share a name, the first one listed is kept. The key is copied before the value
  // is moved, because a pair builds its first member first.
  for (memory::Memory& m : legacy.List()) by_name.emplace(m.name, std::move(m));

  for (const LegacyInventoryItem& inv : result.inventory) {
    if (inv.already_seen) {
      ++result.skipped;
      continue;
    }
    auto found = by_name.find(inv.name);
    // The memories are listed a second time here, so one present in the inventory may be gone by
    // now.
    if (found == by_name.end())
      return fail(Errorf("legacy memory %s disappeared during inventory", inv.name));
    const memory::Memory& m = found->second;
    const std::string content = legacyContent(m.name, m.title, m.description, m.type, m.body);
    const LegacyIDs ids = LegacyIDsFor(inv, content);

    MigrationJournal earlier;
    // The first try is attempt 0. If it left a journal with retry_count 0, the next run is attempt
    // 1, and that number gives its operations ids of their own.
    int64_t attempt = 0;
    if (auto got = store().Get("migration_journal", ids.journal, &earlier)) {
      attempt = earlier.retry_count + 1;
    } else if (!isNotFound(got.error())) {
      return fail(got.error());
    }
    const std::string n = std::to_string(attempt);
    const Time now = utcNow();
    LegacyShadow shadow = LegacyShadowFor(m, inv, ids, content, project_id, attempt,
                                          stableID("op", {"legacy-shadow", ids.journal, n}), now);

    std::vector<CommitValue> values;
    // Covers every way out of this iteration, including each failed add and a failed commit.
    MigrationOnExit wipe{[&] {
      for (CommitValue& v : values) clearOwnedBytes(byteClearObserver, v.payload);
    }};
    auto add = [&](Result<CommitValue> v) -> Error {
      if (!v) return v.error();
      values.push_back(std::move(*v));
      return {};
    };
    if (Error err = add(MakeCommitValue("source", ids.source, shadow.source))) return fail(err);
    // An earlier attempt's snapshot is kept as stored, so the immutable object is
    // written again with the very same bytes instead of a new observation time.
    if (auto stored = store().Get("snapshot", ids.snapshot)) {
      // The stored bytes move into values, so the guard above clears them along with the others.
      values.push_back({"snapshot", ids.snapshot, std::move(stored->value)});
    } else if (!isNotFound(stored.error())) {
      return fail(stored.error());
    } else if (Error err = add(MakeCommitValue("snapshot", ids.snapshot, shadow.snapshot))) {
      return fail(err);
    }
    if (Error err = add(MakeCommitValue("evidence_span", ids.evidence, shadow.evidence))) return fail(err);
    if (Error err = add(MakeCommitValue("knowledge_item", ids.item, shadow.item))) return fail(err);
    if (Error err = add(MakeCommitValue("migration_journal", ids.journal, shadow.journal))) return fail(err);
    // The journal goes in with the objects it names, still unverified. If the run stops after this
    // point, the memory is not counted as seen and will be retried.
    if (auto r = commitValues(ctx, store(), shadow.journal.operation_id,
                              "shadow import legacy Kestrune memory", values);
        !r) {
      return fail(r.error());
    }

    MigrationJournal journal = shadow.journal;
    if (!LegacyShadowVerified(*this, ids, inv, content)) {
      // verified stays false, which keeps the memory out of the seen set and keeps completion from
      // accepting this journal.
      journal.phase = "failed";
      journal.error = "shadow byte verification failed";
      journal.updated_at = now;
      // The failure is recorded where possible; the memory fails either way.
      (void)LegacyCommitJournal(ctx, store(), journal,
                                stableID("op", {"legacy-verify-failed", ids.journal, n}),
                                "record legacy migration verification failure", byteClearObserver);
      return fail(Errorf("legacy memory %s failed shadow verification", m.name));
    }
    // Completion requires exactly this phase together with the verified flag.
    journal.phase = "reconcile";
    journal.verified = true;
    journal.updated_at = now;
    // The journal joins the result only after this commit succeeds; otherwise the stored one
    // remains in "shadow".
    if (Error err =
            LegacyCommitJournal(ctx, store(), journal, stableID("op", {"legacy-reconcile", ids.journal, n}),
                                "verify legacy shadow import", byteClearObserver)) {
      return fail(err);
    }
    result.journals.push_back(std::move(journal));
    ++result.imported;
  }
  return result;
}

namespace {

// The shadow objects of one reconciled journal, read back for the cutover.
struct LegacyTargets {
  Source source;
  Snapshot snapshot;
  EvidenceSpan evidence;
  KnowledgeItem item;
};

// Indexes target_ids without checking its size, so the caller must have made sure there are at
// least four entries.
Result<LegacyTargets> LegacyReadTargets(Service& service, const MigrationJournal& j) {
  LegacyTargets t;
  auto read = [&](std::string_view type, const std::string& id, auto* out) -> Error {
    auto got = service.store().Get(type, id, out);
    if (!got) return got.error();
    // The decoded object is already in out, so the raw payload can be cleared.
    clearOwnedBytes(service.byteClearObserver, got->value);
    return {};
  };
  TRY(read("source", j.target_ids[0], &t.source));
  TRY(read("snapshot", j.target_ids[1], &t.snapshot));
  TRY(read("evidence_span", j.target_ids[2], &t.evidence));
  TRY(read("knowledge_item", j.target_ids[3], &t.item));
  return t;
}

// The bounds test comes first so that the casts and the subtraction for substr cannot go negative.
// With 120 bytes of content, 0 to 120 passes and 0 to 121 is refused.
Error LegacyCutoverCheck(const MigrationJournal& j, const LegacyTargets& t) {
  const int64_t size = static_cast<int64_t>(t.snapshot.content.size());
  if (t.evidence.start < 0 || t.evidence.start > t.evidence.end || t.evidence.end > size) {
    return Errorf("migration journal/%s has an invalid evidence byte range", j.id);
  }
  const std::string_view span = std::string_view(t.snapshot.content)
                                    .substr(static_cast<size_t>(t.evidence.start),
                                            static_cast<size_t>(t.evidence.end - t.evidence.start));
  // Confirms that the objects are still untouched drafts, that they link to each other, and that
  // the span's bytes still hash to the value recorded at import.
  const bool ok = t.source.authorized_ops.empty() && t.item.lifecycle_state == "draft" &&
                  t.snapshot.source_id == t.source.id && t.evidence.snapshot_id == t.snapshot.id &&
                  hashBytes(span) == t.evidence.span_hash;
  if (!ok) return Errorf("migration journal/%s shadow objects failed cutover verification", j.id);
  return {};
}

// Rebuilds a capture request from the stored objects, with the item's body as the selected text
// and the evidence start as its offset.
LiteralCompileInput LegacyCompileInput(const LegacyTargets& t, const Time& now) {
  LiteralCompileInput in;
  CoreCaptureRequest& r = in.request;
  r.source_type = t.source.type;
  r.title = t.item.title;
  r.location = t.source.location;
  r.workspace_root = t.source.workspace_root;
  r.session_path = t.source.session_path;
  r.content = t.snapshot.content;
  r.selection = t.item.body;
  // The request holds a single project, so the first non-blank id is taken, trimmed.
  for (const std::string& p : t.item.project_ids) {
    if (!strings::TrimSpace(p).empty()) {
      r.project_id = std::string(strings::TrimSpace(p));
      break;
    }
  }
  r.tags = t.item.tags;
  r.mime = t.snapshot.mime;
  r.compile_literal = true;
  in.source = t.source;
  in.snapshot = t.snapshot;
  in.evidence = t.evidence;
  in.selected_text = t.item.body;
  in.selection_offset = t.evidence.start;
  in.now = now;
  return in;
}

}  // namespace

// Gathers the changes for all journals and commits them once, so an error on any id returns before
// anything is written. The lock is held across the reads, the hook calls and the commit.
Result<std::vector<MigrationJournal>> Service::CompleteLegacyMigration(
    const Context& ctx, std::span<const std::string> journal_ids) {
  if (!hooks().compile_capture || !hooks().compiled_projection_mutations) {
    return Fail(Error::New("knowledge literal compile is unavailable"));
  }
  std::lock_guard lock(mu());
  const std::vector<std::string> ids = uniqueStrings(journal_ids);
  if (ids.empty()) return Fail(Error::New("migration completion requires journal ids"));

  CommitRequest request;
  MigrationOnExit wipe{[&] {
    for (Mutation& m : request.mutations) clearOwnedBytes(byteClearObserver, m.value);
  }};
  // The built-in schema is queued only when absent; one already stored is left as it is.
  if (auto schema = store().Get("knowledge_schema", kBuiltInKnowledgeSchemaID); !schema) {
    if (!isNotFound(schema.error())) return Fail(schema.error());
    KnowledgeSchema builtin = BuiltInKnowledgeSchema();
    request.mutations.push_back(TRY(NewUpsert("knowledge_schema", builtin.id, builtin)));
  }

  const Time now = utcNow();
  std::vector<MigrationJournal> out;
  for (const std::string& id : ids) {
    MigrationJournal j;
    if (auto got = store().Get("migration_journal", id, &j); !got) return Fail(got.error());
    // Repeating a completed id is harmless: the journal is returned as stored and adds no
    // mutation.
    if (j.verified && j.phase == "complete") {
      out.push_back(std::move(j));
      continue;
    }
    if (!j.verified || j.phase != "reconcile")
      return Fail(Errorf("migration journal/%s is not reconciled", id));
    if (j.target_ids.size() < 4) {
      return Fail(Errorf("migration journal/%s has an incomplete shadow target manifest", id));
    }
    LegacyTargets t = TRY(LegacyReadTargets(*this, j));
    // Must run before the edits below, since it insists on the draft state and empty
    // authorized_ops that they replace.
    TRY(LegacyCutoverCheck(j, t));

    t.source.authorized_ops = {"read", "index"};
    t.source.processing_status = "compiled";
    t.source.text_status = "available";
    t.source.coverage = SourceCoverage{1, 1, 1, {}};
    t.source.last_compiled_snapshot_id = t.snapshot.id;
    t.source.updated_at = now;
    t.item.lifecycle_state = "active";
    t.item.updated_at = now;
    request.mutations.push_back(TRY(NewUpsert("source", t.source.id, t.source)));
    request.mutations.push_back(TRY(NewUpsert("knowledge_item", t.item.id, t.item)));

    // The compile input is taken after the edits, so the hook sees the source already authorized
    // and marked compiled.
    CompiledCapture compiled = TRY(hooks().compile_capture(*this, LegacyCompileInput(t, now)));
    std::vector<Mutation> projected = TRY(hooks().compiled_projection_mutations(t.evidence.id, compiled));
    for (Mutation& m : projected) request.mutations.push_back(std::move(m));

    j.phase = "complete";
    j.updated_at = now;
    request.mutations.push_back(TRY(NewUpsert("migration_journal", j.id, j)));
    out.push_back(std::move(j));
  }

  // Empty when every journal was already complete and the schema exists; then there is nothing to
  // commit.
  if (!request.mutations.empty()) {
    request.operation_id = stableID("op", {"legacy-complete", strings::Join(ids, ":")});
    request.reason = "user confirmed legacy knowledge cutover";
    TRY(store().commit(ctx, /*allow_immutable_rewrite=*/false, request));
  }
  // Gives an order by journal id, whatever order the caller asked in.
  std::stable_sort(out.begin(), out.end(),
                   [](const MigrationJournal& a, const MigrationJournal& b) { return a.id < b.id; });
  return out;
}

}  // namespace kestrune::knowledge
