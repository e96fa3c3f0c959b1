/*
 * Stages a proposed object as a candidate for later review, after two gates. ProposeCandidate
 * first turns away supported types that no review could accept, then has ensureProposalReadable
 * search the evidence ids and the parsed proposal for anything an active deletion hides. Both
 * gates come before the candidate is built, so their refusals reach the caller with nothing saved.
 * What passes them still faces the checks behind Save, whose error is returned as it is.
 */
#include "knowledge/govern/candidates.h"

#include <array>
#include <string_view>
#include <unordered_set>

#include "base/format.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"
#include "knowledge/types.h"

namespace kestrune::knowledge::govern {

constexpr auto kCandidateRequestFields = json::Fields(
    json::Field{"proposedType", &CandidateRequest::proposed_type},
    json::Field{"proposedObject", &CandidateRequest::proposed_object},
    json::Field{"evidenceIds", &CandidateRequest::evidence_ids},
    json::Field{"risk", &CandidateRequest::risk},
    json::Field{"reason", &CandidateRequest::reason});
KESTRUNE_JSON_RECORD(CandidateRequest, kCandidateRequestFields, "CandidateRequest")

namespace {

// What accepting a plain candidate can write. Anything else (a grant, a decision, a
// deletion job) would let a staged proposal grant itself rights once accepted.
constexpr std::array<std::string_view, 4> kReviewableTypes = {"knowledge_item", "claim", "entity", "relation"};

bool CandidateTypeReviewable(std::string_view type) {
  for (std::string_view t : kReviewableTypes) {
    if (t == type) return true;
  }
  return false;
}

// The first string of value (member names included, in document order) that
// hidden holds; empty when none does.
std::string CandidateFirstHidden(const Json& value, const std::unordered_set<std::string>& hidden) {
  // The trimmed text is looked up as a whole, so " ev-1 " in a proposal matches a hidden "ev-1".
  if (value.is_string()) {
    std::string id = strings::Trimmed(value.get_ref<const std::string&>());
    return hidden.contains(id) ? id : "";
  }
  if (value.is_object()) {
    for (const auto& [name, member] : value.items()) {
      // A member's name is tested before its value, and a nested value is searched to its end
      // before the next member, which makes the reported id the first in document order.
      if (std::string id = strings::Trimmed(name); hidden.contains(id)) return id;
      if (std::string id = CandidateFirstHidden(member, hidden); !id.empty()) return id;
    }
  } else if (value.is_array()) {
    for (const Json& member : value) {
      if (std::string id = CandidateFirstHidden(member, hidden); !id.empty()) return id;
    }
  }
  // Reached by numbers, booleans and null, which hold no text, and by containers where nothing
  // matched.
  return "";
}

}  // namespace

Error ensureProposalReadable(Service& service, std::span<const std::string> evidence_ids,
                             std::string_view proposed_object) {
  const std::unordered_set<std::string> hidden = TRY(service.blockedObjectIDs());
  // With nothing hidden there is nothing to find, so the proposal is not even parsed.
  if (hidden.empty()) return {};
  for (const std::string& evidence : evidence_ids) {
    if (std::string id = strings::Trimmed(evidence); hidden.contains(id)) {
      return Errorf("knowledge object %s is behind an active deletion barrier", id);
    }
  }
  auto parsed = ParseJson(proposed_object);
  if (!parsed) return {};
  if (std::string id = CandidateFirstHidden(*parsed, hidden); !id.empty()) {
    return Errorf("knowledge object %s is behind an active deletion barrier", id);
  }
  return {};
}

Result<Candidate> ProposeCandidate(const Context& ctx, Service& service, const CandidateRequest& request) {
  // Unknown types and candidates of candidates are left to the store's own refusal.
  const std::string& type = request.proposed_type;
  // "policy_grant" is supported but not reviewable, so it stops here. "secret" fails the first
  // test and "candidate" the second, so both go on to Save and get its error text.
  if (kSupportedObjectTypes.Contains(type) && type != "candidate" && !CandidateTypeReviewable(type)) {
    return Fail(Errorf("candidate proposed type %q cannot be reviewed", type));
  }
  TRY(ensureProposalReadable(service, request.evidence_ids, request.proposed_object.bytes));
  const Time now = utcNow(service.clock());
  Candidate candidate;
  // The same type and bytes at the same nanosecond give the same id, and so the same operation id
  // below; one nanosecond later both differ.
  candidate.id = stableID("candidate", {type, hashBytes(request.proposed_object.bytes), Sprintf("%d", now.UnixNano())});
  candidate.proposed_type = type;
  candidate.proposed_object = request.proposed_object;
  candidate.evidence_ids = uniqueStrings(request.evidence_ids);
  candidate.risk = request.risk;
  // A blank reason becomes empty here and Save then refuses it. The risk is passed on untrimmed,
  // so " low" is refused and not mended.
  candidate.reason = strings::Trimmed(request.reason);
  candidate.created_at = now;
  TRY(service.store().Save(ctx, stableID("op", {"candidate", candidate.id}), "stage knowledge candidate for review",
                                   "candidate", candidate.id, candidate));
  return candidate;
}

}  // namespace kestrune::knowledge::govern
