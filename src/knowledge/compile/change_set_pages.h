// The small pieces a change set's pages need when they become stored knowledge:
// which claims touch the user's identity, preferences, permissions or credentials
// (held back for review), the Markdown body of a page's blocks, the sources and
// speakers behind a claim's evidence, the relations every compiled page has by
// construction, and the inputs of the derivation run that records a compilation.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"
#include "knowledge/compile/change_set.h"
#include "knowledge/records.h"
#include "knowledge/service.h"

namespace kestrune::knowledge::compile {

// Whether the claim speaks about the user's identity, preferences, permissions or
// credentials; only subject, predicate and value are read.
bool highImpactAIWikiClaim(const AIWikiClaimProposal& claim);

// The Markdown body of blocks, leaving out every block that states a claim whose
// position is in held_back (nullptr holds nothing).
//
// The body is the model's text as written, and the revision hashes bind it byte for
// byte, so nothing is escaped here. It is untrusted: whatever displays it must render
// Markdown with raw HTML off and follow only http, https and mailto links.
std::string renderAIWikiBlocks(const std::vector<AIWikiBlock>& blocks, const std::set<int64_t>* held_back);

struct ClaimProvenance {
  std::vector<std::string> source_ids;
  std::vector<std::string> speaker_roles;
};
// The sources and speaker roles behind a claim's evidence. Evidence spoken only by
// the assistant fails: a model's own words must not become knowledge about the user.
Result<ClaimProvenance> changeSetClaimProvenance(Service& service,
                                                 const std::vector<std::string>& evidence_ids);

// The page's relations to its sources, its revision and its claims, and from its
// revision to the one it replaces; the ids are stable for the same page, type and
// target.
std::vector<Relation> changeSetIntrinsicRelations(const std::vector<Claim>& claims, const Time& created_at,
                                                  const WikiPage& page, const WikiRevision& revision);

struct DerivationInputs {
  std::vector<std::string> snapshot_ids;
  std::vector<std::string> evidence_ids;
};
// Every input unit's snapshot and evidence, each once, in first-seen order.
DerivationInputs compilationDerivationInputs(const CompilationInputManifest& manifest);

}  // namespace kestrune::knowledge::compile
