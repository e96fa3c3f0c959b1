// Secrets replaced by placeholders: each protected span of a captured text becomes
// "[受保护内容:<vault item id>]" (60 bytes), and every byte offset the capture carries
// (the selection, the caller's anchors, the conversation messages) moves from the
// unredacted text onto the redacted one. A range that cuts into a secret grows to
// cover its whole placeholder. The placeholders are read back out of stored text for
// the replay of a protected capture.
//
//   auto red = TRY(redactProtectedCaptureContentObserved(content, spans, batch.IDs(), observer));
//   auto [start, end] = remapProtectedRange(sel.start, sel.end, red.replacements);
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "knowledge/capture/records.h"
#include "knowledge/protected.h"

namespace kestrune::knowledge::capture {

inline constexpr std::string_view kProtectedPlaceholderOpen = "[受保护内容:";
inline constexpr std::string_view kProtectedPlaceholderClose = "]";

// One replaced span, in span order.
struct protectedCaptureReplacement {
  int64_t original_start = 0;
  int64_t original_end = 0;
  int64_t replacement_start = 0;
  int64_t replacement_end = 0;
  std::string protected_item_id;
  bool operator==(const protectedCaptureReplacement&) const = default;
};

// One conversation message's bytes inside the unredacted canonical text.
struct protectedCaptureMessageRange {
  int64_t start = 0;
  int64_t end = 0;
  bool operator==(const protectedCaptureMessageRange&) const = default;
};

struct protectedRedaction {
  std::string text;
  std::vector<protectedCaptureReplacement> replacements;
};

std::string protectedCapturePlaceholder(std::string_view item_id);

// content with span i replaced by the placeholder of item_ids[i]; every intermediate
// buffer is shown to observer and wiped. kErrInvalidProtectedRequest for a count
// mismatch, an invalid id, a span outside content or a result that is not UTF-8.
Result<protectedRedaction> redactProtectedCaptureContentObserved(std::string_view content,
                                                                 std::span<const SensitiveSpan> spans,
                                                                 std::span<const std::string> item_ids,
                                                                 const ByteClearObserver& observer);
Result<protectedRedaction> redactProtectedCaptureContent(std::string_view content,
                                                         std::span<const SensitiveSpan> spans,
                                                         std::span<const std::string> item_ids);

int64_t remapProtectedBoundary(int64_t offset, std::span<const protectedCaptureReplacement> replacements,
                               bool is_start);
std::pair<int64_t, int64_t> remapProtectedRange(int64_t start, int64_t end,
                                                std::span<const protectedCaptureReplacement> replacements);
// The anchors valid in the unredacted text that stay non-empty inside the redacted
// one, remapped; the others are dropped silently.
std::vector<EvidenceAnchor> remapProtectedAnchors(std::span<const EvidenceAnchor> anchors,
                                                  std::span<const protectedCaptureReplacement> replacements,
                                                  int64_t unredacted_len, int64_t redacted_len);

// Each message's content found in order in content (a search starting where the
// previous match ended); "canonical conversation message is unavailable in snapshot"
// when one is missing.
Result<std::vector<protectedCaptureMessageRange>> locateConversationMessageRanges(
    std::string_view content, std::span<const ConversationMessage> messages,
    const ByteClearObserver& observer);
// The messages, each with its content cut from redacted between its remapped range.
std::vector<ConversationMessage> remapProtectedConversationMessages(
    std::span<const ConversationMessage> messages, std::span<const protectedCaptureMessageRange> ranges,
    std::string_view redacted, std::span<const protectedCaptureReplacement> replacements);

// The vault item ids of text's placeholders in text order, repeats kept;
// kErrInvalidProtectedRequest for a placeholder without "]" or with a bad id.
Result<std::vector<std::string>> protectedItemIDsFromProjection(std::string_view text);

}  // namespace kestrune::knowledge::capture
