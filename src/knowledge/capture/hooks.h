// The service hooks that capture fills: the literal compile of a captured text and
// the upserts that store it, in the forms the knowledge core calls (the legacy
// memory migration compiles through them).
//
//   ServiceHooks hooks;
//   capture::FillServiceHooks(hooks);
#pragma once

#include "knowledge/capture/compiler.h"
#include "knowledge/service.h"

namespace kestrune::knowledge::capture {

// The core's compile input as a capture request: no messages, no anchors.
CaptureRequest captureRequestFromCore(const CoreCaptureRequest& core);
CompiledCapture toCompiledCapture(literalCompilation compiled);
literalCompilation fromCompiledCapture(const CompiledCapture& compiled);

// Sets compile_capture, compiled_projection_mutations and protected_spans, the
// backups' detector over hooks.classify_sensitive_text as it is now (so the vault
// fills its classifier first; without one the detector fails on every text, which
// the backups take for protected material).
void FillServiceHooks(ServiceHooks& hooks);

}  // namespace kestrune::knowledge::capture
