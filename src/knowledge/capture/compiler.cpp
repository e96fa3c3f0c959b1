/*
 * Compiles captured text into a wiki page without rewriting it: sentences become evidence spans
 * and claims, the title and tags become entities, and relations tie these to the page and its new
 * revision. compileCapture runs the stages in a fixed order, because ids feed later ids and
 * conflict detection must finish before prior claims are settled and the output is hashed. It
 * reads the store but writes nothing; compiledProjectionMutations turns the result into upserts
 * for the caller to commit. Ids are derived from content and parent ids, so compiling the same
 * capture again reaches the same records and keeps their creation times.
 */
#include "knowledge/capture/compiler.h"

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "knowledge/capture/claim_conflicts.h"
#include "knowledge/capture/conversation.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"
#include "knowledge/schema.h"
#include "i18n/shown.h"

namespace kestrune::knowledge::capture {

namespace {

constexpr std::string_view kCompilerName = kLiteralCompilerName;
// Part of the derivation id, so another version value yields a new derivation run for the same
// revision.
constexpr std::string_view kCompilerVersion = kLiteralCompilerVersion;
// Counted for each span, not for the whole capture. Sentences past the limit yield no claim, but
// the revision body still holds the full text.
constexpr int kSentencesPerSpan = 32;

// A newline counts as an end, so headings and list items become pieces of their own. The escapes
// are the ideographic full stop and the full-width !, ? and ;.
bool sentenceBoundary(char32_t r) {
  switch (r) {
    case U'\n':
    case U'.':
    case U'!':
    case U'?':
    case U';':
    case U'\u3002':
    case U'\uFF01':
    case U'\uFF1F':
    case U'\uFF1B':
      return true;
    default:
      return false;
  }
}

// The stored record of type/id, or nullopt when none is stored; other errors pass.
template <class T>
Result<std::optional<T>> compilerStored(Service& service, std::string_view type, std::string_view id) {
  T value;
  auto got = service.store().Get(type, id, &value);
  if (!got) {
    // Only "not found" turns into an empty optional. Treating other failures the same way would
    // make a stored record look new and lose its creation time.
    if (isNotFound(got.error())) return std::optional<T>();
    return Fail(got.error());
  }
  return std::optional<T>(std::move(value));
}

// The defaults describe the first revision of a page: number 1 and no parent.
struct RevisionPlace {
  int64_t number = 1;
  std::string parent;
};

// Returns the stored number and parent when the revision exists already, so a repeated compile
// does not become a new version or its own parent. Otherwise it is one above the page's highest
// stored number, with that revision as parent: stored revisions 1 and 3 give 4 with revision 3 as
// parent, in whatever order they are listed.
Result<RevisionPlace> revisionPlace(Service& service, std::string_view page_id,
                                    std::string_view revision_id) {
  std::vector<WikiRevision> stored = TRY(listDecoded<WikiRevision>(service.store(), "wiki_revision"));
  RevisionPlace place;
  for (const WikiRevision& r : stored) {
    if (r.id == revision_id) return RevisionPlace{r.revision, r.parent_revision_id};
    if (r.page_id == page_id && r.revision >= place.number) place = RevisionPlace{r.revision + 1, r.id};
  }
  return place;
}

// "mixed" names no single speaker, so like an empty role it gives no role at all.
std::vector<std::string> claimSpeakerRoles(std::string_view role) {
  if (role.empty() || role == "mixed") return {};
  return {std::string(role)};
}

// The subject is the page title and the predicate is fixed, so claims compiled under one title all
// share a statement and differ by value. Conflict detection compares statements, hence a later
// compile with other wording can meet the earlier claims. The page's title, projects and sources
// must be set before this is called.
Claim literalClaimBase(std::string id, const WikiPage& page, std::string value, const Time& now) {
  Claim c;
  c.id = std::move(id);
  c.page_id = page.id;
  c.subject = page.title;
  c.predicate = "原文陈述";
  c.value = std::move(value);
  c.project_ids = page.project_ids;
  c.source_ids = page.source_ids;
  c.assertion_state = "extracted";
  c.support_state = "single_lineage";
  c.conflict_state = "clear";
  c.validity_state = "current";
  c.lifecycle_state = "active";
  c.created_at = now;
  c.updated_at = now;
  return c;
}

// Cuts the sentences of one compiled span into evidence spans and claims.
Error compileSpan(Service& service, const EvidenceSpan& span, const CaptureRequest& request,
                  const Snapshot& snapshot, const WikiPage& page, const Time& now, literalCompilation& out) {
  const std::string_view content = snapshot.content;
  const int64_t len = static_cast<int64_t>(content.size());
  // Checked before the casts below: a negative offset would turn into a huge size_t, and substr
  // throws when the start lies beyond the content.
  if (span.start < 0 || span.start > span.end || span.end > len) {
    return Errorf("capture evidence %s is outside snapshot bytes", span.id);
  }
  const std::string_view bytes =
      content.substr(static_cast<size_t>(span.start), static_cast<size_t>(span.end - span.start));
  for (const literalClaimSpan& sentence : extractLiteralClaims(bytes, kSentencesPerSpan)) {
    EvidenceSpan e;
    // Sentence offsets count from the start of the span, whereas evidence offsets count from the
    // start of the snapshot. A sentence at 4..19 in a span starting at 100 is stored as 104..119.
    e.start = span.start + sentence.start;
    e.end = span.start + sentence.end;
    e.id = stableID("evidence", {snapshot.id, Sprintf("%d:%d", e.start, e.end)});
    e.snapshot_id = snapshot.id;
    const LineRange lines = lineRangeForBytes(content, e.start, e.end);
    e.line_start = lines.first;
    e.line_end = lines.last;
    e.structure_path = span.structure_path;
    e.page = span.page;
    // A matching anchor gives a more exact place than the span, so it replaces the structure path
    // and page set just above; without one those stay.
    if (auto anchor = bestEvidenceAnchor(request.anchors, len, e.start, e.end)) {
      e.structure_path = anchor->structure_path;
      e.page = anchor->page;
    }
    e.message_id = span.message_id;
    e.speaker_role = span.speaker_role;
    e.span_hash = hashBytes(sentence.text);
    // A sentence with the span's own id is already in out.evidence, which compileCapture fills
    // with the spans first. The claim below cites e.id either way.
    if (e.id != span.id) out.evidence.push_back(e);

    // The snapshot is part of the id, so the same sentence in a new snapshot becomes a new claim
    // and the earlier one is left for retirePriorClaims. Compiling the same snapshot again gives
    // the same id, and the stored creation time is carried over.
    const std::string claim_id =
        stableID("claim", {page.id, snapshot.id, e.id, normalizeText(sentence.text)});
    Claim claim = literalClaimBase(claim_id, page, sentence.text, now);
    if (auto stored = TRY(compilerStored<Claim>(service, "claim", claim_id)))
      claim.created_at = stored->created_at;
    claim.evidence_ids = {e.id};
    claim.speaker_roles = claimSpeakerRoles(span.speaker_role);
    out.claims.push_back(std::move(claim));
  }
  return {};
}

// Writes one JSON member without braces, such as "claims":[{...},{...}], or "claims":[] for no
// values. compiledOutputHash joins these into an object.
std::string appendPayloads(std::string_view key, const auto& values) {
  std::string out = "\"" + std::string(key) + "\":[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ",";
    // These records hold no floating point or raw member, so encoding cannot fail.
    out += EncodePayload(values[i]).value_or("null");
  }
  out += "]";
  return out;
}

}  // namespace

Result<literalCompilation> compileCapture(Service& service, std::span<const EvidenceSpan> spans,
                                          std::string_view text, const CaptureRequest& request,
                                          const Source& source, const Snapshot& snapshot,
                                          const EvidenceSpan& capture_span, const Time& now) {
  const KnowledgeSchema schema = TRY(service.ActiveKnowledgeSchema());
  const std::string title =
      coalesce({request.title, titleFromText(text, i18n::text::kStoredUntitledTitle.zh)});

  literalCompilation out;
  WikiPage& page = out.page;
  // Derived from the lineage and not from the source id, so later sources of one lineage update
  // the same page.
  page.id = stableID("wiki", {source.lineage_id});
  const auto stored_page = TRY(compilerStored<WikiPage>(service, "wiki_page", page.id));
  page.created_at = stored_page ? stored_page->created_at : now;
  page.updated_at = now;
  // literalClaimBase copies the title, projects and sources into each claim, so they have to be in
  // place before compileSpan runs.
  page.title = title;
  page.project_ids = compactString(request.project_id);
  page.source_ids = {source.id};
  page.tags = uniqueStrings(request.tags);

  WikiRevision& revision = out.revision;
  // Page, snapshot and capture span together name the revision, which lets revisionPlace recognise
  // a capture compiled before.
  revision.id = stableID("revision", {page.id, snapshot.id, capture_span.id});
  const RevisionPlace place = TRY(revisionPlace(service, page.id, revision.id));

  // Without spans the capture span stands for the whole text, so compiled always has at least one
  // element.
  const std::vector<EvidenceSpan> compiled = spans.empty()
                                                 ? std::vector<EvidenceSpan>{capture_span}
                                                 : std::vector<EvidenceSpan>(spans.begin(), spans.end());
  // A copy: compileSpan appends to out.evidence while it holds a reference into compiled, which
  // must not be reallocated under it.
  out.evidence = compiled;
  for (const EvidenceSpan& span : compiled)
    TRY(compileSpan(service, span, request, snapshot, page, now, out));
  // Reached when no piece had four characters or more, for example a note reading "OK". The first
  // span then becomes one claim as it stands, so a compile always has a claim. Its bounds were
  // checked by compileSpan in the loop above.
  if (out.claims.empty()) {
    const EvidenceSpan& first = compiled.front();
    std::string whole(snapshot.content.substr(static_cast<size_t>(first.start),
                                              static_cast<size_t>(first.end - first.start)));
    Claim fallback =
        literalClaimBase(stableID("claim", {page.id, snapshot.id, first.id}), page, std::move(whole), now);
    fallback.evidence_ids = {first.id};
    fallback.speaker_roles = uniqueStrings(std::vector<std::string>{first.speaker_role});
    out.claims.push_back(std::move(fallback));
  }
  out.entities = TRY(compileEntities(service, title, request.tags, source.id, now));

  out.derivation.id = stableID("derivation", {kCompilerName, kCompilerVersion, page.id, revision.id});
  // The derivation id contains the revision id, so claims get it afterwards, but before
  // compiledOutputHash encodes them.
  for (Claim& c : out.claims) c.derivation_id = out.derivation.id;

  revision.page_id = page.id;
  revision.parent_revision_id = place.parent;
  revision.revision = place.number;
  revision.title = title;
  revision.summary = summarizeLiteral(text);
  revision.body = std::string(text);
  revision.tags = page.tags;
  revision.source_ids = page.source_ids;
  // Taken after the spans were cut, so the revision cites the sentence spans as well as those
  // passed in.
  revision.evidence_ids = evidenceIDs(out.evidence);
  revision.derivation_id = out.derivation.id;
  revision.schema_id = schema.id;
  revision.compiler_mode = "literal_extraction";
  revision.editor = "Orvel Knowledge compiler";
  revision.change_summary = !stored_page || place.number == 1
                                ? std::string(i18n::Say(i18n::text::kCompilerFirstNote))
                                : i18n::SayF(i18n::text::kCompilerUpdateNoteFmt, place.number);
  revision.created_at = now;

  page.slug = wikiSlug(title, page.id);
  page.summary = revision.summary;
  page.body = revision.body;
  // Lists the claims of this compile; retired ones are not added, even when a conflict keeps them
  // active.
  for (const Claim& c : out.claims) page.claim_ids.push_back(c.id);
  for (const Entity& e : out.entities) page.entity_ids.push_back(e.id);
  page.current_revision_id = revision.id;
  page.schema_id = schema.id;
  page.page_kind = pageKindForCapture(request.title, request.tags);
  page.management_mode = "automatic";
  page.assertion_state = "extracted";
  page.support_state = "single_lineage";
  page.conflict_state = "clear";
  page.validity_state = "current";
  page.lifecycle_state = "active";

  // Marks out.claims in place, so it must run before the claims are hashed. The stored claims it
  // meets come back as updates, and nothing is written yet.
  ClaimConflictDetection found = TRY(detectClaimConflicts(service, out.claims, now));
  out.conflict_count = found.count;
  out.conflict_updates = std::move(found.updates);
  out.conflicts = std::move(found.conflicts);
  out.retired = TRY(retirePriorClaims(service, out.claims, now, page));
  // Holds the ids of both sides of each conflict; the new claims among them do no harm, as the set
  // is asked about retired claims only.
  std::set<std::string, std::less<>> in_conflict;
  for (const ClaimConflict& c : out.conflicts) {
    for (const std::string& id : c.claim_ids.value_or(std::vector<std::string>{})) in_conflict.insert(id);
  }
  // A prior claim in an open conflict must stay active until the user decides, so its retirement
  // is undone. If the page said "ships Friday" and now says "ships Monday", both stay current and
  // suspected. Otherwise the retired copy would contradict the suspected mark in conflict_updates.
  // A pair already resolved raises no conflict, so its prior claim stays retired.
  for (Claim& c : out.retired) {
    if (!in_conflict.contains(c.id)) continue;
    c.lifecycle_state = "active";
    c.validity_state = "current";
    c.superseded_by.clear();
    c.conflict_state = "suspected";
  }
  if (out.conflict_count > 0) page.conflict_state = "suspected";

  DerivationRun& d = out.derivation;
  d.input_snapshot_ids = std::vector<std::string>{snapshot.id};
  d.evidence_ids = revision.evidence_ids;
  d.processor = "orvel-knowledge/wiki-compiler";
  d.processor_version = std::string(kCompilerVersion);
  d.prompt_template_hash = schema.prompt_template_hash;
  d.parameters = {{"mode", "literal-extraction"},
                  {"language", "auto"},
                  {"knowledge_schema_id", schema.id},
                  {"knowledge_schema_version", Sprintf("%d", schema.version)}};
  std::vector<std::string> outputs{page.id, revision.id};
  outputs.insert(outputs.end(), page.claim_ids.begin(), page.claim_ids.end());
  outputs.insert(outputs.end(), page.entity_ids.begin(), page.entity_ids.end());
  // Sorted so that the list does not depend on the order in which claims and entities were made.
  std::sort(outputs.begin(), outputs.end());
  d.output_ids = std::move(outputs);
  // Page, revision, claims and entities must be final here, including the conflict states set
  // above; a later change would not be covered by the hash.
  d.output_hash = compiledOutputHash(out.claims, out.entities, page, revision);
  d.replay_level = "semantic_replay";
  d.started_at = now;
  d.finished_at = now;

  out.relations = compileRelations(out.claims, out.entities, capture_span.id, page, revision, source, now);
  return out;
}

// Makes one entity for the title and one for each distinct tag. An existing entity keeps its
// creation time and gains this source.
Result<std::vector<Entity>> compileEntities(Service& service, std::string_view title,
                                            std::span<const std::string> tags, std::string_view source_id,
                                            const Time& now) {
  const std::vector<std::string> names =
      uniqueStrings(std::vector<std::string>{std::string(strings::TrimSpace(title))}, tags);
  std::vector<Entity> out;
  for (const std::string& name : names) {
    // Long titles tend to be sentences rather than names; above 80 characters no entity is made,
    // while exactly 80 still passes.
    if (strings::RuneCount(name) > 80) continue;
    Entity e;
    // Built from the normalised name, so spellings that normalise alike lead to one stored entity.
    e.id = stableID("entity", {normalizeText(name)});
    e.canonical_name = name;
    // A title that is also given as a tag counts as a tag.
    e.kind = std::find(tags.begin(), tags.end(), name) != tags.end() ? "tag" : "topic";
    e.source_ids = {std::string(source_id)};
    e.created_at = now;
    e.updated_at = now;
    if (auto stored = TRY(compilerStored<Entity>(service, "entity", e.id))) {
      // The upsert replaces the whole record, so the stored sources have to be merged in or the
      // entity would lose its links to earlier captures.
      e.source_ids = uniqueStrings(stored->source_ids, e.source_ids);
      e.created_at = stored->created_at;
    }
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<Claim>> retirePriorClaims(Service& service, std::span<const Claim> claims, const Time& now,
                                             const WikiPage& page) {
  const std::vector<Claim> stored = TRY(listDecoded<Claim>(service.store(), "claim"));
  return retirePriorClaimsAmong(stored, claims, now, page);
}

// Works on a claim list the caller has already read. Changed copies are returned and stored is
// left alone, which lets compileCapture still reverse a retirement before anything is committed.
std::vector<Claim> retirePriorClaimsAmong(std::span<const Claim> stored, std::span<const Claim> claims,
                                          const Time& now, const WikiPage& page) {
  std::set<std::string_view> restated;
  for (const Claim& c : claims) restated.insert(c.id);
  std::vector<Claim> out;
  for (const Claim& prior : stored) {
    // Claims of other pages, claims made again under the same id and claims no longer active are
    // passed over. Without the check on restated ids, compiling the same capture twice would
    // archive its own claims.
    if (prior.page_id != page.id || restated.contains(prior.id) || prior.lifecycle_state != "active") continue;
    Claim c = prior;
    c.lifecycle_state = "archived";
    c.updated_at = now;
    // With no new claims there is nothing to point to, so the prior claim is archived without
    // being called superseded.
    if (!claims.empty()) {
      c.validity_state = "superseded";
      c.superseded_by = nearestReplacement(claims, c);
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::string nearestReplacement(std::span<const Claim> candidates, const Claim& claim) {
  size_t best = 0;
  // Below the lowest possible score, so the first candidate wins even when no word is shared. The
  // strict comparison keeps the earliest on a tie, and the result is empty only when there are no
  // candidates.
  double best_score = -1;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const double score = tokenOverlap(claim.value, candidates[i].value);
    if (score > best_score) {
      best = i;
      best_score = score;
    }
  }
  return candidates.empty() ? std::string() : candidates[best].id;
}

// Shared words divided by the longer word count, from 0 to 1. "ship on friday" against "we ship on
// monday" shares two words out of four and scores 0.5. Dividing by the longer side keeps a short
// text from scoring fully against a long one that merely contains it.
double tokenOverlap(std::string_view a, std::string_view b) {
  const std::vector<std::string> left = strings::Fields(normalizeText(a));
  const std::vector<std::string> right = strings::Fields(normalizeText(b));
  if (left.empty() || right.empty()) return 0;
  const std::set<std::string, std::less<>> words(right.begin(), right.end());
  size_t shared = 0;
  // Repeated words on the left count each time, which matches left.size() in the divisor.
  for (const std::string& w : left) shared += words.contains(w) ? 1 : 0;
  return static_cast<double>(shared) / static_cast<double>(std::max(left.size(), right.size()));
}

std::vector<Relation> compileRelations(std::span<const Claim> claims, std::span<const Entity> entities,
                                       std::string_view evidence_id, const WikiPage& page,
                                       const WikiRevision& revision, const Source& source, const Time& now) {
  std::vector<Relation> out;
  auto add = [&](const std::string& from, std::string_view type, const std::string& to,
                 std::vector<std::string> evidence) {
    Relation r;
    // Built from both ends and the type, so linking the same two records again yields the same
    // relation id.
    r.id = stableID("relation", {from, type, to});
    r.from_id = from;
    r.type = std::string(type);
    r.to_id = to;
    r.evidence_ids = std::move(evidence);
    r.confidence = 1.0;
    r.state = "confirmed";
    r.created_at = now;
    out.push_back(std::move(r));
  };
  const std::vector<std::string> capture{std::string(evidence_id)};
  add(page.id, "derived_from", source.id, capture);
  add(page.id, "has_revision", revision.id, capture);
  // A claim link cites the claim's own evidence, while the other page links cite the capture span.
  for (const Claim& c : claims) add(page.id, "contains_claim", c.id, c.evidence_ids);
  for (const Entity& e : entities) add(page.id, "mentions", e.id, capture);
  // A first revision has no parent, and a relation to an empty id would point nowhere.
  if (!revision.parent_revision_id.empty())
    add(revision.id, "supersedes_revision", revision.parent_revision_id, {});
  return out;
}

// Cuts text at sentence ends and returns the trimmed pieces with their byte offsets. "Hi. We ship
// Friday." gives one result: "Hi." has three characters and is dropped, and "We ship Friday."
// covers bytes 4 to 19, end excluded. The limit counts pieces kept, not pieces seen, and zero or
// less means the default.
std::vector<literalClaimSpan> extractLiteralClaims(std::string_view text, int limit) {
  if (limit <= 0) limit = kSentencesPerSpan;
  std::vector<literalClaimSpan> out;
  auto candidate = [&](size_t from, size_t to) {
    const std::string_view piece = text.substr(from, to - from);
    const std::string_view trimmed = strings::TrimSpace(piece);
    if (strings::RuneCount(trimmed) < 4) return;
    // trimmed points into piece, so the pointer difference is the number of leading whitespace
    // bytes removed. The offsets then match the text exactly, as the evidence needs.
    const int64_t start = static_cast<int64_t>(from + static_cast<size_t>(trimmed.data() - piece.data()));
    out.push_back({std::string(trimmed), start, start + static_cast<int64_t>(trimmed.size())});
  };
  size_t piece_start = 0;
  size_t pos = 0;
  while (pos < text.size() && out.size() < static_cast<size_t>(limit)) {
    const strings::DecodedRune r = strings::DecodeRune(text, pos);
    pos += r.size;
    if (!sentenceBoundary(r.rune)) continue;
    // pos is already past the boundary character, so the sentence keeps its closing mark.
    candidate(piece_start, pos);
    piece_start = pos;
  }
  // Text after the last boundary still counts as a sentence, unless the limit was reached.
  if (out.size() < static_cast<size_t>(limit) && piece_start < text.size())
    candidate(piece_start, text.size());
  return out;
}

std::vector<std::string> evidenceIDs(std::span<const EvidenceSpan> evidence) {
  std::vector<std::string> ids;
  ids.reserve(evidence.size());
  for (const EvidenceSpan& e : evidence) ids.push_back(e.id);
  return uniqueStrings(ids);
}

// Hashes one JSON object with its members in a fixed order. Claims and entities enter in list
// order, so reordering them changes the hash.
std::string compiledOutputHash(std::span<const Claim> claims, std::span<const Entity> entities,
                               const WikiPage& page, const WikiRevision& revision) {
  std::string json = "{\"page\":" + EncodePayload(page).value_or("null") +
                     ",\"revision\":" + EncodePayload(revision).value_or("null") + "," +
                     appendPayloads("claims", claims) + "," + appendPayloads("entities", entities) + "}";
  return hashBytes(json);
}

std::string summarizeLiteral(std::string_view text) {
  const std::string collapsed = strings::Join(strings::Fields(text), " ");
  if (strings::RuneCount(collapsed) <= 120) return collapsed;
  size_t pos = 0;
  // Adds up the byte length of 120 characters, so the cut never falls inside a multi-byte one. The
  // ellipsis comes on top of the 120.
  for (int i = 0; i < 120; ++i) pos += strings::DecodeRune(collapsed, pos).size;
  return std::string(strings::TrimSpace(std::string_view(collapsed).substr(0, pos))) + "…";
}

// Makes a readable slug that ends in part of the page id. "Launch plan: Q2" with an id ending in
// 12345678 gives "launch-plan-q2-12345678".
std::string wikiSlug(std::string_view title, std::string_view id) {
  const std::string lower = strings::ToLower(strings::TrimSpace(title));
  std::string slug;
  bool dash = false;
  size_t runes = 0;
  for (size_t pos = 0; pos < lower.size();) {
    const strings::DecodedRune r = strings::DecodeRune(lower, pos);
    const bool keep = r.rune > 0x7F || strings::IsLetter(r.rune) || strings::IsDigit(r.rune);
    if (keep) {
      // The dash is written only when another kept character follows, so a run of separators gives
      // one dash and separators at either end of the title give none.
      if (dash && !slug.empty()) {
        slug += '-';
        ++runes;
      }
      dash = false;
      slug.append(lower, pos, r.size);
      ++runes;
    } else {
      dash = true;
    }
    pos += r.size;
  }
  // A title made of ASCII punctuation alone leaves nothing, and the slug still needs a readable
  // part.
  if (slug.empty()) slug = "knowledge";
  if (runes > 64) {
    size_t pos = 0;
    for (int i = 0; i < 64; ++i) pos += strings::DecodeRune(slug, pos).size;
    slug.resize(pos);
  }
  // The last eight bytes of the id, or all of a shorter one, tell apart pages with the same title.
  const std::string_view tail = id.size() >= 8 ? id.substr(id.size() - 8) : id;
  return slug + "-" + std::string(tail);
}

// Lists the upserts of one compile for a single commit. The span named by omit_evidence_id is left
// out, while claims and relations may still cite it, so the caller has to see that it is stored.
Result<std::vector<Mutation>> compiledProjectionMutations(std::string_view omit_evidence_id,
                                                          const literalCompilation& compiled) {
  std::vector<Mutation> out;
  auto add = [&](std::string_view type, const auto& value) -> Error {
    // A record without an id was not filled in and is passed over without an error.
    if (value.id.empty()) return {};
    out.push_back(TRY(NewUpsert(type, value.id, value)));
    return {};
  };
  TRY(add("wiki_page", compiled.page));
  TRY(add("wiki_revision", compiled.revision));
  TRY(add("derivation_run", compiled.derivation));
  for (const EvidenceSpan& e : compiled.evidence) {
    if (e.id != omit_evidence_id) TRY(add("evidence_span", e));
  }
  for (const Claim& c : compiled.claims) TRY(add("claim", c));
  for (const Claim& c : compiled.retired) TRY(add("claim", c));
  for (const Entity& e : compiled.entities) TRY(add("entity", e));
  for (const Relation& r : compiled.relations) TRY(add("relation", r));
  for (const ClaimConflict& c : compiled.conflicts) TRY(add("claim_conflict", c));
  // These are finished mutations from conflict detection and need no encoding here.
  out.insert(out.end(), compiled.conflict_updates.begin(), compiled.conflict_updates.end());
  if (out.empty()) return Fail(Error::New("Wiki projection produced no mutations"));
  return out;
}

}  // namespace kestrune::knowledge::capture
