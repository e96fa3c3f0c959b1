// The user's edit of a wiki page, its restore of an earlier revision and the
// lifecycle change (declared in wiki.h).
#include <algorithm>
#include <unordered_set>

#include "base/format.h"
#include "base/strings.h"
#include "knowledge/capture/compiler.h"
#include "knowledge/capture/conversation.h"
#include "knowledge/capture/lineage.h"
#include "knowledge/capture/protected_spans.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"
#include "knowledge/search/wiki.h"
#include "i18n/shown.h"

namespace kestrune::knowledge::search {

namespace {

// Everything one edit builds before it is turned into mutations.
struct WikiEditRecords {
  Source source;
  Snapshot snapshot;
  WikiPage page;
  WikiRevision revision;
  // Filled in step with claims: spans[i] is the one evidence span that claims[i] cites.
  std::vector<EvidenceSpan> spans;
  std::vector<Claim> claims;
  // Claims handed back by capture::retirePriorClaims; they are written in the same commit as the
  // new claims that take their place.
  std::vector<Claim> retired;
  std::vector<Relation> relations;
  KnowledgeEvent event;
};

// Refuses a request any of whose texts holds a secret; a failure of the screening
// refuses it too, since the text then counts as unscreened.
Error WikiEditScreen(Service& service, const UpdateWikiPageRequest& r) {
  const SensitiveTextClassifier& classify = service.hooks().classify_sensitive_text;
  // With no classifier installed nothing can be screened, so the edit is refused instead of being
  // stored unscreened.
  if (!classify) return kErrProtectedVaultUnavailable;
  // The views borrow from r, which must stay unchanged until the loop below is done.
  std::vector<std::string_view> texts = {r.title, r.summary, r.body, r.change_summary};
  for (const std::string& tag : r.tags) texts.push_back(tag);
  for (std::string_view text : texts) {
    auto spans = capture::highConfidenceProtectedSpansObserved(text, classify, service.byteClearObserver);
    if (!spans || !spans->empty()) return kErrWikiEditProtected;
  }
  return {};
}

// A relation of the edit.
Relation WikiEditRelation(std::string_view from, std::string_view type, std::string_view to,
                          std::vector<std::string> evidence, const Time& now) {
  Relation r;
  // The id covers the two ends and the type but not the evidence, so writing the same triple again
  // replaces the stored relation instead of adding a second one.
  r.id = stableID("relation", {from, type, to});
  r.from_id = std::string(from);
  r.type = std::string(type);
  r.to_id = std::string(to);
  r.evidence_ids = std::move(evidence);
  r.confidence = 1;
  r.state = "confirmed";
  r.created_at = now;
  return r;
}

// Titles are compared in their normalizeText form. The page itself is skipped, so an edit may keep
// its title, and trashed pages do not hold theirs; an archived page still does. Each check decodes
// the whole list of pages.
Error WikiEditCheckTitle(Store& store, const WikiPage& page, std::string_view title) {
  const std::vector<WikiPage> pages = TRY(listDecoded<WikiPage>(store, "wiki_page"));
  const std::string wanted = normalizeText(title);
  for (const WikiPage& other : pages) {
    if (other.id == page.id || other.lifecycle_state == "trashed") continue;
    if (normalizeText(other.title) == wanted) return kErrWikiTitleTaken;
  }
  return {};
}

// The page's edit source, rebuilt by every edit; only its first createdAt survives.
Result<Source> WikiEditSource(Store& store, const WikiPage& page, std::string_view title, const Time& now) {
  Source s;
  // The id depends on the page alone, so the edits of one page share a single source, and each new
  // body becomes another snapshot under it.
  s.id = stableID("source", {"user-wiki-edit", page.id});
  s.lineage_id = stableID("lineage", {"user-wiki-edit", page.id});
  s.type = "manual";
  s.title = i18n::SayF(i18n::text::kWikiUserEditSourceFmt, title);
  s.location = "kestrune://knowledge/wiki/" + page.id;
  s.authorized_ops = {"read", "index"};
  s.created_at = now;
  s.updated_at = now;
  Source stored;
  auto got = store.Get("source", s.id, &stored);
  if (got) {
    // Without this, each edit would move the source's creation time to now. Not finding the source
    // is the normal case of a first edit; other read errors end the edit.
    s.created_at = stored.created_at;
  } else if (!isNotFound(got.error())) {
    return Fail(got.error());
  }
  return s;
}

// The snapshot of body; the stored one, unchanged, when an earlier edit had this body.
Result<Snapshot> WikiEditSnapshot(Service& service, const Source& source, std::string_view body,
                                  std::string_view content_hash, const Time& now) {
  Snapshot snap;
  // The same body under the same source gives the same id. Editing to A, then to B, then back to A
  // finds the snapshot of the first A, which is returned with its own version and observed_at.
  snap.id = stableID("snapshot", {source.id, content_hash});
  snap.source_id = source.id;
  snap.content_hash = std::string(content_hash);
  snap.content = std::string(body);
  snap.mime = "text/markdown";
  snap.observed_at = now;
  snap.version = TRY(capture::nextSnapshotVersion(service, source.id, snap.id));
  Snapshot stored;
  auto got = service.store().Get("snapshot", snap.id, &stored);
  if (got) return stored;
  if (!isNotFound(got.error())) return Fail(got.error());
  return snap;
}

// The offsets are bytes of body, with end one past the last byte: a whole body of 33 bytes is 0 to
// 33. The id is built from the snapshot and "start:end", so body must be the text the snapshot
// holds, or the span would point at the wrong place.
EvidenceSpan WikiEditSpan(const Snapshot& snap, std::string_view body, int64_t start, int64_t end,
                          std::string span_hash) {
  EvidenceSpan e;
  e.id = stableID("evidence", {snap.id, Sprintf("%d:%d", start, end)});
  e.snapshot_id = snap.id;
  e.structure_path = "wiki/body";
  e.start = start;
  e.end = end;
  const capture::LineRange lines = capture::lineRangeForBytes(body, start, end);
  e.line_start = lines.first;
  e.line_end = lines.last;
  e.speaker_role = "user";
  e.span_hash = std::move(span_hash);
  return e;
}

// Reads the page, the revision title and the source from rec, so those must be filled in before
// the first claim is made. The claim takes the page's projects and cites the edit's own source,
// not the page's earlier ones.
Claim WikiEditClaim(std::string id, const WikiEditRecords& rec, std::string value, const EvidenceSpan& span,
                    const Time& now) {
  Claim c;
  c.id = std::move(id);
  c.page_id = rec.page.id;
  c.subject = rec.revision.title;
  c.predicate = "用户陈述";
  c.value = std::move(value);
  c.project_ids = rec.page.project_ids;
  c.source_ids = {rec.source.id};
  c.evidence_ids = {span.id};
  c.speaker_roles = {"user"};
  c.assertion_state = "user_authored";
  c.support_state = "single_lineage";
  c.conflict_state = "clear";
  c.validity_state = "current";
  c.lifecycle_state = "active";
  c.created_at = now;
  c.updated_at = now;
  return c;
}

// One span and one claim per sentence (a sentence repeated in the same comparison
// form counts once, at its first place), else one over the whole body.
void WikiEditClaims(WikiEditRecords& rec, const Time& now) {
  const std::string& body = rec.revision.body;
  std::unordered_set<std::string> seen;
  // The limit applies to what the extractor returns; repeats are dropped afterwards, so the page
  // may end up with fewer claims than the limit.
  for (const capture::literalClaimSpan& s : capture::extractLiteralClaims(body, kWikiEditClaimLimit)) {
    const std::string form = normalizeText(s.text);
    if (!seen.insert(form).second) continue;
    EvidenceSpan span = WikiEditSpan(rec.snapshot, body, s.start, s.end, hashBytes(s.text));
    // The id uses the normalized form, the same key as seen, so two claims of one revision do not
    // share an id through a repeated sentence. The revision id in it gives the same sentence a new
    // claim in the next edit. The claim copies the span's id, so it has to be made before the span
    // is moved away.
    rec.claims.push_back(WikiEditClaim(stableID("claim", {rec.page.id, rec.revision.id, form}), rec, s.text, span, now));
    rec.spans.push_back(std::move(span));
  }
  // No sentence was extracted. The body is not empty here, since WikiEditCommit refuses an empty
  // one, so the page still gets one claim with evidence behind it.
  if (!rec.spans.empty()) return;
  const auto length = static_cast<int64_t>(body.size());
  EvidenceSpan span = WikiEditSpan(rec.snapshot, body, 0, length, rec.snapshot.content_hash);
  rec.claims.push_back(WikiEditClaim(stableID("claim", {rec.page.id, rec.revision.id}), rec, body, span, now));
  rec.spans.push_back(std::move(span));
}

// Runs after the claims are made and revision.evidence_ids is set, since it copies both.
void WikiEditRelations(WikiEditRecords& rec, const Time& now) {
  const std::string& page = rec.page.id;
  rec.relations.push_back(WikiEditRelation(page, "has_revision", rec.revision.id, {}, now));
  for (const Claim& c : rec.claims) rec.relations.push_back(WikiEditRelation(page, "contains_claim", c.id, {}, now));
  // Page and edit source are the same for each edit of a page, so this relation keeps its id and a
  // later edit replaces its evidence with that of the newest revision.
  rec.relations.push_back(WikiEditRelation(page, "derived_from", rec.source.id, rec.revision.evidence_ids, now));
  rec.relations.push_back(
      WikiEditRelation(rec.revision.id, "supersedes_revision", rec.revision.parent_revision_id, {}, now));
}

// Turns the records into one list for a single commit, so that page, revision, claims and evidence
// are stored together. The first record that cannot be encoded ends the edit before anything is
// written.
Result<std::vector<Mutation>> WikiEditMutations(const WikiEditRecords& rec) {
  std::vector<Mutation> out;
  out.push_back(TRY(NewUpsert("source", rec.source.id, rec.source)));
  out.push_back(TRY(NewUpsert("snapshot", rec.snapshot.id, rec.snapshot)));
  out.push_back(TRY(NewUpsert("wiki_page", rec.page.id, rec.page)));
  out.push_back(TRY(NewUpsert("wiki_revision", rec.revision.id, rec.revision)));
  for (const EvidenceSpan& e : rec.spans) out.push_back(TRY(NewUpsert("evidence_span", e.id, e)));
  for (const Claim& c : rec.claims) out.push_back(TRY(NewUpsert("claim", c.id, c)));
  for (const Claim& c : rec.retired) out.push_back(TRY(NewUpsert("claim", c.id, c)));
  for (const Relation& r : rec.relations) out.push_back(TRY(NewUpsert("relation", r.id, r)));
  out.push_back(TRY(NewUpsert("knowledge_event", rec.event.id, rec.event)));
  return out;
}

// The records of the edit of stored_page (whose parent revision is parent).
Result<WikiEditRecords> WikiEditBuild(Service& service, const UpdateWikiPageRequest& r, const WikiPage& stored_page,
                                      const WikiRevision& parent) {
  // One time for the whole edit, so its new records agree on when it happened.
  const Time now = utcNow(service.clock());
  const KnowledgeSchema schema = TRY(service.ActiveKnowledgeSchema());
  const std::string content_hash = hashBytes(r.body);
  WikiEditRecords rec;
  // Starts from the stored page, so fields not set below, such as the projects and the lifecycle
  // state, carry over.
  rec.page = stored_page;
  // The ids build on each other: the source id goes into the snapshot id, that into the revision
  // id, and that into the claim ids. The steps cannot be reordered.
  rec.source = TRY(WikiEditSource(service.store(), stored_page, r.title, now));
  rec.snapshot = TRY(WikiEditSnapshot(service, rec.source, r.body, content_hash, now));

  WikiRevision& rev = rec.revision;
  rev.revision = parent.revision + 1;
  // The number is part of the id because a body can come back with the same snapshot. If revision
  // 2 and a later revision 5 have the same body, they still have different ids.
  rev.id = stableID("revision", {stored_page.id, "user", rec.snapshot.id, Sprintf("%d", rev.revision)});
  rev.page_id = stored_page.id;
  rev.parent_revision_id = parent.id;
  rev.title = r.title;
  rev.body = r.body;
  rev.summary = strings::TrimSpace(r.summary).empty() ? capture::summarizeLiteral(r.body) : strings::Trimmed(r.summary);
  rev.tags = uniqueStrings(r.tags);
  rev.source_ids = uniqueStrings(stored_page.source_ids, std::vector<std::string>{rec.source.id});
  rev.schema_id = schema.id;
  rev.compiler_mode = "user_edit";
  rev.editor = "user";
  rev.change_summary = strings::TrimSpace(r.change_summary).empty() ? std::string(i18n::Say(i18n::text::kWikiUserEditNote))
                                                                     : strings::Trimmed(r.change_summary);
  rev.created_at = now;

  WikiEditClaims(rec, now);
  // Has to follow WikiEditClaims, which fills the spans.
  rev.evidence_ids = capture::evidenceIDs(rec.spans);
  // Gets the page as stored, whose claim_ids still name the claims of the earlier revision;
  // rec.page has its list replaced further down.
  rec.retired = TRY(capture::retirePriorClaims(service, rec.claims, now, stored_page));

  // The page repeats the title, summary, body, tags and sources of its current revision, so these
  // must be set from rev and change together with current_revision_id.
  WikiPage& page = rec.page;
  page.title = rev.title;
  page.summary = rev.summary;
  page.body = rev.body;
  page.tags = rev.tags;
  page.slug = capture::wikiSlug(rev.title, page.id);
  page.current_revision_id = rev.id;
  page.source_ids = rev.source_ids;
  page.claim_ids.clear();
  for (const Claim& c : rec.claims) page.claim_ids.push_back(c.id);
  page.assertion_state = "user_authored";
  // Being on the active schema also means that the schema backfill has no upgrade to make on this
  // page.
  page.schema_id = schema.id;
  page.management_mode = "user_curated";
  page.updated_at = now;

  WikiEditRelations(rec, now);
  rec.event.id = stableID("event", {"user-edit", page.id, rev.id});
  rec.event.kind = "user_edited";
  rec.event.summary = std::string(i18n::Say(i18n::text::kWikiUserReviewedEvent));
  rec.event.object_ids = {page.id, rev.id};
  rec.event.source_ids = page.source_ids;
  rec.event.schema_id = schema.id;
  rec.event.created_at = now;
  return rec;
}

// The edit under the service lock, up to and including its commit; returns the page id.
Result<std::string> WikiEditCommit(const Context& ctx, Service& service, UpdateWikiPageRequest& r) {
  // Trimmed in place, before anything else, so that the screening, the hash, the snapshot and the
  // span offsets all work on the same text. A title or body of blanks alone counts as missing.
  r.page_id = strings::Trimmed(r.page_id);
  r.title = strings::Trimmed(r.title);
  r.body = strings::Trimmed(r.body);
  if (r.page_id.empty() || r.title.empty() || r.body.empty()) return Fail(kErrWikiEditRequired);
  // Screened before the store is touched, so a refused text reaches no record.
  TRY(WikiEditScreen(service, r));
  if (Error err = service.ensureObjectReadable(r.page_id)) return Fail(err);
  Store& store = service.store();
  WikiPage page;
  // The hash in stored is the one the page had when read; the commit's precondition below compares
  // against it.
  const StoredObject stored = TRY(store.Get("wiki_page", r.page_id, &page));
  TRY(WikiEditCheckTitle(store, page, r.title));
  WikiRevision parent;
  // The current revision must be stored, because the new one takes its number and parent from it;
  // otherwise the edit fails here.
  TRY(store.Get("wiki_revision", page.current_revision_id, &parent));
  const WikiEditRecords rec = TRY(WikiEditBuild(service, r, page, parent));
  CommitRequest request;
  // Once this edit is in, the next one starts from its revision: after revision 4 comes 5, with
  // another revision id and so another operation id.
  request.operation_id = stableID("op", {"wiki-update", page.id, rec.revision.id});
  request.reason = "user edited Orvel Knowledge wiki";
  request.mutations = TRY(WikiEditMutations(rec));
  // Another process may have changed the page since it was read: its change wins,
  // and this edit is refused rather than written over it.
  request.preconditions = {{.type = "wiki_page", .id = page.id, .expected_hash = stored.object_hash}};
  TRY(store.Commit(ctx, request));
  return page.id;
}

// Matches exactly, without trimming or folding case, so " active" is refused.
bool WikiLifecycleSupported(std::string_view state) {
  return state == "active" || state == "archived" || state == "trashed";
}

}  // namespace

std::string wikiLifecycleTimeText(const Time& t) {
  const Time::Civil f = t.UTC().Fields();
  std::string fraction;
  if (f.nanosecond != 0) {
    // Nine digits with the trailing zeros cut: 120000000 nanoseconds become ".12". A whole second
    // gets no fraction at all. The loop stops before the dot, since a nonzero value has a nonzero
    // digit.
    fraction = Sprintf(".%09d", f.nanosecond);
    while (fraction.back() == '0') fraction.pop_back();
  }
  return Sprintf("%04d-%02d-%02d %02d:%02d:%02d%s +0000 UTC", f.year, f.month, f.day, f.hour, f.minute, f.second,
                 fraction);
}

// Holds the service lock from before the page is read until the detail is loaded, which
// WikiEditCommit relies on its caller to do.
Result<WikiPageDetail> UpdateWikiPage(const Context& ctx, Service& service, UpdateWikiPageRequest request) {
  auto lock = TRY(service.lockOperation());
  const std::string page_id = TRY(WikiEditCommit(ctx, service, request));
  auto detail = GetWikiPage(service, page_id);
  // The edit is already stored at this point and just the reading back failed.
  // kErrWikiEditCommitted is joined in so that a caller can tell this from a refused edit; sending
  // the edit again would add another revision.
  if (!detail) return Fail(Join({detail.error(), kErrWikiEditCommitted}));
  return detail;
}

// A restore is an ordinary edit with the old texts: restoring revision 2 of a page at revision 5
// writes revision 6 with 5 as its parent. It therefore goes through the same screening and title
// check, and fails if another page has taken the old title. UpdateWikiPage takes the lock, so it
// is not taken here.
Result<WikiPageDetail> RestoreWikiRevision(const Context& ctx, Service& service, std::string_view page_id,
                                           std::string_view revision_id) {
  WikiRevision revision;
  TRY(service.store().Get("wiki_revision", strings::TrimSpace(revision_id), &revision));
  if (revision.page_id != strings::TrimSpace(page_id)) return Fail(kErrWikiRevisionOfOtherPage);
  UpdateWikiPageRequest request;
  request.page_id = std::string(page_id);
  request.title = revision.title;
  request.summary = revision.summary;
  request.body = revision.body;
  request.tags = revision.tags;
  request.change_summary = i18n::SayF(i18n::text::kWikiRestoreNoteFmt, revision.revision);
  return UpdateWikiPage(ctx, service, std::move(request));
}

// Changes the state and updated_at of the page record alone; no revision, claim or event is
// written.
Result<WikiPage> SetWikiLifecycle(const Context& ctx, Service& service, std::string_view page_id,
                                  std::string_view state) {
  if (!WikiLifecycleSupported(state)) return Fail(Errorf("unsupported wiki lifecycle %q", state));
  auto lock = TRY(service.lockOperation());
  const std::string id = strings::Trimmed(page_id);
  if (Error err = service.ensureObjectReadable(id)) return Fail(err);
  WikiPage page;
  const StoredObject stored = TRY(service.store().Get("wiki_page", id, &page));
  page.lifecycle_state = std::string(state);
  page.updated_at = utcNow(service.clock());
  Mutation m = TRY(NewUpsert("wiki_page", page.id, page));
  CommitRequest request;
  // The time is part of the operation id, so archiving a page, making it active and archiving it
  // again are separate operations, not repeats of the first.
  request.operation_id = stableID("op", {"wiki-lifecycle", page.id, state, wikiLifecycleTimeText(page.updated_at)});
  request.reason = "update Orvel Knowledge wiki lifecycle";
  request.mutations = {std::move(m)};
  // If the page has changed in the store since it was read above, the commit is refused, so the
  // other change is not overwritten.
  request.preconditions = {{.type = "wiki_page", .id = page.id, .expected_hash = stored.object_hash}};
  auto committed = service.store().Commit(ctx, request);
  // Keeps the store's error text and cause, and attaches the page with the requested state already
  // set, which is not what the store held when it was read.
  if (!committed) return Fail(Error::WithDetail(committed.error().Text(), page, {committed.error()}));
  return page;
}

}  // namespace kestrune::knowledge::search
