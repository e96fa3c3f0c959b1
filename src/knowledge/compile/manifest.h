// The compilation input manifest: before a model sees a word of the user's
// knowledge, the exact sources, snapshots, evidence units, model identity, policy
// epoch and prompt it will see are fixed and hashed, and the manifest can later be
// proven to describe the store as it still is.
//
//   uint64_t epoch = compile::CurrentPolicyEpoch(service);
//   auto manifest = TRY(compile::PrepareCompilationInputManifest(ctx, service, request));
//   TRY(compile::ValidateCompilationInputManifestCurrent(service, manifest));  // before each step
//
// Preparation writes nothing and takes no lock: it notices a commit that landed while
// it read, through the store's sequence and chain hash, and refuses its result.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "knowledge/compile/manifest_records.h"
#include "knowledge/records.h"
#include "knowledge/service.h"

namespace kestrune::knowledge::compile {

// The unit modes and the reasons a source yields none.
inline constexpr std::string_view kModeText = "text";
inline constexpr std::string_view kModeImage = "image";
inline constexpr std::string_view kModeRenderedPDFPage = "rendered_pdf_page";
inline constexpr std::string_view kReasonSnapshotUnavailable = "snapshot_unavailable";
inline constexpr std::string_view kReasonVisionUnavailable = "vision_unavailable";
inline constexpr std::string_view kReasonPDFRendererUnavailable = "pdf_renderer_unavailable";
inline constexpr std::string_view kReasonNoReliableInput = "no_reliable_input";

// An automatic request found nothing left to organise: every source in reach is
// organised already, or none is saved. Callers tell it apart from a failure by Is.
inline const Error kErrNoUncompiledSource = Error::New("knowledge compilation requires at least one uncompiled source");

// What an image or a rendered page is expected to cost a model.
inline constexpr int64_t kImageUnitTokens = 1024;
// The largest rendered page image accepted.
inline constexpr int64_t kMaxRenderedPageBytes = 16 * 1024 * 1024;

// The highest epoch among every policy grant (revoked and expired ones included),
// 1 when there is none or every epoch is 0, and 0 when the grants cannot be listed.
uint64_t CurrentPolicyEpoch(Service& service);

// Builds the manifest of request from one consistent state of the store. Checks ctx
// before each listing.
Result<CompilationInputManifest> PrepareCompilationInputManifest(const Context& ctx, Service& service,
                                                                 CompilationManifestRequest request);

// No error while manifest still matches its own hash, the current policy epoch and
// the present state of each of its sources. The grants that organisations of this
// manifest recorded for the material they sent (each named by its own "send"
// decision, unrevoked) are not a change of policy; any other grant since is.
Error ValidateCompilationInputManifestCurrent(Service& service, const CompilationInputManifest& manifest);

// Per source, its latest snapshot outside the deletion barrier: the highest version,
// then the later observation, then the first met in snapshots.
std::map<std::string, Snapshot, std::less<>> latestCompilationSnapshots(
    std::span<const Snapshot> snapshots, const std::unordered_set<std::string>& blocked);

// hashBytes of the manifest with "manifestHash" written empty.
std::string compilationManifestHash(const CompilationInputManifest& manifest);

// The watermark entry of source with its latest snapshot (nullptr: none), and the
// hash of a list of entries in manifest source order.
CompilationSourceWatermark sourceCompilationWatermark(const Source& source, const Snapshot* latest);
std::string compilationSourceWatermarkHash(const std::vector<CompilationSourceWatermark>& entries);

// Whether source belongs to the project: any source for an empty project, a source
// naming the project, or a source without projects whose workspace root is the
// caller's, compared after lexical cleaning.
bool compilationProjectAllows(std::string_view project_id, std::string_view workspace_root, const Source& source);

// Whether the snapshot's text may feed a model as text.
bool compilationTextReliable(const Source& source, const Snapshot& snapshot);

// Appends one "text" unit per non-blank span (the non-aggregate spans, or all when
// every span is aggregate), each verified against the snapshot's bytes; returns how
// many. On error nothing is appended.
Result<int64_t> appendCompilationTextInputs(CompilationInputManifest& manifest, std::span<const EvidenceSpan> spans,
                                            const Source& source, const Snapshot& snapshot);

// The rendered pages by source id, each source's in page order; one invalid or
// repeated page fails the whole list.
Result<std::map<std::string, std::vector<CompilationRenderedPDFPage>, std::less<>>> normalizedRenderedPDFPages(
    std::span<const CompilationRenderedPDFPage> pages);

bool supportedCompilationImageMediaType(std::string_view media_type);

// The ids of the non-aggregate spans (all spans when each is aggregate), each once.
std::vector<std::string> compilationEvidenceIDs(std::span<const EvidenceSpan> spans);

namespace detail {
// Called once preparation's listings are read and before its second status read;
// unset in normal use (tests commit there as another writer). Not for concurrent use.
std::function<void()>& manifestAfterListingsHook();
}  // namespace detail

}  // namespace kestrune::knowledge::compile
