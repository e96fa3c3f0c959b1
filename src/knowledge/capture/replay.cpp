/*
 * Answers a repeated capture from what its first commit stored, or refuses it with the first
 * difference found. Both entry points build a receipt from the commit's manifest, validate it
 * against the request and turn it into a result marked duplicate. The protected entry point first
 * redacts the request with the vault ids found in the stored snapshot, because validation compares
 * redacted text with redacted text. It then has the vault compare the secret bytes, which the
 * placeholders hide from validation. The id and evidence builders must give the same values here
 * as they gave at commit time, or genuine repeats are refused.
 */
#include "knowledge/capture/replay.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "i18n/shown.h"
#include "knowledge/capture/compiler.h"
#include "knowledge/capture/conversation.h"
#include "knowledge/capture/redaction.h"
#include "knowledge/capture/wipe.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"

namespace kestrune::knowledge::capture {

namespace {

Error ReplayFail(std::string_view text) {
  return Error::New(std::string(text));
}

// A payload counts only if it decodes and carries the id the manifest lists for it, so a record
// stored under the wrong entry is refused. DecodePayload's result tests false on success.
template <class T>
bool ReplayDecode(std::string_view payload, std::string_view id, T* out) {
  return !DecodePayload(payload, out) && out->id == id;
}

// Fills in the coverage that a request leaves blank, so that it can be compared with the stored
// source. An all-zero coverage without failed units becomes total 1, readable 1. A literal compile
// then sets compiled to 1 whatever the request said: 3 total, 2 readable, 0 compiled becomes 3, 2,
// 1.
SourceCoverage ReplayExpectedCoverage(const CaptureRequest& request) {
  SourceCoverage c = request.coverage;
  if (c.units_total == 0 && c.units_readable == 0 && c.units_compiled == 0 && c.failed_units.empty()) {
    c.units_total = 1;
    c.units_readable = 1;
  }
  if (request.compile_literal) c.units_compiled = 1;
  return c;
}

}  // namespace

// The ids build on one another: the page depends on the lineage alone, the revision adds the
// snapshot and evidence, and the derivation adds the compiler's name and version. Captures of one
// lineage therefore share a page id. Changing an input or its order breaks the lookup of revisions
// and claims already stored.
compiledCaptureIDs compiledIDsForCapture(std::string_view lineage_id, std::string_view snapshot_id,
                                         std::string_view evidence_id) {
  compiledCaptureIDs ids;
  ids.page_id = stableID("wiki", {lineage_id});
  ids.revision_id = stableID("revision", {ids.page_id, snapshot_id, evidence_id});
  ids.derivation_id =
      stableID("derivation", {kLiteralCompilerName, kLiteralCompilerVersion, ids.page_id, ids.revision_id});
  return ids;
}

// The offsets and selection_text must describe the same bytes of content: the id comes from the
// offsets (4 and 64 give "4:64") while the hash comes from the text, and nothing here checks one
// against the other. For a protected capture both must already be in redacted form.
EvidenceSpan captureEvidenceSpan(std::string_view snapshot_id, std::string_view content, int64_t start,
                                 int64_t end, std::string_view selection_text,
                                 const CaptureRequest& request) {
  EvidenceSpan e;
  e.id = stableID("evidence", {snapshot_id, Sprintf("%d:%d", start, end)});
  e.snapshot_id = std::string(snapshot_id);
  e.start = start;
  e.end = end;
  const LineRange lines = lineRangeForBytes(content, start, end);
  e.line_start = lines.first;
  e.line_end = lines.last;
  // Without a matching anchor the structure path and page keep their defaults.
  if (auto anchor = bestEvidenceAnchor(request.anchors, static_cast<int64_t>(content.size()), start, end)) {
    e.structure_path = anchor->structure_path;
    e.page = anchor->page;
  }
  e.message_id = strings::Trimmed(request.message_id);
  e.speaker_role = normalizeSpeakerRole(request.role);
  e.span_hash = hashBytes(selection_text);
  return e;
}

// Reads each upserted object by the hash in the manifest, so later changes to the records do not
// show. There must be exactly one source, exactly one snapshot and at least one evidence span; an
// item is optional because a capture without a literal compile stores none.
Result<captureCommitReceipt> captureReceiptForCommit(Service& service, const CommitResult& commit) {
  Store& store = service.store();
  auto manifest = store.readManifest(commit.sequence);
  // The sequence alone does not prove that the manifest belongs to this operation, so the
  // operation id has to agree as well.
  if (!manifest || manifest->manifest.operation_id != commit.operation_id) {
    return Fail(ReplayFail("knowledge operation has no verifiable capture manifest"));
  }
  captureCommitReceipt receipt;
  bool have_source = false, have_snapshot = false, have_evidence = false, have_item = false;
  for (const detail::manifestMutation& m : manifest->manifest.mutations) {
    if (m.action != kMutationUpsert) continue;
    auto payload = store.readObject(m.object_hash);
    // This runs before the type is looked at, so an unreadable object of any type, even one the
    // receipt ignores, refuses the replay.
    if (!payload) return Fail(ReplayFail("knowledge operation has an incomplete capture manifest"));
    if (m.type == "source") {
      if (have_source || !ReplayDecode(*payload, m.id, &receipt.source)) {
        return Fail(ReplayFail("knowledge operation has an ambiguous capture manifest"));
      }
      have_source = true;
    } else if (m.type == "snapshot") {
      const bool ok = !have_snapshot && ReplayDecode(*payload, m.id, &receipt.snapshot);
      // The payload holds captured text, so it is wiped before the outcome is tested and a failed
      // decode is covered too.
      clearBytes(*payload);
      if (!ok) return Fail(ReplayFail("knowledge operation has an ambiguous capture manifest"));
      have_snapshot = true;
    } else if (m.type == "evidence_span") {
      EvidenceSpan e;
      if (!ReplayDecode(*payload, m.id, &e))
        return Fail(ReplayFail("knowledge operation has an invalid evidence manifest"));
      // The first span in manifest order is taken as the capture's own, so the commit's mutation
      // order matters. It is copied before the move below and also stays in all_evidence, where
      // the message spans are looked up.
      if (!have_evidence) receipt.evidence = e;
      have_evidence = true;
      receipt.all_evidence.push_back(std::move(e));
    } else if (m.type == "knowledge_item" && !have_item) {
      if (!ReplayDecode(*payload, m.id, &receipt.item)) {
        return Fail(ReplayFail("knowledge operation has an invalid item manifest"));
      }
      have_item = true;
    }
  }
  // Records that each decode must also belong together: the snapshot to the source and the
  // evidence to the snapshot.
  if (!have_source || !have_snapshot || !have_evidence || receipt.snapshot.source_id != receipt.source.id ||
      receipt.evidence.snapshot_id != receipt.snapshot.id) {
    return Fail(ReplayFail("knowledge operation has an incomplete capture manifest"));
  }
  return receipt;
}

// Expects the request as it would be stored, so a protected request must be redacted first. The
// checks run from source metadata through compile mode, processing state, content and evidence to
// the item and the protected ids, and the first mismatch decides the message. An empty Error means
// the receipt matches.
Error validateCaptureReplayReceipt(std::string_view selection_text, int64_t start, int64_t end,
                                   std::span<const std::string> protected_item_ids,
                                   const captureCommitReceipt& receipt, const CaptureRequest& request,
                                   const ByteClearObserver& observer) {
  const Source& source = receipt.source;
  const std::string project = strings::Trimmed(request.project_id);
  // Two of these tests are looser than equality: the source may belong to further projects and may
  // count more protected spans than this request has. A blank title is derived from selection_text
  // again, just as it must have been for the stored one.
  const bool metadata_ok =
      source.type == request.source_type &&
      source.title ==
          coalesce({request.title, titleFromText(selection_text, i18n::text::kStoredUntitledTitle.zh)}) &&
      source.location == request.location && source.workspace_root == request.workspace_root &&
      source.session_path == request.session_path && source.continuous_sync == request.continuous_sync &&
      (project.empty() || containsOperation(source.project_ids, project)) &&
      source.protected_span_count >= static_cast<int64_t>(protected_item_ids.size());
  if (!metadata_ok) return ReplayFail("knowledge operation was already used for different capture metadata");

  const bool has_item = !receipt.item.id.empty();
  // A literal compile needs an item and a source last compiled from this very snapshot. Without
  // one, the mere presence of an item is a mismatch.
  if (request.compile_literal ? !has_item || source.processing_status != "compiled" ||
                                    source.last_compiled_snapshot_id != receipt.snapshot.id
                              : has_item) {
    return ReplayFail("knowledge operation was already used for a different compilation mode");
  }

  // A literal compile overrides both statuses of the request; otherwise blanks default to "saved"
  // and "available".
  const std::string processing =
      request.compile_literal ? "compiled" : coalesce({request.processing_status, "saved"});
  const std::string text_status =
      request.compile_literal ? "available" : coalesce({request.text_status, "available"});
  if (source.processing_status != processing || source.text_status != text_status ||
      !sourceCoverageEqual(source.coverage, ReplayExpectedCoverage(request)) ||
      !managedSourceAssetEqual(source.managed_asset, request.managed_asset)) {
    return ReplayFail("knowledge operation was already used for different source processing metadata");
  }

  if (receipt.snapshot.content != request.content ||
      receipt.snapshot.mime != coalesce({request.mime, "text/plain"})) {
    return ReplayFail("knowledge operation was already used for different content");
  }

  EvidenceSpan expected =
      captureEvidenceSpan(receipt.snapshot.id, request.content, start, end, selection_text, request);
  auto message_spans = conversationMessageEvidence(request.messages, receipt.snapshot, observer);
  if (!message_spans)
    return ReplayFail("knowledge operation was already used for different message metadata");
  std::vector<std::string> item_evidence = {expected.id};
  // With conversation messages the capture's own span becomes an aggregate with the role "mixed",
  // and the item must cite the message spans instead of that span. Both changes have to precede
  // the comparison below.
  if (!message_spans->empty()) {
    expected.aggregate = true;
    expected.speaker_role = "mixed";
    item_evidence = evidenceIDs(*message_spans);
  }
  if (!evidenceReplayEqual(receipt.evidence, expected)) {
    return ReplayFail("knowledge operation was already used for a different selection");
  }
  // Each expected message span must be among the stored ones; extra stored spans are not refused.
  for (const EvidenceSpan& want : *message_spans) {
    const bool found = std::any_of(receipt.all_evidence.begin(), receipt.all_evidence.end(),
                                   [&](const EvidenceSpan& got) { return evidenceReplayEqual(got, want); });
    if (!found) return ReplayFail("knowledge operation was already used for different message metadata");
  }

  if (request.compile_literal) {
    const KnowledgeItem& item = receipt.item;
    const std::vector<std::string> source_ids = {source.id};
    // The fallback title differs from the source's: an untitled item uses the saved-reference
    // text, not the untitled one.
    if (item.title != coalesce({request.title,
                                titleFromText(selection_text, i18n::text::kStoredSavedReferenceTitle.zh)}) ||
        item.body != selection_text || !stringsEqualSet(item.tags, uniqueStrings(request.tags)) ||
        !stringsEqualSet(item.project_ids, compactString(request.project_id)) ||
        !stringsEqualSet(item.source_ids, source_ids) || !stringsEqualSet(item.evidence_ids, item_evidence)) {
      return ReplayFail("knowledge operation was already used for different capture metadata");
    }
  }

  // Ids are compared in text order with repeats kept, so the same ids in another order are
  // refused.
  auto stored_ids = protectedItemIDsFromProjection(receipt.snapshot.content);
  if (!stored_ids || !stringsEqualOrdered(*stored_ids, protected_item_ids)) {
    return ReplayFail("knowledge operation has different protected references");
  }
  return {};
}

Result<CaptureResult> replayCaptureResultFromReceipt(Service& service,
                                                     std::span<const std::string> protected_item_ids,
                                                     const CommitResult& commit,
                                                     const captureCommitReceipt& receipt) {
  CaptureResult out;
  out.commit = commit;
  out.commit.duplicate = true;
  out.source_id = receipt.source.id;
  out.snapshot_id = receipt.snapshot.id;
  out.evidence_id = receipt.evidence.id;
  if (!receipt.item.id.empty()) {
    out.knowledge_id = receipt.item.id;
    const compiledCaptureIDs ids =
        compiledIDsForCapture(receipt.source.lineage_id, receipt.snapshot.id, receipt.evidence.id);
    // The receipt shows only what the commit wrote, so the compiled revision is looked up in the
    // store before its ids are handed out.
    if (auto got = service.store().Get("wiki_revision", ids.revision_id); !got) {
      return Fail(ReplayFail("knowledge operation has an incomplete compiled projection"));
    }
    std::vector<Claim> claims = TRY(listDecoded<Claim>(service.store(), "claim"));
    for (const Claim& c : claims) {
      if (c.derivation_id == ids.derivation_id) out.claim_ids.push_back(c.id);
    }
    // Sorting makes the result independent of the order in which the store lists claims.
    std::sort(out.claim_ids.begin(), out.claim_ids.end());
    out.wiki_page_id = ids.page_id;
    out.revision_id = ids.revision_id;
    out.derivation_id = ids.derivation_id;
  }
  out.protected_item_ids.assign(protected_item_ids.begin(), protected_item_ids.end());
  out.conflict_count = 0;
  out.processing_status = receipt.source.processing_status;
  out.text_status = receipt.source.text_status;
  out.coverage = receipt.source.coverage;
  out.managed_asset = receipt.source.managed_asset;
  return out;
}

Result<CaptureResult> replayCaptureResult(Service& service, const CommitResult& commit,
                                          const CaptureRequest& request, std::string_view selection_text,
                                          std::string_view source_id, std::string_view snapshot_id,
                                          std::string_view evidence_id, std::string_view knowledge_id,
                                          std::span<const std::string> protected_item_ids) {
  captureCommitReceipt receipt = TRY(captureReceiptForCommit(service, commit));
  // Without a literal compile, knowledge_id is ignored and the receipt must hold no item.
  const bool item_matches =
      request.compile_literal ? receipt.item.id == knowledge_id : receipt.item.id.empty();
  if (receipt.source.id != source_id || receipt.snapshot.id != snapshot_id ||
      receipt.evidence.id != evidence_id || !item_matches) {
    return Fail(ReplayFail("knowledge operation does not match this capture request"));
  }
  // The offsets come from the receipt itself, so they cannot disagree here. A different selection
  // shows up through the evidence id above or the span hash.
  TRY(validateCaptureReplayReceipt(selection_text, receipt.evidence.start, receipt.evidence.end,
                                   protected_item_ids, receipt, request, service.byteClearObserver));
  return replayCaptureResultFromReceipt(service, protected_item_ids, commit, receipt);
}

// Takes the request by value because it is rewritten into redacted form. The wipers are set up
// before the first step that can fail, so every early return clears the unredacted content,
// messages and selection.
Result<CaptureResult> replayProtectedCaptureResult(
    const Context& ctx, Service& service, ProtectedVault& vault, std::span<const SensitiveSpan> spans,
    const CommitResult& commit, const ProtectedAccessContext& access, CaptureRequest request) {
  const ByteClearObserver& observer = service.byteClearObserver;
  std::string unredacted = std::move(request.content);
  ScopedByteWipe wipe_content(observer, unredacted);
  std::vector<ConversationMessage> unredacted_messages = std::move(request.messages);
  struct messagesWipe {
    const ByteClearObserver& observer;
    std::vector<ConversationMessage>& messages;
    ~messagesWipe() {
      for (ConversationMessage& m : messages) clearOwnedBytes(observer, m.content);
    }
  } wipe_messages{observer, unredacted_messages};
  ScopedByteWipe wipe_selection(observer, request.selection);

  captureCommitReceipt receipt = TRY(captureReceiptForCommit(service, commit));
  auto ids = protectedItemIDsFromProjection(receipt.snapshot.content);
  // The stored placeholders supply the vault ids, one per span, so a differing count already means
  // different content.
  if (!ids || ids->size() != spans.size())
    return Fail(ReplayFail("knowledge operation has different protected content"));

  // Selection and message ranges must be found in the unredacted text, before the replacements
  // exist to move them.
  Selection sel = TRY(resolveSelection(unredacted, request.selection));
  ScopedByteWipe wipe_sel(observer, sel.text);
  auto ranges = TRY(locateConversationMessageRanges(unredacted, unredacted_messages, observer));
  // Using the stored ids makes an unchanged request yield the same bytes as the snapshot. A
  // selection of 10..25 around a secret at 4..20 becomes 4..69.
  protectedRedaction red = TRY(redactProtectedCaptureContentObserved(unredacted, spans, *ids, observer));
  auto [start, end] = remapProtectedRange(sel.start, sel.end, red.replacements);
  const std::string selection_text =
      red.text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
  request.anchors =
      remapProtectedAnchors(request.anchors, red.replacements, static_cast<int64_t>(unredacted.size()),
                            static_cast<int64_t>(red.text.size()));
  request.messages =
      remapProtectedConversationMessages(unredacted_messages, ranges, red.text, red.replacements);
  // The raw selection is wiped before the assignment, which could otherwise release or partly
  // overwrite its buffer with secret bytes left in it.
  clearOwnedBytes(observer, request.selection);
  request.selection = selection_text;
  request.content = std::move(red.text);
  TRY(validateCaptureReplayReceipt(selection_text, start, end, *ids, receipt, request, observer));

  std::vector<std::string> secrets;
  // Reserving up front keeps the vector from growing, which would move short strings and leave
  // their bytes behind in the freed block.
  secrets.reserve(spans.size());
  struct secretsWipe {
    const ByteClearObserver& observer;
    std::vector<std::string>& secrets;
    ~secretsWipe() {
      for (std::string& s : secrets) clearOwnedBytes(observer, s);
    }
  } wipe_secrets{observer, secrets};
  // The redaction above has already refused spans outside the text, so these casts and cuts stay
  // in range.
  for (const SensitiveSpan& s : spans) {
    secrets.emplace_back(std::string_view(unredacted)
                             .substr(static_cast<size_t>(s.start), static_cast<size_t>(s.end - s.start)));
  }
  // Two different secrets leave the same redacted text, so this is the only step that tells them
  // apart. An invalid request or a missing item is reported as different content, while other
  // vault errors are wrapped and passed on.
  if (Error err = vault.compareProtectedCaptureBatch(ctx, *ids, secrets, access)) {
    if (err.Is(kErrInvalidProtectedRequest) || err.Is(kErrProtectedItemNotFound)) {
      return Fail(ReplayFail("knowledge operation has different protected content"));
    }
    return Fail(Errorf("protected capture replay verification failed: %w", err));
  }
  return replayCaptureResultFromReceipt(service, *ids, commit, receipt);
}

// The hash catches different text at equal offsets, which the ids and positions alone would let
// through.
bool evidenceReplayEqual(const EvidenceSpan& a, const EvidenceSpan& b) {
  return a.id == b.id && a.snapshot_id == b.snapshot_id && a.structure_path == b.structure_path &&
         a.start == b.start && a.end == b.end && a.page == b.page && a.line_start == b.line_start &&
         a.line_end == b.line_end && a.message_id == b.message_id && a.speaker_role == b.speaker_role &&
         a.aggregate == b.aggregate && a.span_hash == b.span_hash;
}

bool sourceCoverageEqual(const SourceCoverage& a, const SourceCoverage& b) {
  return a.units_total == b.units_total && a.units_readable == b.units_readable &&
         a.units_compiled == b.units_compiled && a.failed_units == b.failed_units;
}

bool managedSourceAssetEqual(const std::optional<ManagedSourceAsset>& a,
                             const std::optional<ManagedSourceAsset>& b) {
  // Two absent assets are equal and one absent asset is a difference; only then are the values
  // read.
  if (!a || !b) return !a && !b;
  return *a == *b;
}

bool stringsEqualOrdered(std::span<const std::string> a, std::span<const std::string> b) {
  // Passing both ends makes spans of unequal length compare as different instead of reading past
  // the shorter one.
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace kestrune::knowledge::capture
