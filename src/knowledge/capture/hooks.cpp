/*
 * Translates between the core's capture records and the ones the compiler here uses, and installs
 * the hooks through which the core reaches that compiler. A compile goes in as a core request and
 * comes out as a CompiledCapture; the mutations hook takes that same form back and converts it
 * again before building the upserts.
 */
#include "knowledge/capture/hooks.h"

#include "knowledge/capture/protected_spans.h"

namespace kestrune::knowledge::capture {

CaptureRequest captureRequestFromCore(const CoreCaptureRequest& core) {
  CaptureRequest r;
  r.source_type = core.source_type;
  r.title = core.title;
  r.location = core.location;
  r.workspace_root = core.workspace_root;
  r.session_path = core.session_path;
  r.content = core.content;
  r.selection = core.selection;
  r.project_id = core.project_id;
  r.tags = core.tags;
  r.mime = core.mime;
  r.compile_literal = core.compile_literal;
  return r;
}

// Takes its argument by value and moves the parts out. This and fromCompiledCapture must stay
// mirror images: a field carried by just one of them would be lost between the compile and the
// mutations.
CompiledCapture toCompiledCapture(literalCompilation c) {
  CompiledCapture out;
  out.wiki_page = std::move(c.page);
  out.wiki_revision = std::move(c.revision);
  out.derivation_run = std::move(c.derivation);
  out.evidence_spans = std::move(c.evidence);
  out.claims = std::move(c.claims);
  out.entities = std::move(c.entities);
  out.relations = std::move(c.relations);
  out.retired_claims = std::move(c.retired);
  out.claim_conflicts = std::move(c.conflicts);
  out.conflict_updates = std::move(c.conflict_updates);
  out.conflict_count = c.conflict_count;
  return out;
}

// Copies, because the hook receives the compiled capture as const and the caller keeps it.
literalCompilation fromCompiledCapture(const CompiledCapture& c) {
  literalCompilation out;
  out.page = c.wiki_page;
  out.revision = c.wiki_revision;
  out.derivation = c.derivation_run;
  out.evidence = c.evidence_spans;
  out.claims = c.claims;
  out.entities = c.entities;
  out.relations = c.relations;
  out.retired = c.retired_claims;
  out.conflicts = c.claim_conflicts;
  out.conflict_updates = c.conflict_updates;
  out.conflict_count = c.conflict_count;
  return out;
}

void FillServiceHooks(ServiceHooks& hooks) {
  hooks.protected_spans = protectedSpanDetector(hooks.classify_sensitive_text);
  // Captures nothing, so it works on whichever service is passed in. A failed compile leaves
  // through TRY before any conversion.
  hooks.compile_capture = [](Service& service, const LiteralCompileInput& in) -> Result<CompiledCapture> {
    const CaptureRequest request = captureRequestFromCore(in.request);
    literalCompilation compiled = TRY(
        compileCapture(service, {}, in.selected_text, request, in.source, in.snapshot, in.evidence, in.now));
    return toCompiledCapture(std::move(compiled));
  };
  hooks.compiled_projection_mutations = [](std::string_view omit_evidence_id,
                                           const CompiledCapture& compiled) -> Result<std::vector<Mutation>> {
    return compiledProjectionMutations(omit_evidence_id, fromCompiledCapture(compiled));
  };
}

}  // namespace kestrune::knowledge::capture
