// Policy over the knowledge base: the user's grants, the switch that enables or stops
// a source, and the stored decision of every check of an operation against the
// grants. Nothing of the base reaches a model, an index or a derivation unless a
// decision stored here allowed it, so later steps and the store's invariants can
// point at the exact decision that let it happen.
//
//   knowledge::GrantPolicy(ctx, service, {.source_ids = {src}, .operations = {"send"},
//                                         .provider = "openai", .model = "gpt"});
//   auto d = TRY(knowledge::EvaluatePolicy(ctx, service, {.source_ids = {src}, .operation = "send",
//                                          .provider = "openai", .model = "gpt", .manifest_hash = h}));
//   if (!d.allowed) return Errorf("refused: %s", d.reason);
//
// Grants are never deleted: they end by expiry or revocation, and stopping a source
// revokes every grant that names it in the same commit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "i18n/shown.h"
#include "knowledge/records.h"
#include "knowledge/service.h"

namespace kestrune::knowledge {

// The reasons a decision records: these bytes, shown in the interface's language.
inline constexpr std::string_view kPolicyReasonBarrier = i18n::text::kStoredPolicyBarrier.zh;
inline constexpr std::string_view kPolicyReasonSourceStopped = i18n::text::kStoredPolicySourceStopped.zh;
inline constexpr std::string_view kPolicyReasonGranted = i18n::text::kStoredPolicyGranted.zh;
inline constexpr std::string_view kPolicyReasonNoGrant = i18n::text::kStoredPolicyNoGrant.zh;

// What a grant is to allow. Empty lists and texts cover everything.
struct GrantRequest {
  std::vector<std::string> source_ids;
  std::vector<std::string> project_ids;
  std::vector<std::string> operations;
  std::string provider;
  std::string model;
  std::string purpose;
  std::optional<Time> expires_at;
};

// One operation to be judged against the grants.
struct PolicyCheckRequest {
  std::vector<std::string> source_ids;
  std::vector<std::string> evidence_ids;
  std::vector<std::string> knowledge_set_ids;
  std::string project_id;
  std::string operation;
  std::string provider;
  std::string model;
  std::string purpose;
  // The hash of exactly what the operation will use or send.
  std::string manifest_hash;
};

void to_json(Json& j, const GrantRequest& v);
Error FromJson(const Json& j, GrantRequest* out);
void to_json(Json& j, const PolicyCheckRequest& v);
Error FromJson(const Json& j, PolicyCheckRequest* out);

// Commits a grant of the request's operations (kept as given, order and repeats
// included) with the next epoch. The store refuses a grant without operations, with
// an operation outside the five or expiring before now; its error comes back.
Result<PolicyGrant> GrantPolicy(const Context& ctx, Service& service, const GrantRequest& request);

// Revokes the grant stored under grant_id (as given, not trimmed) at the current
// time, under the service's operation lock. An already revoked grant comes back as
// it is and nothing is committed; so does one another writer revoked first.
Result<PolicyGrant> RevokePolicy(const Context& ctx, Service& service, std::string_view grant_id);

// Enables the source (its operations become exactly "read" and "index") or stops it
// (none, and no continuous sync), under the service's operation lock. Stopping also
// revokes, in the same commit and at the source's new updatedAt, every unrevoked
// grant that lists the source; grants without a source list stay. Enabling restores
// no grant. A change committed by another writer after the read is not overwritten:
// the change is applied again to what is stored then, up to three times.
Result<Source> SetSourceAuthorization(const Context& ctx, Service& service, std::string_view source_id,
                                      bool enabled);

// Judges the request at the current instant and commits the decision, denials
// included: behind a deletion barrier first, then a source that cannot be read or is
// not authorised for reading and indexing, then every grant in id order. An allowed
// decision lists every covering grant and takes the epoch of the last. A request
// naming a source, evidence span or set that does not exist is refused by the store
// and nothing is stored.
Result<PolicyDecision> EvaluatePolicy(const Context& ctx, Service& service,
                                      const PolicyCheckRequest& request);

// One more than the highest epoch of any stored grant (revoked and expired ones
// count), or 1 when there is none or the grants cannot be listed.
uint64_t nextPolicyEpoch(Service& service);

// Knowledge sets as the users of their material see them: only a set evaluated
// completely at the present search watermark may hand its lists on.
inline const Error kErrKnowledgeSearchUnavailable = Error::New("knowledge search is unavailable");
// The present search watermark, through the service's hook ("knowledge search is
// unavailable" without it).
Result<uint64_t> knowledgeSearchWatermark(Service& service);
// Whether set is complete at watermark; a watermark of 0 is never current, since a
// base with nothing searchable cannot tell one state from the next.
bool knowledgeSetCurrent(const KnowledgeSet& set, uint64_t watermark);
// The stored set when it is current. Otherwise fails with "knowledge set/%s is %s;
// wait for background organization to complete" ("stale" once the watermark moved
// on, else its state, "queued" when blank), having asked for the continuous
// refresh when the set is kept in sync.
Result<KnowledgeSet> ReadyKnowledgeSet(Service& service, std::string_view set_id);

}  // namespace kestrune::knowledge
