// Review candidates: an object proposed for the knowledge base that becomes knowledge
// only once the user accepts it. The store checks every candidate it is given (the
// proposal, its risk, reason and time, its workflow, its resolution); proposing one
// only stages it, and nothing else of the base changes until it is resolved. Nothing
// an unfinished deletion hides is proposed or accepted.
//
//   Candidate c = TRY(govern::ProposeCandidate(ctx, service, {.proposed_type = "claim",
//       .proposed_object = {claim_json}, .evidence_ids = ids, .risk = "low", .reason = why}));
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_raw.h"
#include "knowledge/records.h"
#include "knowledge/service.h"

namespace kestrune::knowledge::govern {

// A plain proposal of one object for review.
struct CandidateRequest {
  std::string proposed_type;
  json::RawMessage proposed_object;
  std::vector<std::string> evidence_ids;
  std::string risk;
  std::string reason;
};
void to_json(Json& j, const CandidateRequest& v);
Error FromJson(const Json& j, CandidateRequest* out);

// Refuses a proposal that would carry a hidden object into the knowledge base: the
// first of the evidence ids, then of the proposed object's names and texts (an id
// can stand under any member), that an unfinished deletion hides gives "knowledge
// object %s is behind an active deletion barrier". A proposal that is not JSON is
// left to the store's own refusal.
Error ensureProposalReadable(Service& service, std::span<const std::string> evidence_ids,
                             std::string_view proposed_object);

// Stages the proposal as a new candidate (an id of its type, its bytes and the
// present instant, so a proposal repeated later is another candidate). Only the
// kinds of object that candidate resolution can accept are taken; the store's own
// refusals (an invalid proposal, a candidate of a candidate) come back unchanged.
Result<Candidate> ProposeCandidate(const Context& ctx, Service& service, const CandidateRequest& request);

}  // namespace kestrune::knowledge::govern
