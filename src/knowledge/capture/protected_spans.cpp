/*
 * Finds the byte ranges of a text that a classifier marks as secrets, and builds the metadata
 * check and the vault save on that one screening. A text is copied, classified whole or window by
 * window, then filtered by confidence, sorted and checked; one badly placed confident span fails
 * the whole call. The metadata check and the public values only ask whether the result is empty,
 * while saving uses the spans' offsets to cut secrets out of the content. Each working copy has a
 * scoped wipe declared after it, so the wipe runs before the buffer is freed, on early returns
 * too.
 */
#include "knowledge/capture/protected_spans.h"

#include <algorithm>
#include <cmath>

#include "base/strings.h"
#include "knowledge/bundle.h"
#include "knowledge/capture/wipe.h"
#include "knowledge/ids.h"

namespace kestrune::knowledge::capture {

namespace {

// Continuation bytes have the form 10xxxxxx: 0xA9 masks to 0x80, while the lead byte 0xC3 masks to
// 0xC0.
bool SpansContinuationByte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Whether offset of a valid UTF-8 text starts a character (or is its end).
bool SpansCharBoundary(std::string_view text, int64_t offset) {
  // The end is tested first because there is no byte there to read. Callers check the range
  // beforehand, since offset is used as an index.
  return offset == static_cast<int64_t>(text.size()) ||
         !SpansContinuationByte(text[static_cast<size_t>(offset)]);
}

// Moves a cut back to the start of the character it would split, stopping at floor. With a
// two-byte character at 4 and 5, a cut at 5 becomes 4; a cut at the text's end stays.
size_t SpansBoundaryAtOrBefore(std::string_view text, size_t at, size_t floor) {
  while (at > floor && at < text.size() && SpansContinuationByte(text[at])) --at;
  return at;
}

// The classifier's own order: by start, the longer first, later overlapping spans dropped.
std::vector<SensitiveSpan> SpansMergeAsClassifier(std::vector<SensitiveSpan> spans) {
  std::stable_sort(spans.begin(), spans.end(), [](const SensitiveSpan& a, const SensitiveSpan& b) {
    if (a.start != b.start) return a.start < b.start;
    return a.end > b.end;
  });
  std::vector<SensitiveSpan> out;
  for (SensitiveSpan& s : spans) {
    // Ends are exclusive, so a touching span stays: 10-20, 10-15, 18-25 and 20-22 reduce to 10-20
    // and 20-22.
    if (!out.empty() && s.start < out.back().end) continue;
    out.push_back(std::move(s));
  }
  return out;
}

bool SpansConfident(const SensitiveSpan& s) {
  return !std::isnan(s.confidence) && s.confidence >= kProtectedConfidence;
}

// The classifier's spans of a text longer than it reads at once, window by window.
Result<std::vector<SensitiveSpan>> SpansOfWindows(std::string_view text,
                                                  const SensitiveTextClassifier& classify,
                                                  const ByteClearObserver& observer) {
  const std::vector<protectedWindow> windows = protectedScreenWindows(text);
  std::vector<SensitiveSpan> kept;
  for (size_t w = 0; w < windows.size(); ++w) {
    const protectedWindow& win = windows[w];
    std::string copy(text.substr(win.start, win.end - win.start));
    ScopedByteWipe wipe(observer, copy);
    const bool last = w + 1 == windows.size();
    // Where the next window begins, in this window's offsets. The 0 for the last window is not
    // used.
    const int64_t next_start = last ? 0 : static_cast<int64_t>(windows[w + 1].start - win.start);
    for (SensitiveSpan& s : classify(copy)) {
      // A confident span that does not fit its window cannot be placed in the text.
      if (SpansConfident(s) &&
          (s.start < 0 || s.start >= s.end || s.end > static_cast<int64_t>(copy.size()))) {
        return Fail(kErrInvalidProtectedRequest);
      }
      // A span starting in the next window is left to that window, so it is not reported twice.
      // With windows 0-1000 and 900-1900, a span at 950 is skipped here, found at 50 in the second
      // and shifted by 900 back to 950.
      if (!last && s.start >= next_start) continue;
      s.start += static_cast<int64_t>(win.start);
      s.end += static_cast<int64_t>(win.start);
      kept.push_back(std::move(s));
    }
  }
  // A key running from before the next window's start into it may be matched again in part there;
  // merging drops that later piece.
  return SpansMergeAsClassifier(std::move(kept));
}

}  // namespace

std::vector<protectedWindow> protectedScreenWindows(std::string_view text) {
  if (text.size() <= kMaxClassifiedTextBytes) return {{0, text.size()}};
  std::vector<protectedWindow> out;
  size_t start = 0;
  for (;;) {
    size_t end = std::min(start + kMaxClassifiedTextBytes, text.size());
    // May shorten the window by a few bytes, so that the classifier gets whole characters.
    end = SpansBoundaryAtOrBefore(text, end, start);
    out.push_back({start, end});
    if (end >= text.size()) return out;
    // The subtraction relies on a window being longer than the overlap. Stepping back to a
    // boundary can only widen the overlap.
    size_t next = SpansBoundaryAtOrBefore(text, end - kProtectedWindowOverlap, start);
    // Each start must lie beyond the last one, or the loop would not end; without progress the
    // next window begins at this one's end.
    start = next > start ? next : end;
  }
}

Result<std::vector<SensitiveSpan>> highConfidenceProtectedSpansObserved(
    std::string_view text, const SensitiveTextClassifier& classify, const ByteClearObserver& observer) {
  if (!classify) return Fail(kErrProtectedVaultUnavailable);
  std::string buf(text);
  ScopedByteWipe wipe(observer, buf);
  // Must come before the classifier call and the boundary checks, which assume valid UTF-8.
  if (!strings::ValidUTF8(buf)) return Fail(kErrInvalidProtectedRequest);
  std::vector<SensitiveSpan> found;
  if (buf.size() <= kMaxClassifiedTextBytes) {
    found = classify(buf);
  } else {
    found = TRY(SpansOfWindows(buf, classify, observer));
  }
  // Weak spans go before the checks below, so a malformed one does not fail the call.
  std::erase_if(found, [](const SensitiveSpan& s) { return !SpansConfident(s); });
  std::stable_sort(found.begin(), found.end(), [](const SensitiveSpan& a, const SensitiveSpan& b) {
    if (a.start != b.start) return a.start < b.start;
    return a.end < b.end;
  });
  const int64_t len = static_cast<int64_t>(buf.size());
  int64_t previous_end = 0;
  for (const SensitiveSpan& s : found) {
    // The order matters: the range tests guard the indexing in the boundary tests. Since spans are
    // sorted, comparing with the previous end is enough to find an overlap.
    if (!knownProtectedCategory(s.category) || s.start < 0 || s.start >= s.end || s.end > len ||
        s.start < previous_end || !SpansCharBoundary(buf, s.start) || !SpansCharBoundary(buf, s.end)) {
      return Fail(kErrInvalidProtectedRequest);
    }
    previous_end = s.end;
  }
  return found;
}

Result<std::vector<SensitiveSpan>> highConfidenceProtectedSpans(std::string_view text,
                                                                const SensitiveTextClassifier& classify) {
  return highConfidenceProtectedSpansObserved(text, classify, nullptr);
}

Error validateProtectedCaptureCanonicalMetadata(const CaptureRequest& request,
                                                const SensitiveTextClassifier& classify) {
  struct metadataText {
    std::string_view text;
    bool may_be_hash = false;
  };
  // Views into request, not copies. Content and message bodies are not listed, as secrets are
  // expected there.
  std::vector<metadataText> texts = {
      {request.source_type},    {request.title},        {request.location},
      {request.workspace_root}, {request.session_path}, {request.message_id, true},
      {request.role},           {request.project_id},   {request.mime}};
  for (const std::string& tag : request.tags) texts.push_back({tag});
  for (const ConversationMessage& m : request.messages) {
    texts.push_back({m.message_id, true});
    texts.push_back({m.role});
  }
  for (const EvidenceAnchor& a : request.anchors) texts.push_back({a.structure_path});
  for (const metadataText& t : texts) {
    auto spans = highConfidenceProtectedSpans(t.text, classify);
    if (!spans) {
      // A missing classifier keeps its own error, so callers can tell it from a refused request.
      if (spans.error().Is(kErrProtectedVaultUnavailable)) return spans.error();
      return kErrInvalidProtectedRequest;
    }
    if (!spans->empty()) return kErrInvalidProtectedRequest;
    if (containsBareHashSegment(t.text) && !(t.may_be_hash && validHash(strings::TrimSpace(t.text)))) {
      return kErrInvalidProtectedRequest;
    }
  }
  return {};
}

std::string protectedCapturePublicValue(std::string_view text, const SensitiveTextClassifier& classify) {
  std::string_view trimmed = strings::TrimSpace(text);
  if (trimmed.empty()) return {};
  auto spans = highConfidenceProtectedSpans(trimmed, classify);
  // A failed screening counts like a found secret: the value is left out and no error is reported.
  if (!spans || !spans->empty()) return {};
  return std::string(trimmed);
}

std::vector<SaveProtectedRequest> protectedCaptureSaveRequests(std::span<const SensitiveSpan> spans,
                                                               std::string_view content,
                                                               const CaptureRequest& request,
                                                               const SensitiveTextClassifier& classify) {
  const std::string service = protectedCapturePublicValue(request.title, classify);
  const std::string project = protectedCapturePublicValue(request.project_id, classify);
  std::vector<std::string> tags;
  for (const std::string& tag : request.tags) {
    std::string v = protectedCapturePublicValue(tag, classify);
    if (!v.empty()) tags.push_back(std::move(v));
  }
  std::vector<SaveProtectedRequest> out;
  // Reserved up front: a reallocation would leave copies of the secrets behind.
  out.reserve(spans.size());
  for (const SensitiveSpan& s : spans) {
    SaveProtectedRequest r;
    r.category = s.category;
    r.service = service;
    r.tags = tags;
    r.project_id = project;
    // The request is placed in the vector before its secret is set, so the secret is written once,
    // in its final place.
    out.push_back(std::move(r));
    const int64_t len = static_cast<int64_t>(content.size());
    // A span outside content still yields a request, with an empty secret, which keeps requests
    // and spans matched by index.
    if (s.start >= 0 && s.start <= s.end && s.end <= len) {
      out.back().secret.assign(
          content.substr(static_cast<size_t>(s.start), static_cast<size_t>(s.end - s.start)));
    }
  }
  return out;
}

Error saveProtectedCaptureSpans(const Context& ctx, ProtectedVault& vault,
                                std::span<const SensitiveSpan> spans, const ProtectedAccessContext& access,
                                const CaptureRequest& request, const SensitiveTextClassifier& classify,
                                const ByteClearObserver& observer, protectedCaptureBatch* batch) {
  std::string content(request.content);
  ScopedByteWipe wipe_content(observer, content);
  std::vector<SaveProtectedRequest> requests =
      protectedCaptureSaveRequests(spans, content, request, classify);
  // Covers the secrets in the requests after the vault call, whatever it returns.
  ScopedSecretsWipe wipe(observer, requests);
  return vault.saveProtectedCaptureBatch(ctx, requests, access, batch);
}

std::function<Result<std::vector<SensitiveSpan>>(std::string_view, const ByteClearObserver&)>
protectedSpanDetector(SensitiveTextClassifier classify) {
  // The returned function owns its classifier. An empty one is accepted here and fails when the
  // detector is called.
  return [classify = std::move(classify)](std::string_view text, const ByteClearObserver& observer) {
    return highConfidenceProtectedSpansObserved(text, classify, observer);
  };
}

}  // namespace kestrune::knowledge::capture
