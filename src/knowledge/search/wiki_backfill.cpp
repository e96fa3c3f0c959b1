/*
 * Brings stored knowledge into the current wiki form in one run under the service lock. Pages on
 * another schema id first get a new revision under the given schema; then knowledge items whose
 * sources no listed page covers are compiled into pages of their own. Each page or item is its own
 * commit, so a failure leaves earlier work in place. The running set of covered source ids keeps
 * two items from producing pages for the same source. Failures gather in a WikiBackfillProgress
 * that travels as the error's detail, where wikiBackfillOnlyPartly can tell a completed run with
 * failures from one that stopped early.
 */
#include "knowledge/search/wiki_backfill.h"

#include <unordered_set>

#include "base/format.h"
#include "base/strings.h"
#include "knowledge/capture/compiler.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"
#include "knowledge/object_map.h"
#include "knowledge/search/wiki.h"
#include "i18n/shown.h"

namespace kestrune::knowledge::search {

namespace {

using BackfillSources = std::map<std::string, Source, std::less<>>;
using BackfillSnapshots = std::map<std::string, Snapshot, std::less<>>;

// The match is exact and case-sensitive: "Topic" is unknown, and BackfillUpgradeRecords then
// stores the page as "reference".
bool BackfillKnownPageKind(std::string_view kind) {
  for (std::string_view k : {"reference", "topic", "entity", "project", "decision", "comparison"}) {
    if (kind == k) return true;
  }
  return false;
}

// The five records refer to one another by id, so upgradeWikiPageSchema writes them in a single
// commit.
struct BackfillUpgrade {
  WikiPage page;
  WikiRevision revision;
  DerivationRun derivation;
  Relation relation;
  KnowledgeEvent event;
};

// The records of the upgrade of page, whose current revision is current.
BackfillUpgrade BackfillUpgradeRecords(const WikiPage& page, const WikiRevision& current,
                                       const KnowledgeSchema& schema, std::vector<std::string> snapshot_ids,
                                       const Time& now) {
  BackfillUpgrade u;
  const std::string version = Sprintf("%d", schema.version);
  WikiRevision& rev = u.revision;
  // Starting from a full copy carries over the content, evidence and sources; the lines below
  // replace just what the upgrade changes.
  rev = current;
  // Must be set before derivation_id, which takes rev.id as an input. The time is not an input to
  // either id, so a retry from the same current revision passes the same values.
  rev.id = stableID("revision", {page.id, "schema-upgrade", schema.id, current.id});
  rev.parent_revision_id = current.id;
  // With current at revision 4 the new one is 5, and parent_revision_id points back to 4.
  rev.revision = current.revision + 1;
  rev.derivation_id = stableID("derivation", {"schema-upgrade", page.id, rev.id});
  rev.schema_id = schema.id;
  rev.compiler_mode = "schema_upgrade";
  rev.editor = std::string(kWikiSchemaUpgradeEditor);
  rev.change_summary = i18n::SayF(i18n::text::kWikiBackfillNoteFmt, schema.version);
  rev.created_at = now;

  u.page = page;
  u.page.current_revision_id = rev.id;
  u.page.schema_id = schema.id;
  if (!BackfillKnownPageKind(u.page.page_kind)) u.page.page_kind = "reference";
  if (strings::TrimSpace(u.page.management_mode).empty()) u.page.management_mode = "automatic";
  // Since ListWikiPages sorts on this time, an upgraded page moves towards the front of the list.
  u.page.updated_at = now;

  // The run and the relation below share this one deduplicated list, which is the evidence of the
  // revision being replaced.
  const std::vector<std::string> evidence = uniqueStrings(rev.evidence_ids);
  DerivationRun& run = u.derivation;
  run.id = rev.derivation_id;
  run.input_snapshot_ids = uniqueStrings(snapshot_ids);
  run.evidence_ids = evidence;
  run.processor = "orvel-knowledge/schema-migration";
  run.processor_version = "1.0.0";
  run.prompt_template_hash = schema.prompt_template_hash;
  run.parameters = {{"knowledge_schema_id", schema.id}, {"knowledge_schema_version", version}};
  run.output_ids = std::vector<std::string>{page.id, rev.id};
  // The hash covers the page and revision as they stand here, so changes to either must be made
  // above this line. A record that cannot be encoded enters the hash as null.
  run.output_hash = hashBytes("{\"page\":" + EncodePayload(u.page).value_or("null") +
                              ",\"revision\":" + EncodePayload(rev).value_or("null") + "}");
  run.replay_level = "bit_exact";
  run.started_at = now;
  run.finished_at = now;

  Relation& rel = u.relation;
  // The relation runs from the new revision to the old one, and its id is built from both ends.
  rel.id = stableID("relation", {rev.id, "supersedes_revision", current.id});
  rel.from_id = rev.id;
  rel.type = "supersedes_revision";
  rel.to_id = current.id;
  rel.evidence_ids = evidence;
  rel.confidence = 1;
  rel.state = "confirmed";
  rel.created_at = now;

  KnowledgeEvent& ev = u.event;
  // Unlike the revision id, this leaves out the current revision, so a page has one event id per
  // schema.
  ev.id = stableID("event", {"schema-upgrade", page.id, schema.id});
  ev.kind = "schema_changed";
  ev.summary = i18n::SayF(i18n::text::kWikiBackfillEventFmt, schema.version);
  ev.object_ids = {page.id, rev.id};
  ev.source_ids = page.source_ids;
  ev.schema_id = schema.id;
  ev.derivation_id = run.id;
  ev.created_at = now;
  return u;
}

// What one item's backfill reads: its first source, span and snapshot, and the
// span's text; nullopt when the item cannot be backfilled from them.
struct BackfillInputs {
  // The pointers borrow from the maps passed to BackfillInputsOf and are valid only while those
  // maps live unchanged; text is a copy of its own.
  const Source* source = nullptr;
  const EvidenceSpan* span = nullptr;
  const Snapshot* snapshot = nullptr;
  std::string text;
};

std::optional<BackfillInputs> BackfillInputsOf(const KnowledgeItem& item, const std::unordered_set<std::string>& covered,
                                               const BackfillSources& sources, const BackfillSnapshots& snapshots,
                                               const EvidenceByID& evidence) {
  // Archived items pass, and the page compiled for them takes over that state in BackfillItem.
  if (item.lifecycle_state == "draft" || item.lifecycle_state == "trashed") return std::nullopt;
  if (item.source_ids.empty() || item.evidence_ids.empty()) return std::nullopt;
  // One covered source rules the item out: with sources {s1, s2} and s2 already covered, nothing
  // is compiled for s1 either.
  for (const std::string& id : item.source_ids) {
    if (covered.contains(id)) return std::nullopt;
  }
  BackfillInputs in;
  auto source = sources.find(item.source_ids.front());
  auto span = evidence.find(item.evidence_ids.front());
  // Only the first source and the first evidence id are tried; there is no fallback to later ones.
  if (source == sources.end() || span == evidence.end()) return std::nullopt;
  auto snapshot = snapshots.find(span->second.snapshot_id);
  // The span's snapshot must belong to that first source, or the text would be credited to the
  // wrong one.
  if (snapshot == snapshots.end() || snapshot->second.source_id != source->second.id) return std::nullopt;
  const EvidenceSpan& e = span->second;
  const std::string& content = snapshot->second.content;
  // Offsets count bytes and end is exclusive: in 10 bytes of content, 4 to 10 gives 6 bytes, while
  // an end of 11 is refused. The three tests together also keep start within the content, so
  // substr cannot throw. An empty span passes here and is refused as blank below.
  if (e.start < 0 || e.end < e.start || static_cast<int64_t>(content.size()) < e.end) return std::nullopt;
  in.text = content.substr(static_cast<size_t>(e.start), static_cast<size_t>(e.end - e.start));
  if (strings::TrimSpace(in.text).empty()) return std::nullopt;
  in.source = &source->second;
  in.span = &e;
  in.snapshot = &snapshot->second;
  return in;
}

// The whole snapshot goes in as content and the evidence text alone as the selection.
capture::CaptureRequest BackfillCompileRequest(const KnowledgeItem& item, const BackfillInputs& in) {
  capture::CaptureRequest r;
  r.source_type = in.source->type;
  r.title = item.title;
  r.location = in.source->location;
  r.workspace_root = in.source->workspace_root;
  r.session_path = in.source->session_path;
  r.content = in.snapshot->content;
  r.selection = in.text;
  // The request holds a single project; BackfillItem puts the item's full project list on the page
  // and claims after compiling.
  r.project_id = item.project_ids.empty() ? "" : item.project_ids.front();
  r.tags = item.tags;
  r.mime = in.snapshot->mime;
  r.compile_literal = true;
  r.continuous_sync = in.source->continuous_sync;
  return r;
}

// Applied to the compiled page and to each claim, so they start with the item's states instead of
// those the compiler gave them.
template <class Record>
void BackfillTakeItemStates(Record& r, const KnowledgeItem& item) {
  r.assertion_state = item.assertion_state;
  r.support_state = item.support_state;
  r.conflict_state = item.conflict_state;
  r.validity_state = item.validity_state;
  r.lifecycle_state = item.lifecycle_state;
}

// Compiles and commits one item; returns the source ids its page now covers.
Result<std::vector<std::string>> BackfillItem(const Context& ctx, Service& service, const KnowledgeItem& item,
                                              const BackfillInputs& in, const BackfillSources& sources) {
  // The source is read before anything else: the commit's precondition then refuses
  // any change another writer makes to it while this item is compiled.
  Source source;
  const StoredObject stored = TRY(service.store().Get("source", in.source->id, &source));
  const Time now = utcNow(service.clock());
  capture::literalCompilation compiled = TRY(capture::compileCapture(
      service, {}, in.text, BackfillCompileRequest(item, in), *in.source, *in.snapshot, *in.span, now));
  // Ids without a stored source are dropped, so the page, revision and claims cite only sources
  // present in the map.
  const std::vector<std::string> valid = validSourceIDs(item.source_ids, sources);
  compiled.page.project_ids = item.project_ids;
  compiled.page.source_ids = valid;
  BackfillTakeItemStates(compiled.page, item);
  compiled.revision.source_ids = valid;
  for (Claim& c : compiled.claims) {
    c.project_ids = item.project_ids;
    c.source_ids = valid;
    BackfillTakeItemStates(c, item);
  }
  // The mutations are built from compiled, so every override above has to be made before this call
  // to reach the store.
  std::vector<Mutation> mutations = TRY(capture::compiledProjectionMutations(in.span->id, compiled));
  // The source's new status goes into the same commit as the page, so it cannot read "compiled"
  // without the page being there.
  source.processing_status = "compiled";
  source.text_status = "available";
  source.coverage = SourceCoverage{.units_total = 1, .units_readable = 1, .units_compiled = 1, .failed_units = {}};
  source.last_compiled_snapshot_id = in.snapshot->id;
  source.updated_at = now;
  mutations.push_back(TRY(NewUpsert("source", source.id, source)));
  CommitRequest request;
  // The source's hash is part of the id, so an attempt made after the source has changed counts as
  // a different operation.
  request.operation_id = wikiBackfillOperationID(item.id, in.span->id, stored.object_hash);
  request.reason = "backfill readable Wiki projection for activated legacy knowledge";
  request.mutations = std::move(mutations);
  request.preconditions = {{.type = "source", .id = source.id, .expected_hash = stored.object_hash}};
  TRY(service.store().Commit(ctx, request));
  return valid;
}

// The run under the lock; progress is kept up to date for the caller's error. One
// page's or one item's failure is recorded and the run goes on with the others: a
// single record the store refuses must not keep every other one from its page, nor
// the library from opening.
Error BackfillRun(const Context& ctx, Service& service, const KnowledgeSchema& schema, WikiBackfillProgress& progress) {
  // Archived records are included and trashed ones left out; the empty project id means all
  // projects.
  const ListOptions all{.project_id = "", .include_archived = true, .include_trashed = false};
  const std::vector<KnowledgeItem> items = TRY(service.ListKnowledgeItems(all));
  // Pages that ListWikiPages withholds, such as drafts, are neither upgraded below nor counted as
  // covering their sources.
  const std::vector<WikiPage> pages = TRY(ListWikiPages(service, all));
  std::unordered_set<std::string> covered;
  for (const WikiPage& p : pages) covered.insert(p.source_ids.begin(), p.source_ids.end());
  Store& store = service.store();
  const BackfillSources sources = TRY(objectMapByID<Source>(store, "source"));
  const BackfillSnapshots snapshots = TRY(objectMapByID<Snapshot>(store, "snapshot"));
  const EvidenceByID evidence = TRY(objectMapByID<EvidenceSpan>(store, "evidence_span"));
  for (const WikiPage& page : pages) {
    // Pages already on this schema are skipped, so a repeated run does not add another revision to
    // them.
    if (page.lifecycle_state == "trashed" || page.lifecycle_state == "purged" || page.schema_id == schema.id) continue;
    // Cancellation leaves the function at once, with finished still false and the progress so far
    // kept for the caller.
    TRY(ctx.Err());
    Result<WikiPage> upgraded = upgradeWikiPageSchema(ctx, service, evidence, page, schema);
    if (!upgraded) {
      // Checked again because the failure may itself come from cancellation, which should end the
      // run and not be recorded against this page.
      TRY(ctx.Err());
      progress.failures.push_back({.kind = "wiki_page", .id = page.id, .title = page.title, .error = upgraded.error()});
      continue;
    }
    // An empty id means the page had nothing to upgrade, which is neither counted nor a failure.
    if (!upgraded->id.empty()) ++progress.count;
  }
  for (const KnowledgeItem& item : items) {
    const std::optional<BackfillInputs> in = BackfillInputsOf(item, covered, sources, snapshots, evidence);
    if (!in) continue;
    TRY(ctx.Err());
    Result<std::vector<std::string>> valid = BackfillItem(ctx, service, item, *in, sources);
    if (!valid) {
      TRY(ctx.Err());
      progress.failures.push_back({.kind = "knowledge_item", .id = item.id, .title = item.title, .error = valid.error()});
      continue;
    }
    // Updated as the loop goes: once an item with source s1 is compiled, a later item with {s1,
    // s2} is skipped. A failed item adds nothing, so a later one sharing its source still gets its
    // turn.
    covered.insert(valid->begin(), valid->end());
    ++progress.count;
  }
  // Reached only when both loops have run to the end, though failures may have been recorded on
  // the way.
  progress.finished = true;
  return {};
}

}  // namespace

std::vector<std::string> validSourceIDs(std::span<const std::string> ids,
                                        const std::map<std::string, Source, std::less<>>& sources) {
  // Repeats go first, then unknown ids: {a, a, x} with only a stored gives {a}.
  std::vector<std::string> out = uniqueStrings(std::vector<std::string>(ids.begin(), ids.end()));
  std::erase_if(out, [&](const std::string& id) { return !sources.contains(id); });
  return out;
}

Result<WikiPage> upgradeWikiPageSchema(const Context& ctx, Service& service, const EvidenceByID& evidence,
                                       const WikiPage& page, const KnowledgeSchema& schema) {
  // An empty WikiPage is the result for "nothing to upgrade", and BackfillRun recognises it by its
  // empty id.
  if (strings::TrimSpace(page.current_revision_id).empty()) return WikiPage{};
  WikiRevision current;
  auto got = service.store().Get("wiki_revision", page.current_revision_id, &current);
  if (!got) {
    // A current revision that is not in the store means there is nothing to upgrade from; other
    // read errors are passed on as failures.
    if (isNotFound(got.error())) return WikiPage{};
    return Fail(got.error());
  }
  const Time now = utcNow(service.clock());
  std::vector<std::string> snapshot_ids;
  for (const std::string& id : current.evidence_ids) {
    if (auto it = evidence.find(id); it != evidence.end()) snapshot_ids.push_back(it->second.snapshot_id);
  }
  // Without a snapshot reached through the evidence, the derivation run would have no input to
  // name, so the page stays on its old schema.
  if (snapshot_ids.empty()) return WikiPage{};
  const BackfillUpgrade u = BackfillUpgradeRecords(page, current, schema, std::move(snapshot_ids), now);
  CommitRequest request;
  // Built from the current revision as well, so a page whose current revision has since changed
  // gets a new operation id for the same schema.
  request.operation_id = stableID("op", {"schema-upgrade", page.id, schema.id, current.id});
  request.reason = "append immutable Orvel Knowledge schema migration revision";
  request.mutations.push_back(TRY(NewUpsert("wiki_page", u.page.id, u.page)));
  request.mutations.push_back(TRY(NewUpsert("wiki_revision", u.revision.id, u.revision)));
  request.mutations.push_back(TRY(NewUpsert("derivation_run", u.derivation.id, u.derivation)));
  request.mutations.push_back(TRY(NewUpsert("relation", u.relation.id, u.relation)));
  request.mutations.push_back(TRY(NewUpsert("knowledge_event", u.event.id, u.event)));
  TRY(service.store().Commit(ctx, request));
  return u.page;
}

Result<int64_t> BackfillWikiProjections(const Context& ctx, Service& service) {
  const KnowledgeSchema schema = TRY(service.EnsureKnowledgeSchema(ctx));
  auto lock = TRY(service.lockOperation());
  WikiBackfillProgress progress;
  // An error here means the run stopped early; the progress goes along as detail so that the work
  // already committed is not lost from view.
  if (Error err = BackfillRun(ctx, service, schema, progress)) {
    return Fail(Error::WithDetail(err.Text(), std::move(progress), {err}));
  }
  if (!progress.failures.empty()) {
    // Copied, not referenced, because progress is moved into the error on the next line. The first
    // failure supplies the text, and the full list stays in the detail.
    const Error first = progress.failures.front().error;
    return Fail(Error::WithDetail(first.Text(), std::move(progress), {first}));
  }
  // Counts upgraded pages and newly compiled items together; a caller gets this plain number only
  // when nothing failed.
  return progress.count;
}

std::string wikiBackfillOperationID(std::string_view item_id, std::string_view span_id,
                                    std::string_view source_hash) {
  return stableID("op", {"wiki-backfill", std::string(item_id), std::string(span_id), std::string(source_hash)});
}

// True when the run reached its end but some records failed. A run cancelled after one failure
// gives false because finished was never set, as does an error without this detail.
bool wikiBackfillOnlyPartly(const Error& err) {
  const WikiBackfillProgress* progress = err.As<WikiBackfillProgress>();
  return progress != nullptr && progress->finished && !progress->failures.empty();
}

}  // namespace kestrune::knowledge::search
