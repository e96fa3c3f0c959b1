// The literal compile: one captured snapshot becomes a wiki page without a model.
// The captured evidence is cut into sentences, each a claim with its own evidence
// span; the title and tags become entities; the page gets its next revision, a
// derivation run recording how the output was made and the fixed relations between
// them; the page's earlier claims that the compile no longer states are retired,
// and claims contradicting stored ones raise conflicts. It only reads the store:
// callers hold the service lock and write everything, through
// compiledProjectionMutations, in the commit of the capture.
//
//   literalCompilation c = TRY(compileCapture(service, spans, text, req, source, snap, span, now));
//   std::vector<Mutation> m = TRY(compiledProjectionMutations(span.id, c));
//
// Every id is derived from what it names, so compiling the same input again gives
// the same page, revision, claims and evidence.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"
#include "knowledge/capture/records.h"
#include "knowledge/records.h"
#include "knowledge/service.h"
#include "knowledge/store.h"

namespace kestrune::knowledge::capture {

// The processor a literal compile's derivation run names; part of its id.
inline constexpr std::string_view kLiteralCompilerName = "wiki-compiler";
inline constexpr std::string_view kLiteralCompilerVersion = "2.0.0";

// Everything one literal compile made; nothing of it is written yet.
struct literalCompilation {
  WikiPage page;
  WikiRevision revision;
  std::vector<Claim> claims;
  std::vector<Entity> entities;
  std::vector<EvidenceSpan> evidence;
  DerivationRun derivation;
  std::vector<Relation> relations;
  std::vector<Claim> retired;
  int64_t conflict_count = 0;
  std::vector<Mutation> conflict_updates;
  std::vector<ClaimConflict> conflicts;
};

// Compiles text (the captured passage) of snapshot. spans are the message spans of a
// conversation; with none, capture_span is the one span compiled.
Result<literalCompilation> compileCapture(Service& service, std::span<const EvidenceSpan> spans,
                                          std::string_view text, const CaptureRequest& request,
                                          const Source& source, const Snapshot& snapshot,
                                          const EvidenceSpan& capture_span, const Time& now);

// One entity per usable name among the title and the tags.
Result<std::vector<Entity>> compileEntities(Service& service, std::string_view title,
                                            std::span<const std::string> tags, std::string_view source_id,
                                            const Time& now);

// The page's stored active claims that claims no longer state, archived and, when
// claims is not empty, superseded by the nearest of them.
Result<std::vector<Claim>> retirePriorClaims(Service& service, std::span<const Claim> claims, const Time& now,
                                             const WikiPage& page);
// The same over stored, every claim as listed from the store: for a caller retiring
// the claims of many pages against one store state, which it lists once.
std::vector<Claim> retirePriorClaimsAmong(std::span<const Claim> stored, std::span<const Claim> claims,
                                          const Time& now, const WikiPage& page);

// The id of the first candidate whose value shares most words with claim's.
std::string nearestReplacement(std::span<const Claim> candidates, const Claim& claim);
// The words of a (repeats counted) found among b's, over the larger word count.
double tokenOverlap(std::string_view a, std::string_view b);

std::vector<Relation> compileRelations(std::span<const Claim> claims, std::span<const Entity> entities,
                                       std::string_view evidence_id, const WikiPage& page,
                                       const WikiRevision& revision, const Source& source, const Time& now);

// One sentence of a text: trimmed, with its byte range in the text.
struct literalClaimSpan {
  std::string text;
  int64_t start = 0;
  int64_t end = 0;
};
// At most limit (32 when limit <= 0) sentences of at least four characters.
std::vector<literalClaimSpan> extractLiteralClaims(std::string_view text, int limit);

std::vector<std::string> evidenceIDs(std::span<const EvidenceSpan> evidence);
// SHA-256 of {"page","revision","claims","entities"} in their stored JSON forms.
std::string compiledOutputHash(std::span<const Claim> claims, std::span<const Entity> entities,
                               const WikiPage& page, const WikiRevision& revision);
// The text with white space collapsed, cut to 120 characters and "…".
std::string summarizeLiteral(std::string_view text);
// Lower-case letters, digits and non-ASCII characters joined by "-", at most 64
// characters, then "-" and the last 8 bytes of id.
std::string wikiSlug(std::string_view title, std::string_view id);

// The upserts that store compiled, in page, revision, derivation, evidence (without
// omit_evidence_id, which exists already), claims and retired claims, entities,
// relations and conflicts order, then its conflict updates as they are.
Result<std::vector<Mutation>> compiledProjectionMutations(std::string_view omit_evidence_id,
                                                          const literalCompilation& compiled);

}  // namespace kestrune::knowledge::capture
