// Assembling the material of a scope within its token budget.
#include "knowledge/compile/material.h"

#include <algorithm>
#include <map>

#include "base/strings.h"
#include "knowledge/compile/manifest.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"
#include "knowledge/policy.h"
#include "knowledge/text_quality.h"
#include "knowledge/token_budget.h"

namespace kestrune::knowledge::compile {

namespace {

// What the assembly reads once.
struct MaterialView {
  std::map<std::string, Source, std::less<>> sources;  // outside the barrier
  std::map<std::string, Snapshot, std::less<>> snapshots;  // outside the barrier, by id
  std::map<std::string, Snapshot, std::less<>> latest;     // by source id
  // Holds no aggregate spans, and within a snapshot they are ordered by start offset, then id.
  std::map<std::string, std::vector<EvidenceSpan>, std::less<>> spans;  // by snapshot id
};

// Loads the records in dependency order: snapshots must be in the view before spans, because a
// span is kept only if its snapshot is there.
Result<MaterialView> MaterialRead(Store& store, const std::unordered_set<std::string>& blocked,
                                  const std::vector<Source>& sources) {
  MaterialView view;
  for (const Source& s : sources) {
    if (!blocked.contains(s.id)) view.sources.emplace(s.id, s);
  }
  std::vector<Snapshot> snapshots = TRY(listDecoded<Snapshot>(store, "snapshot"));
  // Has to run before the loop below, which moves the snapshots out of the vector.
  view.latest = latestCompilationSnapshots(snapshots, blocked);
  for (Snapshot& s : snapshots) {
    if (!blocked.contains(s.id) && !blocked.contains(s.source_id)) view.snapshots.emplace(s.id, std::move(s));
  }
  for (EvidenceSpan& e : TRY(listDecoded<EvidenceSpan>(store, "evidence_span"))) {
    if (e.aggregate || blocked.contains(e.id) || !view.snapshots.contains(e.snapshot_id)) continue;
    view.spans[e.snapshot_id].push_back(std::move(e));
  }
  for (auto& [id, group] : view.spans) {
    // Sorting by offset puts the text in reading order, and the id settles equal offsets, so the
    // result doesn't hinge on the order the store lists spans in.
    std::ranges::stable_sort(group, [](const EvidenceSpan& a, const EvidenceSpan& b) {
      return a.start != b.start ? a.start < b.start : a.id < b.id;
    });
  }
  return view;
}

// The snapshots a candidate contributes from: a selected source's latest, or every
// snapshot holding one of the selected spans, oldest version first.
std::vector<const Snapshot*> MaterialSnapshots(const MaterialView& view, const std::string& source_id, bool selected,
                                               const std::set<std::string, std::less<>>& evidence) {
  std::vector<const Snapshot*> out;
  // A selected source uses its latest snapshot alone, even if selected evidence sits in an older
  // one. With no latest snapshot the list stays empty, which the caller reports as an error.
  if (selected) {
    if (auto it = view.latest.find(source_id); it != view.latest.end()) out.push_back(&it->second);
    return out;
  }
  for (const auto& [id, snapshot] : view.snapshots) {
    if (snapshot.source_id != source_id) continue;
    auto group = view.spans.find(id);
    if (group == view.spans.end()) continue;
    if (std::ranges::any_of(group->second, [&](const EvidenceSpan& e) { return evidence.contains(e.id); }))
      out.push_back(&snapshot);
  }
  // The map is walked in id order, so versions have to be sorted here. Versions 3, 1 and 2 come
  // out as 1, 2, 3, with ids deciding between equal versions.
  std::ranges::sort(out, [](const Snapshot* a, const Snapshot* b) {
    return a->version != b->version ? a->version < b->version : a->id < b->id;
  });
  return out;
}

// The candidates the assembly visits, after the barrier, boundary and PDF checks.
Result<std::vector<std::string>> MaterialCandidates(Service& service, std::span<const std::string> explicit_ids,
                                                    const std::set<std::string, std::less<>>& boundary,
                                                    const std::unordered_set<std::string>& blocked,
                                                    const std::vector<Source>& sources, Store& store) {
  std::vector<std::string> candidates(explicit_ids.begin(), explicit_ids.end());
  // Without explicit ids, the whole boundary becomes the candidate list.
  if (candidates.empty()) candidates.assign(boundary.begin(), boundary.end());
  if (candidates.empty())
    return Fail(Error::New("AI knowledge organization requires at least one source in the selected scope"));
  // Explicit and implied candidates differ in how an unreliable PDF is treated: a source named by
  // the caller fails the call, while one that came from the boundary is left out quietly.
  const bool is_explicit = !explicit_ids.empty();
  if (is_explicit) TRY(service.ensureSourcesTextQuality(explicit_ids));
  // These two checks cover implied candidates too, so a blocked source inside the boundary fails
  // the call and isn't skipped.
  for (const std::string& id : candidates) {
    if (blocked.contains(id)) return Fail(Errorf("source %s is behind an active deletion barrier", id));
    if (!boundary.contains(id)) return Fail(Errorf("source %s is outside the selected knowledge scope", id));
  }
  std::vector<Snapshot> snapshots = TRY(listDecoded<Snapshot>(store, "snapshot"));
  std::vector<Source> visible;
  for (const Source& s : sources) {
    if (!blocked.contains(s.id)) visible.push_back(s);
  }
  const auto unreliable = unreliablePDFSourceIDs(visible, snapshots);
  std::vector<std::string> kept;
  for (const std::string& id : candidates) {
    if (!unreliable.contains(id)) {
      kept.push_back(id);
    } else if (is_explicit) {
      return Fail(Errorf("source %s has unreliable extracted PDF text; reimport it with OCR or a readable text layer", id));
    }
  }
  // Reached with nothing kept only when the candidates came from the boundary and each was dropped
  // as unreliable, since an explicit one would have returned above.
  if (kept.empty())
    return Fail(Error::New("selected sources have no reliable text; reimport the PDF with OCR or a readable text layer"));
  return kept;
}

}  // namespace

// Counts four characters as one token, rounding down but never below 1 for a positive budget: 8000
// gives 2000, and 3 gives 1. Zero or less gives 0, which prepareAISynthesisMaterial reads as a
// request for the default budget.
int64_t legacyCharacterBudgetToTokens(int64_t characters) {
  if (characters <= 0) return 0;
  return std::max<int64_t>(1, characters / 4);
}

// Shared core of the entry points below. It settles the candidates, loads the records once, then
// walks sources, snapshots and spans in order, spending the token budget as it goes. Earlier
// candidates are therefore served first, and late ones may add no text.
Result<AISynthesisMaterial> prepareAISynthesisMaterial(const Context& ctx, Service& service,
                                                       std::span<const std::string> source_ids,
                                                       std::string_view project_id, int64_t token_budget,
                                                       MaterialScope scope) {
  Store& store = service.store();
  AISynthesisMaterial material;
  material.project_id = strings::Trimmed(project_id);
  const std::vector<std::string> explicit_ids = uniqueStrings(source_ids);
  const std::unordered_set<std::string> blocked = TRY(service.blockedObjectIDs());
  TRY(ctx.Err());
  // A caller that already knows its boundary, as the knowledge set path does, passes it in;
  // otherwise it is derived from the project.
  if (!scope.boundary) scope.boundary = TRY(aiSynthesisSourceBoundary(service, material.project_id));
  const std::vector<Source> sources = TRY(listDecoded<Source>(store, "source"));
  const std::vector<std::string> candidates =
      TRY(MaterialCandidates(service, explicit_ids, *scope.boundary, blocked, sources, store));
  // With neither sources nor evidence selected, each candidate is taken whole. This has to wait
  // until the candidates are known, and it must come before the lookup sets are built.
  if (scope.selected_sources.empty() && scope.selected_evidence.empty()) scope.selected_sources = candidates;
  TRY(ctx.Err());
  const MaterialView view = TRY(MaterialRead(store, blocked, sources));
  const std::set<std::string, std::less<>> selected(scope.selected_sources.begin(), scope.selected_sources.end());
  const std::set<std::string, std::less<>> evidence(scope.selected_evidence.begin(), scope.selected_evidence.end());

  // A budget of zero or less means the default, and a larger request is cut to kMaxMaterialTokens.
  int64_t remaining = token_budget > 0 ? std::min(token_budget, kMaxMaterialTokens) : kDefaultMaterialTokens;
  for (const std::string& id : candidates) {
    auto found = view.sources.find(id);
    // The view leaves out blocked sources, and an id from the boundary may have no source record,
    // so the lookup can miss.
    if (found == view.sources.end()) return Fail(Errorf("source %s is unavailable", id));
    const Source& source = found->second;
    // Both operations are required; read permission without index permission is refused.
    if (!containsOperation(source.authorized_ops, "read") || !containsOperation(source.authorized_ops, "index"))
      return Fail(Errorf("source %s is not authorized for knowledge synthesis", id));
    // A whole source gives all its non-aggregate spans, while any other gives just the spans named
    // in the evidence selection.
    const bool whole = selected.contains(id);
    const std::vector<const Snapshot*> snapshots = MaterialSnapshots(view, id, whole, evidence);
    if (snapshots.empty()) return Fail(Errorf("source %s has no readable evidence in the selected boundary", id));
    for (const Snapshot* snapshot : snapshots) {
      auto group = view.spans.find(snapshot->id);
      // A latest snapshot without spans adds nothing here and isn't an error in itself; the call
      // fails at the end if no source gave any text.
      if (group == view.spans.end()) continue;
      for (const EvidenceSpan& span : group->second) {
        if (!whole && !evidence.contains(span.id)) continue;
        // Leaves just the span loop. Later candidates are still checked for authorization and
        // readable snapshots, so a spent budget doesn't hide a source that should fail the call.
        if (remaining <= 0) break;
        const std::string_view content = snapshot->content;
        // The bounds test comes first because substr needs a valid start. The hash is taken over
        // the full span, before truncation, since span_hash wouldn't match shortened text.
        if (span.start < 0 || span.start >= span.end || span.end > static_cast<int64_t>(content.size()) ||
            hashBytes(content.substr(span.start, span.end - span.start)) != span.span_hash) {
          return Fail(Errorf("evidence %s failed canonical span verification", span.id));
        }
        // The last span to fit may be cut short. With 100 tokens left, a 300-token span is
        // shortened to about 100, yet its evidence id is still recorded as used.
        std::string text = strings::Trimmed(
            truncateToEstimatedTokens(content.substr(span.start, span.end - span.start), remaining));
        // A span that is blank, or blank once shortened, costs no budget and isn't listed as
        // evidence.
        if (text.empty()) continue;
        remaining -= estimateKnowledgeTokens(text);
        material.spans.push_back({.source_id = id,
                                  .snapshot_id = snapshot->id,
                                  .evidence_id = span.id,
                                  .title = source.title,
                                  .structure_path = span.structure_path,
                                  .speaker_role = span.speaker_role,
                                  .content = std::move(text)});
        material.source_ids.push_back(id);
        material.evidence_ids.push_back(span.id);
      }
    }
  }
  // The loop adds the source id once per span, so a source with five spans appears five times
  // until this step.
  material.source_ids = uniqueStrings(material.source_ids);
  material.evidence_ids = uniqueStrings(material.evidence_ids);
  if (material.spans.empty()) return Fail(Error::New("selected sources have no verified evidence spans"));
  // Computed last, once the spans and both id lists are final. Code that changes the material
  // afterwards has to compute it again, as the knowledge set path does.
  material.manifest_hash = aiSynthesisMaterialHash(material);
  return material;
}

// The given sources are selected whole. Blank ids are removed from the selection, and if nothing
// is left the core falls back to selecting all its candidates.
Result<AISynthesisMaterial> PrepareAISynthesisMaterialWithTokens(const Context& ctx, Service& service,
                                                                 std::span<const std::string> source_ids,
                                                                 std::string_view project_id, int64_t token_budget) {
  MaterialScope scope;
  for (const std::string& id : source_ids) scope.selected_sources.push_back(strings::Trimmed(id));
  std::erase(scope.selected_sources, std::string());
  return prepareAISynthesisMaterial(ctx, service, source_ids, project_id, token_budget, std::move(scope));
}

Result<AISynthesisMaterial> PrepareAISynthesisMaterial(const Context& ctx, Service& service,
                                                       std::span<const std::string> source_ids,
                                                       std::string_view project_id, int64_t character_budget) {
  return PrepareAISynthesisMaterialWithTokens(ctx, service, source_ids, project_id,
                                              legacyCharacterBudgetToTokens(character_budget));
}

// Builds material for a knowledge set: the set's own sources are taken whole, while sources
// reached only through its materialized objects give just the evidence those objects rest on. A
// blank set id falls back to the project's sources.
Result<AISynthesisMaterial> PrepareAISynthesisMaterialForSetWithTokens(const Context& ctx, Service& service,
                                                                       std::string_view set_id,
                                                                       std::string_view project_id,
                                                                       int64_t token_budget) {
  const std::string id = strings::Trimmed(set_id);
  if (id.empty()) return PrepareAISynthesisMaterialWithTokens(ctx, service, {}, project_id, token_budget);
  TRY(service.ensureObjectReadable(id));
  const KnowledgeSet set = TRY(ReadyKnowledgeSet(service, id));
  const std::string_view project = strings::TrimSpace(project_id);
  // A blank project id skips this check, so the set is then used whichever project it belongs to.
  if (!project.empty() && project != set.project_id)
    return Fail(Error::New("knowledge set is outside the active project"));
  const ObjectEvidenceBoundary found = TRY(aiSynthesisObjectEvidenceBoundary(service, set.materialized_object_ids));
  // The combined list serves both as the explicit candidates and as the boundary. An unreliable
  // PDF in the set therefore fails the call, and a set with no sources at all fails for lack of
  // candidates.
  const std::vector<std::string> source_list = uniqueStrings(set.source_ids, found.source_ids);
  MaterialScope scope;
  scope.selected_sources = set.source_ids;
  scope.selected_evidence = found.evidence_ids;
  scope.boundary.emplace(source_list.begin(), source_list.end());
  AISynthesisMaterial material =
      TRY(prepareAISynthesisMaterial(ctx, service, source_list, project_id, token_budget, std::move(scope)));
  material.knowledge_set_id = set.id;
  // The core computed its hash before knowledge_set_id was filled in, so it is taken again over
  // the finished material.
  material.manifest_hash = aiSynthesisMaterialHash(material);
  return material;
}

Result<AISynthesisMaterial> PrepareAISynthesisMaterialForSet(const Context& ctx, Service& service,
                                                             std::string_view set_id, std::string_view project_id,
                                                             int64_t character_budget) {
  return PrepareAISynthesisMaterialForSetWithTokens(ctx, service, set_id, project_id,
                                                    legacyCharacterBudgetToTokens(character_budget));
}

}  // namespace kestrune::knowledge::compile
