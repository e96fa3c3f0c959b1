/*
 * Swaps sensitive byte spans of captured text for placeholders that carry an item id, and carries
 * offsets over to the shortened or lengthened text. Redaction records one replacement per span,
 * and the remap functions use that list to move anchors and message ranges. Message ranges must be
 * located in the unredacted text first, then used to cut the messages out of the redacted one. The
 * last function goes the other way and reads the item ids back out of a text.
 */
#include "knowledge/capture/redaction.h"

#include <algorithm>

#include "base/strings.h"
#include "knowledge/capture/wipe.h"

namespace kestrune::knowledge::capture {

std::string protectedCapturePlaceholder(std::string_view item_id) {
  std::string out(kProtectedPlaceholderOpen);
  out += item_id;
  out += kProtectedPlaceholderClose;
  return out;
}

// Pairs spans and ids by index and needs the spans in ascending order without overlap, since the
// shifts add up in list order. With no spans the text comes back unchanged and the replacement
// list is empty.
Result<protectedRedaction> redactProtectedCaptureContentObserved(std::string_view content,
                                                                 std::span<const SensitiveSpan> spans,
                                                                 std::span<const std::string> item_ids,
                                                                 const ByteClearObserver& observer) {
  if (spans.size() != item_ids.size()) return Fail(kErrInvalidProtectedRequest);
  std::string buf(content);
  // Declared after buf, so it is destroyed before buf on each way out, early failures included.
  ScopedByteWipe wipe(observer, buf);
  const int64_t len = static_cast<int64_t>(content.size());
  protectedRedaction out;
  // Net growth of the text so far. With 30-byte placeholders, spans 5 to 10 and 20 to 24 land at 5
  // to 35 and, shifted by 25, at 45 to 75.
  int64_t diff = 0;
  for (size_t i = 0; i < spans.size(); ++i) {
    const SensitiveSpan& s = spans[i];
    if (!validProtectedID(item_ids[i]) || s.start < 0 || s.start >= s.end || s.end > len) {
      return Fail(kErrInvalidProtectedRequest);
    }
    const int64_t placeholder_len = static_cast<int64_t>(protectedCapturePlaceholder(item_ids[i]).size());
    out.replacements.push_back(
        {s.start, s.end, s.start + diff, s.start + diff + placeholder_len, item_ids[i]});
    diff += placeholder_len - (s.end - s.start);
  }
  // Works from the last span to the first, so that a replacement does not move the offsets of
  // spans still to be done.
  for (size_t i = spans.size(); i-- > 0;) {
    std::string next = TRY(replaceOwnedBytesClearing(buf, spans[i].start, spans[i].end,
                                                     protectedCapturePlaceholder(item_ids[i]), observer));
    buf = std::move(next);
  }
  // A span that cuts through a multibyte character would leave stray bytes behind; such a result
  // is refused.
  if (!strings::ValidUTF8(buf)) return Fail(kErrInvalidProtectedRequest);
  out.text = ownedBufferToStringClearing(&buf, observer);
  return out;
}

Result<protectedRedaction> redactProtectedCaptureContent(std::string_view content,
                                                         std::span<const SensitiveSpan> spans,
                                                         std::span<const std::string> item_ids) {
  return redactProtectedCaptureContentObserved(content, spans, item_ids, nullptr);
}

// Expects replacements in ascending order. An offset strictly inside a replaced span snaps to the
// placeholder's start or end, so a placeholder is never split. If 5 to 10 became 5 to 35, then 7
// maps to 5 as a start and 35 as an end, and 12 maps to 37.
int64_t remapProtectedBoundary(int64_t offset, std::span<const protectedCaptureReplacement> replacements,
                               bool is_start) {
  int64_t diff = 0;
  for (const protectedCaptureReplacement& r : replacements) {
    // Later replacements cannot move this offset, and one that begins exactly here does not
    // either.
    if (r.original_start >= offset) return offset + diff;
    if (offset > r.original_start && offset < r.original_end) {
      return is_start ? r.replacement_start : r.replacement_end;
    }
    diff += (r.replacement_end - r.replacement_start) - (r.original_end - r.original_start);
  }
  return offset + diff;
}

// A range that touches part of a replaced span grows to hold the whole placeholder: 7 to 12
// becomes 5 to 37 in the example above.
std::pair<int64_t, int64_t> remapProtectedRange(int64_t start, int64_t end,
                                                std::span<const protectedCaptureReplacement> replacements) {
  return {remapProtectedBoundary(start, replacements, true),
          remapProtectedBoundary(end, replacements, false)};
}

std::vector<EvidenceAnchor> remapProtectedAnchors(std::span<const EvidenceAnchor> anchors,
                                                  std::span<const protectedCaptureReplacement> replacements,
                                                  int64_t unredacted_len, int64_t redacted_len) {
  std::vector<EvidenceAnchor> out;
  for (const EvidenceAnchor& a : anchors) {
    // The same conditions bestEvidenceAnchor sets, measured against the unredacted length. Anchors
    // that fail are dropped, so indexes in the output may not match the input.
    if (a.start < 0 || a.start >= a.end || a.end > unredacted_len || a.page < 0) continue;
    auto [start, end] = remapProtectedRange(a.start, a.end, replacements);
    if (start >= end || end > redacted_len) continue;
    EvidenceAnchor moved = a;
    moved.start = start;
    moved.end = end;
    out.push_back(std::move(moved));
  }
  return out;
}

// Searches for each message from the end of the one before, so messages must come in text order
// and repeated texts get successive places: "ok" twice in "a: ok\nb: ok" gives 3 to 5 and 9 to 11.
// One message not found fails the whole call.
Result<std::vector<protectedCaptureMessageRange>> locateConversationMessageRanges(
    std::string_view content, std::span<const ConversationMessage> messages,
    const ByteClearObserver& observer) {
  std::vector<protectedCaptureMessageRange> out;
  if (messages.empty()) return out;
  std::string buf(content);
  ScopedByteWipe wipe(observer, buf);
  size_t cursor = 0;
  for (const ConversationMessage& m : messages) {
    std::string text(m.content);
    ScopedByteWipe wipe_text(observer, text);
    const size_t at = buf.find(text, cursor);
    if (at == std::string::npos)
      return Fail(Error::New("canonical conversation message is unavailable in snapshot"));
    cursor = at + text.size();
    out.push_back({static_cast<int64_t>(at), static_cast<int64_t>(cursor)});
  }
  return out;
}

std::vector<ConversationMessage> remapProtectedConversationMessages(
    std::span<const ConversationMessage> messages, std::span<const protectedCaptureMessageRange> ranges,
    std::string_view redacted, std::span<const protectedCaptureReplacement> replacements) {
  std::vector<ConversationMessage> out;
  if (messages.empty()) return out;
  const int64_t len = static_cast<int64_t>(redacted.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    // Content starts empty and is filled only from the redacted text; a message without a range
    // stays empty instead of keeping its original wording.
    ConversationMessage m{messages[i].message_id, messages[i].role, {}};
    if (i < ranges.size()) {
      auto [start, end] = remapProtectedRange(ranges[i].start, ranges[i].end, replacements);
      // Clamping start first and then end against it keeps the length from going negative and the
      // cut inside the text.
      start = std::clamp<int64_t>(start, 0, len);
      end = std::clamp<int64_t>(end, start, len);
      m.content.assign(redacted.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
    }
    out.push_back(std::move(m));
  }
  return out;
}

// Returns ids in order of appearance, repeats included. An opening marker without a closing one,
// or with an invalid id between them, fails the call instead of being skipped.
Result<std::vector<std::string>> protectedItemIDsFromProjection(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    const size_t at = text.find(kProtectedPlaceholderOpen, pos);
    if (at == std::string_view::npos) return out;
    const size_t after = at + kProtectedPlaceholderOpen.size();
    const size_t close = text.find(kProtectedPlaceholderClose, after);
    if (close == std::string_view::npos) return Fail(kErrInvalidProtectedRequest);
    std::string_view id = text.substr(after, close - after);
    if (!validProtectedID(id)) return Fail(kErrInvalidProtectedRequest);
    out.emplace_back(id);
    pos = close + kProtectedPlaceholderClose.size();
  }
}

}  // namespace kestrune::knowledge::capture
