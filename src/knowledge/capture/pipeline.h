// The one way material enters a knowledge base: a message, a conversation, an
// imported file or a web page becomes a source with an immutable snapshot, an
// evidence span and an "ingest" event in one store commit, optionally compiled
// literally into a knowledge item and wiki page in the same commit. Secrets found in
// the text go into the protected vault first and placeholders stand in their place;
// a capture whose operation id is already committed gives back the stored result.
//
//   capture::CaptureRequest req{.source_type = "file", .title = "notes", .content = text};
//   auto got = capture::Capture(ctx, service, std::move(req));
//   if (!got) {
//     // A commit that may have landed keeps its result: retry with the same id.
//     if (const auto* landed = got.error().As<capture::CaptureResult>()) ...
//   }
//
// Captures of one service run strictly one at a time under the service lock, which is
// held through the classification, the vault save, the compile and the commit. When a
// capture fails after its vault save, the saved items are rolled back (with a
// background context, before the lock is released).
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "knowledge/capture/records.h"
#include "knowledge/protected.h"
#include "knowledge/service.h"

namespace kestrune::knowledge::capture {

// The reasons recorded in the commit manifest.
inline constexpr std::string_view kCaptureReason = "save source material to Orvel Knowledge";
inline constexpr std::string_view kCaptureCompileReason =
    "explicit literal compilation for Orvel Knowledge migration";
// Attempts of a literal-compile capture whose commit found its source changed by
// another writer.
inline constexpr int kCaptureCommitAttempts = 3;

// Captures without protected access: text holding a secret is refused
// (kErrProtectedAccessDenied, or kErrProtectedVaultUnavailable without a vault).
// On failure nothing is returned, except when the commit may have been persisted:
// then the error carries the full result as its detail (err.As<CaptureResult>()),
// the vault items stay, and a retry with the same operation id replays it.
Result<CaptureResult> Capture(const Context& ctx, Service& service, CaptureRequest request);

// The same for a caller holding access valid for saving (the host-verified,
// authoritative trusted local user with purpose "save"): secrets are saved to the
// attached vault and the stored text holds placeholders.
Result<CaptureResult> CaptureWithProtectedAccess(const Context& ctx, Service& service,
                                                 const ProtectedAccessContext& access,
                                                 CaptureRequest request);

// The pipeline both run.
Result<CaptureResult> capture(const Context& ctx, Service& service, bool protected_access,
                              const ProtectedAccessContext& access, CaptureRequest request);

// Whether access may save secrets during a capture.
bool protectedCaptureAccessValid(const ProtectedAccessContext& access);

}  // namespace kestrune::knowledge::capture
