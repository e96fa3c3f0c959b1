// Preparing a manifest from one consistent store state, and proving it current.
#include "knowledge/compile/manifest.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "knowledge/compile/ai_audit.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"

namespace kestrune::knowledge::compile {

namespace detail {
// One hook for the whole process, empty unless set through the returned reference. Preparation
// calls it after its listings and before its second look at the store's status, so a commit made
// in the hook counts as a change during preparation.
std::function<void()>& manifestAfterListingsHook() {
  static std::function<void()> hook;
  return hook;
}
}  // namespace detail

namespace {

const Error kErrManifestIdentity =
    Error::New("compilation manifest requires exact model, configuration, policy, and prompt identity");

// What preparation reads once and works from.
struct ManifestView {
  std::map<std::string, Source, std::less<>> sources;
  std::map<std::string, Snapshot, std::less<>> latest;
  std::map<std::string, std::vector<EvidenceSpan>, std::less<>> evidence;  // by snapshot id
  // Holds ids of several kinds: sources, snapshots and evidence spans are all looked up in it.
  std::unordered_set<std::string> blocked;
};

// Both operations are required; a source that may be read but not indexed stays out of a manifest.
bool ManifestAuthorized(const Source& source) {
  return containsOperation(source.authorized_ops, "read") && containsOperation(source.authorized_ops, "index");
}

// Lists everything once, so that the rest of preparation works in memory. The context is checked
// around each listing, which lets a cancelled caller stop without waiting for the remaining ones.
// The listings are separate reads; that they belong to one state is proved only by the status
// comparison at the end of preparation.
Result<ManifestView> ManifestRead(const Context& ctx, Service& service) {
  ManifestView view;
  Store& store = service.store();
  TRY(ctx.Err());
  std::vector<Source> sources = TRY(listDecoded<Source>(store, "source"));
  TRY(ctx.Err());
  std::vector<Snapshot> snapshots = TRY(listDecoded<Snapshot>(store, "snapshot"));
  TRY(ctx.Err());
  std::vector<EvidenceSpan> spans = TRY(listDecoded<EvidenceSpan>(store, "evidence_span"));
  TRY(ctx.Err());
  view.blocked = TRY(service.blockedObjectIDs());
  // The map entry builds its key before its value, so the id is copied before the source is moved
  // from.
  for (Source& s : sources) view.sources.emplace(s.id, std::move(s));
  // Needs the blocked ids, so it has to follow their listing.
  view.latest = latestCompilationSnapshots(snapshots, view.blocked);
  for (EvidenceSpan& e : spans) {
    // A span is dropped when it or its snapshot is blocked. A blocked source is not considered
    // here; the code that chooses sources checks for that.
    if (view.blocked.contains(e.id) || view.blocked.contains(e.snapshot_id)) continue;
    view.evidence[e.snapshot_id].push_back(std::move(e));
  }
  for (auto& [id, group] : view.evidence) {
    // Plain spans come before aggregate ones, then the start decides, then the id. An aggregate
    // span at 0 and plain ones at 40 and 0 end up as plain 0, plain 40, aggregate 0. The order
    // thus does not hang on how the store lists spans, unless two agree in all three.
    std::ranges::stable_sort(group, [](const EvidenceSpan& a, const EvidenceSpan& b) {
      if (a.aggregate != b.aggregate) return !a.aggregate;
      if (a.start != b.start) return a.start < b.start;
      return a.id < b.id;
    });
  }
  return view;
}

// All three conditions are needed. A source marked compiled for an older snapshot has new text to
// compile, and one with 1 of 5 units compiled still has work left, so both are chosen again.
bool ManifestFullyCompiled(const Source& source, const Snapshot& latest) {
  return source.processing_status == "compiled" && source.last_compiled_snapshot_id == latest.id &&
         source.coverage.units_compiled >= source.coverage.units_total;
}

// The sources an empty request stands for: every readable, uncompiled source of the
// project, newest first.
Result<std::vector<std::string>> ManifestAutomaticSources(const ManifestView& view,
                                                          const CompilationManifestRequest& request) {
  // The pointers lead into the view's map, which is not changed while they are in use.
  std::vector<const Source*> chosen;
  for (const auto& [id, source] : view.sources) {
    auto latest = view.latest.find(id);
    // A source without a snapshot is passed over silently here, while one that the request names
    // is reported as unavailable in the manifest.
    if (latest == view.latest.end() || view.blocked.contains(id)) continue;
    if (!compilationProjectAllows(request.project_id, request.workspace_root, source)) continue;
    if (!ManifestAuthorized(source)) continue;
    if (ManifestFullyCompiled(source, latest->second)) continue;
    chosen.push_back(&source);
  }
  if (chosen.empty()) return Fail(kErrNoUncompiledSource);
  std::ranges::sort(chosen, [](const Source* a, const Source* b) {
    // A positive comparison puts the later time first. Equal times fall back to the id, so the
    // same state gives the same order.
    if (int c = a->updated_at.Compare(b->updated_at); c != 0) return c > 0;
    return a->id < b->id;
  });
  std::vector<std::string> ids;
  for (const Source* s : chosen) ids.push_back(s->id);
  return ids;
}

// Records why a source gives no unit without failing the preparation. The source stays in the
// manifest's source ids and in its watermark, so a later change to it still counts.
void ManifestUnavailable(CompilationInputManifest& manifest, const Source& source, std::string_view reason) {
  manifest.unavailable.push_back({.source_id = source.id, .title = source.title, .reason_code = std::string(reason)});
}

// Fills what image and PDF page units have in common; the caller adds the mode, the unit count and
// the description of the bytes. The source must have a managed asset, which is read here without a
// check.
CompilationSourceInput ManifestAssetUnit(const Source& source, const Snapshot& snapshot,
                                         std::span<const EvidenceSpan> group) {
  CompilationSourceInput unit;
  unit.source_id = source.id;
  unit.snapshot_id = snapshot.id;
  unit.evidence_ids = compilationEvidenceIDs(group);
  unit.asset_id = source.managed_asset->id;
  unit.token_estimate = kImageUnitTokens;
  return unit;
}

// The units of one source that passed the request's checks.
Error ManifestAppendSource(CompilationInputManifest& manifest, const ManifestView& view, const Source& source,
                           const Snapshot& snapshot, const CompilationManifestRequest& request,
                           const std::map<std::string, std::vector<CompilationRenderedPDFPage>, std::less<>>& pages) {
  // Gives the reference below something lasting to bind to when the snapshot has no spans.
  static const std::vector<EvidenceSpan> kNoSpans;
  auto found = view.evidence.find(snapshot.id);
  const std::vector<EvidenceSpan>& group = found == view.evidence.end() ? kNoSpans : found->second;
  // Text is preferred to the asset. If the text is reliable but yields no unit, control goes on to
  // the asset, so an image or a PDF still gets its chance.
  if (compilationTextReliable(source, snapshot)) {
    int64_t appended = TRY(appendCompilationTextInputs(manifest, group, source, snapshot));
    if (appended > 0) return {};
  }
  const std::optional<ManagedSourceAsset>& asset = source.managed_asset;
  if (asset && supportedCompilationImageMediaType(asset->media_type)) {
    if (!request.vision) {
      ManifestUnavailable(manifest, source, kReasonVisionUnavailable);
      return {};
    }
    CompilationSourceInput unit = ManifestAssetUnit(source, snapshot, group);
    unit.mode = std::string(kModeImage);
    unit.unit_count = 1;
    unit.content_hash = asset->content_digest;
    unit.media_type = asset->media_type;
    unit.byte_size = asset->byte_size;
    // The list of inputs is created with the first unit, so a manifest whose sources are all
    // unavailable keeps it absent rather than empty.
    if (!manifest.inputs) manifest.inputs.emplace();
    manifest.inputs->push_back(std::move(unit));
    return {};
  }
  if (asset && asset->media_type == "application/pdf") {
    auto rendered = pages.find(source.id);
    // Missing vision is reported before missing pages: rendered pages would be of no use to a
    // model that cannot see them.
    if (!request.vision) {
      ManifestUnavailable(manifest, source, kReasonVisionUnavailable);
    } else if (rendered == pages.end()) {
      ManifestUnavailable(manifest, source, kReasonPDFRendererUnavailable);
    } else {
      const int64_t count = static_cast<int64_t>(rendered->second.size());
      if (!manifest.inputs) manifest.inputs.emplace();
      for (int64_t i = 0; i < count; ++i) {
        const CompilationRenderedPDFPage& page = rendered->second[i];
        CompilationSourceInput unit = ManifestAssetUnit(source, snapshot, group);
        unit.mode = std::string(kModeRenderedPDFPage);
        // The index counts from 0 while the page keeps its own number. Two pages numbered 1 and 2
        // become units 0 and 1, each with a unit count of 2 and the paths pdf/page/1 and
        // pdf/page/2.
        unit.unit_index = i;
        unit.unit_count = count;
        unit.page = page.page;
        unit.structure_path = Sprintf("pdf/page/%d", page.page);
        unit.content_hash = page.content_digest;
        unit.media_type = page.media_type;
        unit.byte_size = page.byte_size;
        manifest.inputs->push_back(std::move(unit));
      }
    }
    return {};
  }
  ManifestUnavailable(manifest, source, kReasonNoReliableInput);
  return {};
}

// The project and the knowledge set may be blank, but the rest may not. Epoch 0 is refused because
// it is what CurrentPolicyEpoch returns when the grants cannot be listed, so a failed listing
// cannot pass for a policy.
bool ManifestIdentityComplete(const CompilationManifestRequest& r) {
  return !r.provider.empty() && !r.model.empty() && !r.model_ref.empty() && validHash(r.config_fingerprint) &&
         validHash(r.prompt_hash) && r.policy_epoch != 0;
}

// The evidence of every input unit of the manifest.
std::vector<std::string> ManifestInputEvidence(const CompilationInputManifest& manifest) {
  // An id shared by several units appears more than once, which does no harm as the list only
  // serves as the larger side of a subset test. Absent lists count as empty.
  std::vector<std::string> evidence;
  for (const CompilationSourceInput& unit : manifest.inputs.value_or(std::vector<CompilationSourceInput>{}))
    for (const std::string& id : unit.evidence_ids.value_or(std::vector<std::string>{}))
      evidence.push_back(id);
  return evidence;
}

// Whether decision allowed sending material of this manifest to its model: an
// organisation's "send" for the manifest's project and set, naming only the
// manifest's sources and the evidence of its units.
bool ManifestOwnSendDecision(const PolicyDecision& decision, const CompilationInputManifest& manifest,
                             std::span<const std::string> evidence) {
  // Provider and model are compared without regard to case, the project exactly. The check for
  // empty sources is needed because an empty list is a subset of every list and would otherwise
  // match any manifest.
  return decision.allowed && decision.operation == "send" && decision.purpose == kOrganizeKnowledgePurpose &&
         strings::EqualFold(decision.provider, manifest.provider) &&
         strings::EqualFold(decision.model, manifest.model) && decision.project_id == manifest.project_id &&
         stringsEqualSet(decision.knowledge_set_ids, compactString(manifest.knowledge_set_id)) &&
         !decision.source_ids.empty() && isStringSubset(decision.source_ids, manifest.source_ids) &&
         isStringSubset(decision.evidence_ids, evidence);
}

// Whether grant is the one the authorisation behind decision recorded for the
// material it sent: named by it, for exactly its sources, project, model and
// purpose, to send and derive only, for no longer than an authorisation grants,
// and not revoked since.
bool ManifestOwnGrant(const PolicyGrant& grant, const PolicyDecision& decision) {
  // Compared as a list, so the operations must stand in this order with nothing added.
  static const std::vector<std::string> kOperations{"send", "derive"};
  // A grant without an expiry fails, and one that lasts exactly the full lifetime passes. A
  // revoked grant is no longer the manifest's own, so its epoch counts again and makes the
  // manifest stale.
  return std::ranges::find(decision.grant_ids, grant.id) != decision.grant_ids.end() && !grant.revoked_at &&
         grant.operations == kOperations && grant.purpose == decision.purpose &&
         grant.provider == decision.provider && grant.model == decision.model &&
         stringsEqualSet(grant.source_ids, decision.source_ids) &&
         stringsEqualSet(grant.project_ids, compactString(decision.project_id)) && grant.expires_at &&
         !grant.expires_at->After(grant.granted_at.Add(kSynthesisGrantLifetime));
}

// The policy epoch as the manifest sees it; 0 when the grants or decisions cannot
// be listed. Each organisation of a manifest records a grant for the very material
// it sends, and with it the next epoch: that grant follows from the manifest the
// person confirmed and is no change of policy since, so the grants of the
// manifest's own "send" decisions above its epoch do not count. Any other grant
// does, and so does one of its own once revoked.
uint64_t ManifestPolicyEpoch(Service& service, const CompilationInputManifest& manifest) {
  auto grants = listDecoded<PolicyGrant>(service.store(), "policy_grant");
  if (!grants) return 0;
  uint64_t epoch = 0;
  std::vector<const PolicyGrant*> later;
  for (const PolicyGrant& g : *grants) {
    // For a manifest of epoch 4, grants of epoch 2 and 4 count at once and give 4. A grant of
    // epoch 5 is set aside: if it is the manifest's own the result stays 4, otherwise it becomes 5
    // and no longer matches.
    if (g.epoch > manifest.policy_epoch)
      later.push_back(&g);
    else
      epoch = std::max(epoch, g.epoch);
  }
  if (!later.empty()) {
    auto decisions = listDecoded<PolicyDecision>(service.store(), "policy_decision");
    // Preparation refuses epoch 0, so this result cannot equal the epoch of a prepared manifest
    // and a failed listing reads as stale.
    if (!decisions) return 0;
    const std::vector<std::string> evidence = ManifestInputEvidence(manifest);
    // Removes the decisions that do not belong to this manifest first, so that each later grant is
    // compared only with its own "send" decisions.
    std::erase_if(*decisions,
                  [&](const PolicyDecision& d) { return !ManifestOwnSendDecision(d, manifest, evidence); });
    for (const PolicyGrant* g : later) {
      const bool own =
          std::ranges::any_of(*decisions, [&](const PolicyDecision& d) { return ManifestOwnGrant(*g, d); });
      if (!own) epoch = std::max(epoch, g->epoch);
    }
  }
  // With no grant that counts the epoch is 1, the same start value CurrentPolicyEpoch gives. A
  // manifest prepared before the first grant therefore stays current after its own organisation
  // has recorded one.
  return epoch == 0 ? 1 : epoch;
}

}  // namespace

// The highest epoch among all grants, revoked ones included and without the exception that
// validation makes for a manifest's own. It is 1 when there are no grants and 0 when they cannot
// be listed.
uint64_t CurrentPolicyEpoch(Service& service) {
  auto grants = listDecoded<PolicyGrant>(service.store(), "policy_grant");
  if (!grants) return 0;
  uint64_t epoch = 0;
  for (const PolicyGrant& g : *grants) epoch = std::max(epoch, g.epoch);
  return epoch == 0 ? 1 : epoch;
}

// Works between two readings of the store's status: it lists, builds and hashes the manifest, then
// returns it only if nothing was committed in the meantime. The request is taken by value because
// its text fields are trimmed in place before they are checked and recorded.
Result<CompilationInputManifest> PrepareCompilationInputManifest(const Context& ctx, Service& service,
                                                                 CompilationManifestRequest request) {
  for (std::string* field : {&request.provider, &request.model, &request.model_ref, &request.project_id,
                             &request.knowledge_set_id}) {
    *field = strings::Trimmed(*field);
  }
  if (!ManifestIdentityComplete(request)) return Fail(kErrManifestIdentity);
  // Must be read before the listings. Read after them, it would miss a commit that fell between
  // two listings.
  const StoreStatus before = service.GetStoreStatus();
  if (before.read_only) return Fail(Error::New("compilation manifest requires a writable canonical store"));

  const ManifestView view = TRY(ManifestRead(ctx, service));
  std::vector<std::string> source_ids = uniqueStrings(request.source_ids);
  if (source_ids.empty()) source_ids = TRY(ManifestAutomaticSources(view, request));
  // Done before the loop, so pages that are refused fail the whole request and not just the source
  // they belong to.
  const auto pages = TRY(normalizedRenderedPDFPages(request.rendered_pdf_pages));

  CompilationInputManifest manifest;
  manifest.provider = request.provider;
  manifest.model = request.model;
  manifest.model_ref = request.model_ref;
  manifest.config_fingerprint = request.config_fingerprint;
  manifest.policy_epoch = request.policy_epoch;
  manifest.project_id = request.project_id;
  manifest.knowledge_set_id = request.knowledge_set_id;
  manifest.prompt_hash = request.prompt_hash;
  manifest.source_ids = source_ids;
  manifest.canonical_sequence = before.sequence;
  std::vector<CompilationSourceWatermark> watermark;
  // A source that is unknown, blocked, outside the project or not authorised fails the whole
  // preparation, whereas one that merely has no usable input is reported in the manifest. The
  // order of the ids is also the order of the units and of the watermark.
  for (const std::string& id : source_ids) {
    auto it = view.sources.find(id);
    if (it == view.sources.end() || view.blocked.contains(id))
      return Fail(Errorf("compilation source %s is unavailable", id));
    const Source& source = it->second;
    if (!compilationProjectAllows(request.project_id, request.workspace_root, source))
      return Fail(Errorf("compilation source %s is outside the selected project", id));
    if (!ManifestAuthorized(source)) return Fail(Errorf("compilation source %s is not authorized", id));
    auto latest = view.latest.find(id);
    if (latest == view.latest.end()) {
      ManifestUnavailable(manifest, source, kReasonSnapshotUnavailable);
      // The entry is kept even without a snapshot, because validation builds one for every source
      // id and the two hashes could not match if it were left out here.
      watermark.push_back(sourceCompilationWatermark(source, nullptr));
      continue;
    }
    watermark.push_back(sourceCompilationWatermark(source, &latest->second));
    TRY(ManifestAppendSource(manifest, view, source, latest->second, request, pages));
  }
  manifest.source_watermark = compilationSourceWatermarkHash(watermark);
  // Taken when the other fields are complete. Validation computes it again from the finished
  // manifest, so a hashed field changed after this line would make the manifest look stale.
  manifest.manifest_hash = compilationManifestHash(manifest);

  if (auto& hook = detail::manifestAfterListingsHook()) hook();
  const StoreStatus after = service.GetStoreStatus();
  // A commit during the listings could have mixed two states, such as an old source with a new
  // snapshot. Nothing is tried again here; the caller has to prepare a new manifest.
  if (after.sequence != before.sequence || after.chain_hash != before.chain_hash) {
    return Fail(Error::New("canonical knowledge changed while preparing the compilation manifest"));
  }
  return manifest;
}

// Proves that a prepared manifest still describes the store, without building its units again. It
// compares the manifest's hash and policy epoch first and then a watermark computed from the
// present sources and snapshots. An empty error means it is current.
Error ValidateCompilationInputManifestCurrent(Service& service, const CompilationInputManifest& manifest) {
  // The hash is compared first, so an altered manifest is refused before any grant is listed, and
  // the epoch check works on fields that match their hash.
  if (compilationManifestHash(manifest) != manifest.manifest_hash ||
      ManifestPolicyEpoch(service, manifest) != manifest.policy_epoch) {
    return Error::New("compilation preview is stale because model policy or manifest identity changed");
  }
  Store& store = service.store();
  std::vector<Source> sources = TRY(listDecoded<Source>(store, "source"));
  std::vector<Snapshot> snapshots = TRY(listDecoded<Snapshot>(store, "snapshot"));
  std::unordered_set<std::string> blocked = TRY(service.blockedObjectIDs());
  const auto latest = latestCompilationSnapshots(snapshots, blocked);
  const auto by_id = indexByID(std::span<const Source>(sources));
  std::vector<CompilationSourceWatermark> watermark;
  // Follows the manifest's own order of ids, as preparation did, so that the entries line up for
  // the hash.
  for (const std::string& id : manifest.source_ids) {
    auto it = by_id.find(id);
    // Authorisation is checked again because it may have been withdrawn since the manifest was
    // prepared.
    if (it == by_id.end() || blocked.contains(id) || !ManifestAuthorized(it->second))
      return Errorf("compilation source %s is no longer available", id);
    auto snap = latest.find(id);
    // A source that had no snapshot at preparation and still has none yields the same entry as
    // before and does not make the manifest stale.
    watermark.push_back(sourceCompilationWatermark(it->second, snap == latest.end() ? nullptr : &snap->second));
  }
  if (compilationSourceWatermarkHash(watermark) != manifest.source_watermark)
    return Error::New("compilation preview is stale because source bytes or metadata changed");
  return {};
}

}  // namespace kestrune::knowledge::compile
