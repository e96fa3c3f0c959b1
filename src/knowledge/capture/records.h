// The records that enter and leave a capture: the request the desktop fills for each
// message, conversation, file or page the user saves, the result it reads back, and
// the one rule that places a span inside the material's structure (the best anchor),
// which capture, the literal compile and replay share so they place a passage alike.
//
//   CaptureRequest req;
//   TRY(FromJson(json, &req));
//   auto anchor = bestEvidenceAnchor(req.anchors, content.size(), start, end);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "knowledge/records.h"
#include "knowledge/store.h"

namespace kestrune::knowledge::capture {

// One message of a conversation capture; never stored by itself.
struct ConversationMessage {
  std::string message_id;
  std::string role;
  std::string content;

  bool operator==(const ConversationMessage&) const = default;
};

// A structural location inside the captured content (a heading, a page); byte offsets.
struct EvidenceAnchor {
  std::string structure_path;
  int64_t start = 0;
  int64_t end = 0;
  int64_t page = 0;

  bool operator==(const EvidenceAnchor&) const = default;
};

// What the desktop asks capture to save; never stored as such.
struct CaptureRequest {
  std::string operation_id;
  std::string source_type;
  std::string title;
  std::string location;
  std::string workspace_root;
  std::string session_path;
  std::string message_id;
  std::string role;
  std::string content;
  std::string selection;
  std::string project_id;
  std::vector<std::string> tags;
  std::string mime;
  std::optional<ManagedSourceAsset> managed_asset;
  std::string processing_status;
  std::string text_status;
  SourceCoverage coverage;
  bool compile_literal = false;
  bool continuous_sync = false;
  std::vector<ConversationMessage> messages;
  std::vector<EvidenceAnchor> anchors;

  bool operator==(const CaptureRequest&) const = default;
};

// What a capture gives back: the commit's result at the top level, then the ids.
struct CaptureResult {
  CommitResult commit;
  std::string source_id;
  std::string snapshot_id;
  std::string evidence_id;
  std::string knowledge_id;
  std::string wiki_page_id;
  std::string revision_id;
  std::string derivation_id;
  std::vector<std::string> claim_ids;
  std::vector<std::string> protected_item_ids;
  int64_t conflict_count = 0;
  std::string processing_status;
  std::string text_status;
  SourceCoverage coverage;
  std::optional<ManagedSourceAsset> managed_asset;
};

// The eight source types a capture may name.
bool validSourceType(std::string_view type);

void to_json(Json& j, const ConversationMessage& v);
Error FromJson(const Json& j, ConversationMessage* out);
void to_json(Json& j, const EvidenceAnchor& v);
Error FromJson(const Json& j, EvidenceAnchor* out);
void to_json(Json& j, const CaptureRequest& v);
Error FromJson(const Json& j, CaptureRequest* out);
void to_json(Json& j, const CaptureResult& v);
Error FromJson(const Json& j, CaptureResult* out);

// The anchor that holds the whole range [start, end) and is shortest (the first of
// equally short ones), among anchors that lie inside content_len bytes, are not
// empty and have no negative page; none when no anchor qualifies.
std::optional<EvidenceAnchor> bestEvidenceAnchor(std::span<const EvidenceAnchor> anchors, int64_t content_len,
                                                 int64_t start, int64_t end);

}  // namespace kestrune::knowledge::capture
