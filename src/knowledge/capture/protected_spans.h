// Which parts of captured material are secrets: the spans the vault's classifier is
// confident about (screened in overlapping windows when the text is longer than the
// classifier reads at once), the refusal of requests whose metadata would carry a
// secret or a bare hash into the store, and the batch save of one capture's secrets.
// The classifier is an explicit argument, so these stay plain functions; without one
// every call fails with kErrProtectedVaultUnavailable and nothing is ever passed as
// screened.
//
//   auto spans = TRY(highConfidenceProtectedSpansObserved(text, classify, service.byteClearObserver));
//   TRY(validateProtectedCaptureCanonicalMetadata(request, classify));
//
// Every byte copy of the screened text is shown to the observer and wiped.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "knowledge/capture/records.h"
#include "knowledge/protected.h"
#include "knowledge/service.h"

namespace kestrune::knowledge::capture {

// The lowest confidence at which a span counts as a secret.
inline constexpr double kProtectedConfidence = 0.9;
// Windows over a text longer than the classifier reads: each at most
// kMaxClassifiedTextBytes, each next one starting this much before the previous end.
inline constexpr size_t kProtectedWindowOverlap = size_t{64} << 10;

// The accepted spans of text in order, or kErrInvalidProtectedRequest for text that is
// not UTF-8 or a span of an unknown category, out of range, overlapping its
// predecessor or cutting a character (no partial result).
Result<std::vector<SensitiveSpan>> highConfidenceProtectedSpansObserved(
    std::string_view text, const SensitiveTextClassifier& classify, const ByteClearObserver& observer);
Result<std::vector<SensitiveSpan>> highConfidenceProtectedSpans(std::string_view text,
                                                                const SensitiveTextClassifier& classify);

// The windows [start, end) a text of size bytes is screened in; one for a text the
// classifier reads whole. Exposed for tests.
struct protectedWindow {
  size_t start = 0;
  size_t end = 0;
};
std::vector<protectedWindow> protectedScreenWindows(std::string_view text);

// kErrInvalidProtectedRequest when a metadata text of request (type, title, location,
// workspace root, session path, message id, role, project, mime, tags, each message's
// id and role, each anchor's path) holds a span, or a bare 64-digit hex run where no
// hash is allowed (message ids may be exactly one hash, blanks around it).
Error validateProtectedCaptureCanonicalMetadata(const CaptureRequest& request,
                                                const SensitiveTextClassifier& classify);

// The trimmed text, or "" when it is blank or may hold a secret.
std::string protectedCapturePublicValue(std::string_view text, const SensitiveTextClassifier& classify);

// One save request per span (the span's bytes of request.content as its secret, the
// public title as service, the public non-blank tags and project), saved as one batch.
// The vault's error comes back unchanged, with *batch as the vault left it.
Error saveProtectedCaptureSpans(const Context& ctx, ProtectedVault& vault,
                                std::span<const SensitiveSpan> spans, const ProtectedAccessContext& access,
                                const CaptureRequest& request, const SensitiveTextClassifier& classify,
                                const ByteClearObserver& observer, protectedCaptureBatch* batch);

// The save requests saveProtectedCaptureSpans hands the vault; the caller wipes
// their secrets. Exposed for tests.
std::vector<SaveProtectedRequest> protectedCaptureSaveRequests(std::span<const SensitiveSpan> spans,
                                                               std::string_view content,
                                                               const CaptureRequest& request,
                                                               const SensitiveTextClassifier& classify);

// The backups' protected-span detector over classify: absent classify fails.
std::function<Result<std::vector<SensitiveSpan>>(std::string_view, const ByteClearObserver&)>
protectedSpanDetector(SensitiveTextClassifier classify);

}  // namespace kestrune::knowledge::capture
