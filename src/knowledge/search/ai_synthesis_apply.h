// Writing an accepted AI wiki synthesis: the page with its next revision, the
// derivation run that says how the model made it, one claim per proposed claim, the
// entities of its title and tags, the relations between page, sources, claims and
// revisions, the conflicts with stored claims, the page's claims it retires, an
// event, and the resolved candidate when there was one, all in one store commit.
// The evidence must lie in sources that are still authorised and readable.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "knowledge/records.h"
#include "knowledge/search/ai_synthesis.h"
#include "knowledge/service.h"

namespace kestrune::knowledge::search {

// The page a request writes: its target, or one derived from its kind and title.
std::string aiSynthesisPageID(const AIWikiSynthesisRequest& request);

// The first of ids behind an active deletion barrier, as the barrier's refusal.
Error ensureSynthesisReadable(Service& service, std::span<const std::string> ids);

// The evidence of a request's claims, each span within an authorised request source.
struct SynthesisEvidence {
  std::map<std::string, EvidenceSpan, std::less<>> spans;
  std::vector<std::string> snapshot_ids;
  std::map<std::string, std::vector<std::string>, std::less<>> evidence_by_source;
  int64_t lineage_count = 0;
};
Result<SynthesisEvidence> synthesisEvidence(Service& service, const AIWikiSynthesisRequest& request);

// The sources behind one claim's evidence, each once; at least one.
Result<std::vector<std::string>> sourceIDsForSynthesisEvidence(
    Service& service, std::span<const std::string> evidence_ids,
    const std::map<std::string, EvidenceSpan, std::less<>>& spans);

// Applies a normalised request; candidate (resolved by the caller) is stored with it,
// and the commit holds only while every one of preconditions does (the candidate as
// the caller read it, so that no other verdict on it came between). A concurrent
// application of the same proposal without a candidate that won the commit is
// answered with what it wrote; with a candidate the store's refusal comes back for
// the resolution to answer.
Result<AIWikiSynthesisResult> applyAIWikiSynthesis(const Context& ctx, Service& service,
                                                   const std::optional<Candidate>& candidate,
                                                   const AIWikiSynthesisRequest& request,
                                                   std::span<const ObjectPrecondition> preconditions = {});

// Whether err is the store's refusal of a repeated operation id with other contents.
bool isDifferentManifest(const Error& err);

}  // namespace kestrune::knowledge::search
