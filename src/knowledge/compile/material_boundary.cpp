// The scopes material may be drawn from: a project's usable knowledge, and the
// objects a knowledge set materialised.
#include "base/strings.h"
#include "knowledge/compile/material.h"
#include "knowledge/helpers.h"
#include "knowledge/object_map.h"

namespace kestrune::knowledge::compile {

namespace {

// Just these two states count as a dispute; every other value, a blank one included, passes. Items
// and claims go through this check, while a page is judged through its claims.
bool BoundaryUndisputed(std::string_view conflict_state) {
  return conflict_state != "suspected" && conflict_state != "confirmed_conflict";
}

// The evidence of an item, page or claim named id; nothing is found only when the
// id is none of the three.
Result<std::vector<std::string>> BoundaryObjectEvidence(Store& store, const std::string& id) {
  // The kinds are tried in the order item, page, claim, and only a not-found answer moves on to
  // the next. An item or page that exists but is not eligible fails at once, so an archived item
  // never falls through to the claim lookup.
  KnowledgeItem item;
  auto got = store.Get("knowledge_item", id, &item);
  if (got) {
    if (!aiSynthesisItemEligible(item)) return Fail(Errorf("knowledge set object %s is not eligible for AI synthesis", id));
    return item.evidence_ids;
  }
  // Any other read error ends the lookup here; going on would report a failing store as an
  // unavailable object.
  if (!isNotFound(got.error())) return Fail(got.error());
  WikiPage page;
  got = store.Get("wiki_page", id, &page);
  if (got) {
    if (!aiSynthesisPageEligible(page)) return Fail(Errorf("knowledge set page %s is not eligible for AI synthesis", id));
    std::vector<std::string> evidence;
    bool usable = false;
    for (const std::string& claim_id : page.claim_ids) {
      Claim claim;
      // A listed claim that cannot be read fails the whole page, whereas an ineligible one is
      // passed over. With c1 eligible and c2 suspected, the page yields the evidence of c1 alone.
      TRY(store.Get("claim", claim_id, &claim));
      if (!aiSynthesisClaimEligible(claim)) continue;
      // Tracked apart from the evidence list because an eligible claim may carry no evidence; such
      // a page gives an empty list, not the refusal below.
      usable = true;
      evidence.insert(evidence.end(), claim.evidence_ids.begin(), claim.evidence_ids.end());
    }
    if (!usable) return Fail(Errorf("knowledge set page %s has no usable claims", id));
    return evidence;
  }
  if (!isNotFound(got.error())) return Fail(got.error());
  Claim claim;
  got = store.Get("claim", id, &claim);
  if (got) {
    if (!aiSynthesisClaimEligible(claim)) return Fail(Errorf("knowledge set claim %s is not eligible for AI synthesis", id));
    return claim.evidence_ids;
  }
  if (!isNotFound(got.error())) return Fail(got.error());
  return Fail(Errorf("knowledge set materialized object %s is unavailable", id));
}

}  // namespace

bool aiSynthesisItemEligible(const KnowledgeItem& item) {
  return item.lifecycle_state == "active" && item.validity_state == "current" && BoundaryUndisputed(item.conflict_state);
}
bool aiSynthesisClaimEligible(const Claim& claim) {
  return claim.lifecycle_state == "active" && claim.validity_state == "current" &&
         BoundaryUndisputed(claim.conflict_state);
}
bool aiSynthesisPageEligible(const WikiPage& page) {
  return page.lifecycle_state == "active" && page.validity_state == "current";
}

Result<std::set<std::string, std::less<>>> aiSynthesisSourceBoundary(Service& service, std::string_view project_id) {
  const ListOptions options{.project_id = strings::Trimmed(project_id)};
  std::set<std::string, std::less<>> boundary;
  for (const KnowledgeItem& item : TRY(service.ListKnowledgeItems(options))) {
    if (aiSynthesisItemEligible(item)) boundary.insert(item.source_ids.begin(), item.source_ids.end());
  }
  const ServiceHooks& hooks = service.hooks();
  // Without both hooks the whole call fails, since a boundary built from items alone would
  // silently leave out sources that only pages reach.
  if (!hooks.list_wiki_pages || !hooks.project_usable_wiki) {
    return Fail(Error::New("knowledge wiki listing is unavailable"));
  }
  std::vector<WikiPage> pages = TRY(hooks.list_wiki_pages(service, options));
  // Claims and conflicts are loaded once, before the loop, and serve every page in it.
  const auto claims = TRY(objectMapByID<Claim>(service.store(), "claim"));
  const std::vector<ClaimConflict> conflicts = TRY(service.ListClaimConflicts(false));
  for (const WikiPage& page : pages) {
    if (!aiSynthesisPageEligible(page)) continue;
    if (hooks.project_usable_wiki(claims, conflicts, page).empty()) continue;
    boundary.insert(page.source_ids.begin(), page.source_ids.end());
  }
  return boundary;
}

Result<ObjectEvidenceBoundary> aiSynthesisObjectEvidenceBoundary(Service& service,
                                                                 std::span<const std::string> object_ids) {
  Store& store = service.store();
  std::vector<std::string> evidence;
  for (const std::string& id : uniqueStrings(object_ids)) {
    TRY(service.ensureObjectReadable(id));
    std::vector<std::string> found = TRY(BoundaryObjectEvidence(store, id));
    evidence.insert(evidence.end(), found.begin(), found.end());
  }
  ObjectEvidenceBoundary out;
  // Duplicates go before the spans are read, so shared evidence is looked up once: objects holding
  // e1, e2 and e2, e3 give e1, e2, e3.
  out.evidence_ids = uniqueStrings(evidence);
  std::vector<std::string> sources;
  for (const std::string& id : out.evidence_ids) {
    // Evidence leads to its snapshot and the snapshot to its source. Each id is checked before it
    // is followed further, so one unreadable link fails the whole call.
    TRY(service.ensureObjectReadable(id));
    EvidenceSpan span;
    TRY(store.Get("evidence_span", id, &span));
    TRY(service.ensureObjectReadable(span.snapshot_id));
    Snapshot snapshot;
    TRY(store.Get("snapshot", span.snapshot_id, &snapshot));
    TRY(service.ensureObjectReadable(snapshot.source_id));
    sources.push_back(snapshot.source_id);
  }
  out.source_ids = uniqueStrings(sources);
  return out;
}

}  // namespace kestrune::knowledge::compile
