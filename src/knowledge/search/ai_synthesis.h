// A model-written wiki page on its way into the knowledge base. The proposal
// (compile::AIWikiSynthesisRequest) is checked as compilation checks it, and then the
// two policy decisions behind it: the "send" decision that let the material reach
// the model and the "derive" decision that lets the answer become knowledge, each
// good for one synthesis only. A checked proposal that adds a new page on several
// sources at low risk is applied at once; any other waits as a review candidate
// until the user accepts or rejects it.
//
//   auto r = TRY(search::SubmitAIWikiSynthesis(ctx, service, request));
//   if (!r.applied) show_for_review(*r.candidate);
//   ...
//   r = TRY(search::ResolveAIWikiSynthesis(ctx, service, candidate_id, /*accept=*/true));
//
// Nothing here takes a lock: every id is derived from content, so two submissions or
// acceptances of one proposal meet at one operation id in the store, and the one that
// loses the race answers with what the winner wrote.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "knowledge/compile/synthesis_request.h"
#include "knowledge/records.h"
#include "knowledge/service.h"

namespace kestrune::knowledge::search {

using compile::AIWikiClaimProposal;
using compile::AIWikiSynthesisRequest;

// What a submission or a resolution did.
struct AIWikiSynthesisResult {
  bool applied = false;
  std::optional<Candidate> candidate;
  std::optional<WikiPage> page;
  std::optional<WikiRevision> revision;
  std::optional<DerivationRun> derivation;
  std::vector<std::string> conflict_ids;
};
void to_json(Json& j, const AIWikiSynthesisResult& v);
Error FromJson(const Json& j, AIWikiSynthesisResult* out);

inline constexpr std::string_view kAISynthesisWorkflow = "ai_wiki_synthesis";

// Whether a stored derivation run or synthesis candidate already used the output
// ("derive") decision, compared exactly, or the input ("send") decision, trimmed (a
// blank one never counts). A listing failure is returned.
Result<bool> aiSynthesisDecisionUsed(Service& service, std::string_view decision_id);
Result<bool> aiSynthesisInputDecisionUsed(Service& service, std::string_view decision_id);

// The checks of the two decisions behind a normalised, bound request: present,
// unused, readable, of this provider, model, purpose and manifest, of the active
// schema's prompt, covering every source, and with a grant still in force.
Error validateAISynthesisPolicy(Service& service, const AIWikiSynthesisRequest& request);

// Checks the proposal and applies it at once, or stages it for review.
Result<AIWikiSynthesisResult> SubmitAIWikiSynthesis(const Context& ctx, Service& service,
                                                    AIWikiSynthesisRequest request);

// Accepts (applies) or rejects a staged synthesis. A resolved candidate is answered
// as it stands and nothing is written. Accepting checks again what may have changed
// since staging (barriers, evidence, source authorisation) but not the grant: the
// user's acceptance may come long after a model's ten-minute grant ran out.
Result<AIWikiSynthesisResult> ResolveAIWikiSynthesis(const Context& ctx, Service& service,
                                                     std::string_view candidate_id, bool accept);

}  // namespace kestrune::knowledge::search
