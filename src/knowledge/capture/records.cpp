/*
 * Turns capture requests and results into JSON and back through field tables that fix each key,
 * its place in the output and when it is left out. A result draws on two tables that share one
 * flat object, so its encoder, its decoder and its registered shape have to use the same pair. The
 * two plain functions at the end hold rules of their own: which source type names are accepted,
 * and which anchor encloses a byte range most tightly.
 */
#include "knowledge/capture/records.h"

#include <array>
#include <span>

#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/timeutil.h"

namespace kestrune::knowledge::capture {

namespace {

// No field here has an omit rule, so a message is written with its three keys even when a value is
// empty.
constexpr auto kConversationMessageFields = json::Fields(
    json::Field{"messageId", &ConversationMessage::message_id},
    json::Field{"role", &ConversationMessage::role}, json::Field{"content", &ConversationMessage::content});

// The offsets are written even when zero, because 0 is a real position; an empty path and page 0
// mean nothing to tell and are dropped. An anchor with no path over bytes 0 to 1 becomes
// {"start":0,"end":1}.
constexpr auto kEvidenceAnchorFields =
    json::Fields(json::Field{"structurePath", &EvidenceAnchor::structure_path, json::Omit::kEmpty},
                 json::Field{"start", &EvidenceAnchor::start}, json::Field{"end", &EvidenceAnchor::end},
                 json::Field{"page", &EvidenceAnchor::page, json::Omit::kZero});

}  // namespace

KESTRUNE_JSON_RECORD(ConversationMessage, kConversationMessageFields, "ConversationMessage")
KESTRUNE_JSON_RECORD(EvidenceAnchor, kEvidenceAnchorFields, "EvidenceAnchor")

namespace {

// The order of this table is the order of the keys in the output. A default request shrinks to
// sourceType, title, content, coverage and continuousSync, and a dropped key reads back as the
// member's default. The two flags differ: compileLiteral disappears when false, continuousSync is
// written either way.
constexpr auto kCaptureRequestFields = json::Fields(
    json::Field{"operationId", &CaptureRequest::operation_id, json::Omit::kEmpty},
    json::Field{"sourceType", &CaptureRequest::source_type}, json::Field{"title", &CaptureRequest::title},
    json::Field{"location", &CaptureRequest::location, json::Omit::kEmpty},
    json::Field{"workspaceRoot", &CaptureRequest::workspace_root, json::Omit::kEmpty},
    json::Field{"sessionPath", &CaptureRequest::session_path, json::Omit::kEmpty},
    json::Field{"messageId", &CaptureRequest::message_id, json::Omit::kEmpty},
    json::Field{"role", &CaptureRequest::role, json::Omit::kEmpty},
    json::Field{"content", &CaptureRequest::content},
    json::Field{"selection", &CaptureRequest::selection, json::Omit::kEmpty},
    json::Field{"projectId", &CaptureRequest::project_id, json::Omit::kEmpty},
    json::Field{"tags", &CaptureRequest::tags, json::Omit::kEmpty},
    json::Field{"mime", &CaptureRequest::mime, json::Omit::kEmpty},
    json::Field{"managedAsset", &CaptureRequest::managed_asset, json::Omit::kAbsent},
    json::Field{"processingStatus", &CaptureRequest::processing_status, json::Omit::kEmpty},
    json::Field{"textStatus", &CaptureRequest::text_status, json::Omit::kEmpty},
    json::Field{"coverage", &CaptureRequest::coverage},
    json::Field{"compileLiteral", &CaptureRequest::compile_literal, json::Omit::kZero},
    json::Field{"continuousSync", &CaptureRequest::continuous_sync},
    json::Field{"messages", &CaptureRequest::messages, json::Omit::kEmpty},
    json::Field{"anchors", &CaptureRequest::anchors, json::Omit::kEmpty});

// These keys land in the same object as those of kCaptureResultFields, so a name may appear in
// just one of the two tables.
constexpr auto kCommitResultFields = json::Fields(
    json::Field{"operationId", &CommitResult::operation_id}, json::Field{"sequence", &CommitResult::sequence},
    json::Field{"chainHash", &CommitResult::chain_hash},
    json::Field{"manifestHash", &CommitResult::manifest_hash, json::Omit::kEmpty},
    json::Field{"committedAt", &CommitResult::committed_at},
    json::Field{"duplicate", &CommitResult::duplicate});

// The two id lists treat emptiness differently: without claims the key stays and holds null, while
// protectedItemIds vanishes.
constexpr auto kCaptureResultFields =
    json::Fields(json::Field{"sourceId", &CaptureResult::source_id},
                 json::Field{"snapshotId", &CaptureResult::snapshot_id},
                 json::Field{"evidenceId", &CaptureResult::evidence_id},
                 json::Field{"knowledgeId", &CaptureResult::knowledge_id},
                 json::Field{"wikiPageId", &CaptureResult::wiki_page_id},
                 json::Field{"revisionId", &CaptureResult::revision_id},
                 json::Field{"derivationId", &CaptureResult::derivation_id},
                 json::Field{"claimIds", &CaptureResult::claim_ids, json::Omit::kNull},
                 json::Field{"protectedItemIds", &CaptureResult::protected_item_ids, json::Omit::kEmpty},
                 json::Field{"conflictCount", &CaptureResult::conflict_count},
                 json::Field{"processingStatus", &CaptureResult::processing_status, json::Omit::kEmpty},
                 json::Field{"textStatus", &CaptureResult::text_status, json::Omit::kEmpty},
                 json::Field{"coverage", &CaptureResult::coverage},
                 json::Field{"managedAsset", &CaptureResult::managed_asset, json::Omit::kAbsent});

}  // namespace

KESTRUNE_JSON_RECORD(CaptureRequest, kCaptureRequestFields, "CaptureRequest")

// The commit's members sit beside the result's own in one object, which one table of
// the record cannot say; its shape is the two tables' in turn.
[[maybe_unused]] static const bool kestrune_wire_record_CaptureResult = json::RegisterWireRecord(
    {"KnowledgeCaptureResult", &typeid(CaptureResult), [] {
       // Commit fields go first, matching the order in which to_json writes the two tables.
       std::vector<json::FieldShape> shape = json::ShapeOf(kCommitResultFields);
       for (json::FieldShape& f : json::ShapeOf(kCaptureResultFields)) shape.push_back(std::move(f));
       return shape;
     }});

// The second call adds to the object the first one began, so operationId and the other commit keys
// come before sourceId.
void to_json(Json& j, const CaptureResult& v) {
  json::Encode(j, v.commit, kCommitResultFields);
  json::Encode(j, v, kCaptureResultFields);
}

// Reads the same object twice, one table at a time, so each pass has to accept the keys that
// belong to the other. When the commit part fails, its error is returned and the result's own
// members stay as the caller passed them.
Error FromJson(const Json& j, CaptureResult* out) {
  TRY(json::Decode(j, &out->commit, kCommitResultFields, "CaptureResult"));
  return json::Decode(j, out, kCaptureResultFields, "CaptureResult");
}

// Compares whole strings byte for byte, with no trimming or case folding: "file" passes, "File"
// and " file" do not.
bool validSourceType(std::string_view type) {
  static constexpr std::array<std::string_view, 8> kTypes = {"conversation", "message", "file",    "folder",
                                                             "pdf",          "web",     "article", "manual"};
  for (std::string_view t : kTypes) {
    if (t == type) return true;
  }
  return false;
}

std::optional<EvidenceAnchor> bestEvidenceAnchor(std::span<const EvidenceAnchor> anchors, int64_t content_len,
                                                 int64_t start, int64_t end) {
  const EvidenceAnchor* best = nullptr;
  for (const EvidenceAnchor& a : anchors) {
    // Checked before coverage, since an unusable anchor could still cover the range. With 100
    // bytes of content, an anchor of 0 to 101 is skipped even for the range 12 to 20.
    if (a.start < 0 || a.start >= a.end || a.end > content_len || a.page < 0) continue;
    // Partial overlap is not enough: an anchor of 10 to 30 does not hold the range 25 to 40.
    if (a.start > start || a.end < end) continue;
    // The strict comparison keeps the earlier anchor on a tie, so the order of the input matters.
    // For 12 to 20, a section of 10 to 30 (20 bytes) replaces a chapter of 0 to 100.
    if (best == nullptr || a.end - a.start < best->end - best->start) best = &a;
  }
  if (best == nullptr) return std::nullopt;
  // Returned by value, so the answer does not depend on the caller's anchors staying alive.
  return *best;
}

}  // namespace kestrune::knowledge::capture
