// Replay of a capture by its operation id: what the earlier commit stored is rebuilt
// from its manifest (a receipt, read by the hashes the manifest recorded, so it shows
// the records as that commit wrote them), compared field by field with what this
// request would store, and either given back as the result (marked duplicate) or
// refused with the first difference named. A protected capture is replayed before
// anything is saved, and the vault confirms that its stored items hold exactly the
// request's secret bytes. Nothing is written. Callers hold the service lock.
//
//   if (auto done = service.store().OperationResult(op)) return replayCaptureResult(service, *done, ...);
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "knowledge/capture/records.h"
#include "knowledge/protected.h"
#include "knowledge/records.h"
#include "knowledge/service.h"
#include "knowledge/store.h"

namespace kestrune::knowledge::capture {

// What one capture commit stored.
struct captureCommitReceipt {
  Source source;
  Snapshot snapshot;
  EvidenceSpan evidence;
  KnowledgeItem item;  // empty id: the commit wrote none
  std::vector<EvidenceSpan> all_evidence;
};

Result<captureCommitReceipt> captureReceiptForCommit(Service& service, const CommitResult& commit);

// request as the pipeline holds it (redacted when it had spans).
Result<CaptureResult> replayCaptureResult(Service& service, const CommitResult& commit,
                                          const CaptureRequest& request, std::string_view selection_text,
                                          std::string_view source_id, std::string_view snapshot_id,
                                          std::string_view evidence_id, std::string_view knowledge_id,
                                          std::span<const std::string> protected_item_ids);

// request unredacted, spans its high-confidence spans.
Result<CaptureResult> replayProtectedCaptureResult(
    const Context& ctx, Service& service, ProtectedVault& vault, std::span<const SensitiveSpan> spans,
    const CommitResult& commit, const ProtectedAccessContext& access, CaptureRequest request);

Error validateCaptureReplayReceipt(std::string_view selection_text, int64_t start, int64_t end,
                                   std::span<const std::string> protected_item_ids,
                                   const captureCommitReceipt& receipt, const CaptureRequest& request,
                                   const ByteClearObserver& observer);

Result<CaptureResult> replayCaptureResultFromReceipt(Service& service,
                                                     std::span<const std::string> protected_item_ids,
                                                     const CommitResult& commit,
                                                     const captureCommitReceipt& receipt);

bool evidenceReplayEqual(const EvidenceSpan& a, const EvidenceSpan& b);
bool sourceCoverageEqual(const SourceCoverage& a, const SourceCoverage& b);
bool managedSourceAssetEqual(const std::optional<ManagedSourceAsset>& a,
                             const std::optional<ManagedSourceAsset>& b);
bool stringsEqualOrdered(std::span<const std::string> a, std::span<const std::string> b);

// A capture's own evidence span over bytes [start, end) of content (before any
// aggregation over conversation messages).
EvidenceSpan captureEvidenceSpan(std::string_view snapshot_id, std::string_view content, int64_t start,
                                 int64_t end, std::string_view selection_text, const CaptureRequest& request);

// The page, revision and derivation ids the literal compile gives a capture.
struct compiledCaptureIDs {
  std::string page_id;
  std::string revision_id;
  std::string derivation_id;
};
compiledCaptureIDs compiledIDsForCapture(std::string_view lineage_id, std::string_view snapshot_id,
                                         std::string_view evidence_id);

}  // namespace kestrune::knowledge::capture
