/*
 * Stores the user's grants and judges operations against them. Grants are numbered by epoch, and
 * the next number is worked out from the stored grants rather than kept in a counter, so granting
 * and judging share PolicyListGrants and the decoded grants it keeps on the service.
 * EvaluatePolicy asks in a fixed order, deletion barrier, source state, grants, and hands each of
 * the three outcomes to the store as a decision record. Revoking a grant and switching a source
 * take the operation lock, tie their commit to the records they read, and start again from a new
 * read when another writer came first. The last functions let a knowledge set through only at the
 * present search watermark.
 */
#include "knowledge/policy.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"
#include "knowledge/invariants.h"
#include "knowledge/rewrite.h"

namespace kestrune::knowledge {

// The operations key has no omit rule, so it is written even when the list is empty; expiresAt
// disappears only when the optional is unset.
constexpr auto kGrantRequestFields =
    json::Fields(json::Field{"sourceIds", &GrantRequest::source_ids, json::Omit::kEmpty},
                 json::Field{"projectIds", &GrantRequest::project_ids, json::Omit::kEmpty},
                 json::Field{"operations", &GrantRequest::operations},
                 json::Field{"provider", &GrantRequest::provider, json::Omit::kEmpty},
                 json::Field{"model", &GrantRequest::model, json::Omit::kEmpty},
                 json::Field{"purpose", &GrantRequest::purpose, json::Omit::kEmpty},
                 json::Field{"expiresAt", &GrantRequest::expires_at, json::Omit::kAbsent});
KESTRUNE_JSON_RECORD(GrantRequest, kGrantRequestFields, "GrantRequest")

constexpr auto kPolicyCheckRequestFields =
    json::Fields(json::Field{"sourceIds", &PolicyCheckRequest::source_ids, json::Omit::kEmpty},
                 json::Field{"evidenceIds", &PolicyCheckRequest::evidence_ids, json::Omit::kEmpty},
                 json::Field{"knowledgeSetIds", &PolicyCheckRequest::knowledge_set_ids, json::Omit::kEmpty},
                 json::Field{"projectId", &PolicyCheckRequest::project_id, json::Omit::kEmpty},
                 json::Field{"operation", &PolicyCheckRequest::operation},
                 json::Field{"provider", &PolicyCheckRequest::provider, json::Omit::kEmpty},
                 json::Field{"model", &PolicyCheckRequest::model, json::Omit::kEmpty},
                 json::Field{"purpose", &PolicyCheckRequest::purpose, json::Omit::kEmpty},
                 json::Field{"manifestHash", &PolicyCheckRequest::manifest_hash, json::Omit::kEmpty});
KESTRUNE_JSON_RECORD(PolicyCheckRequest, kPolicyCheckRequestFields, "PolicyCheckRequest")

namespace {

// Both operations are required: a source with "read" alone counts as stopped, the same as one with
// no operations.
bool PolicySourceEnabled(const Source& source) {
  return containsOperation(source.authorized_ops, "read") &&
         containsOperation(source.authorized_ops, "index");
}

using PolicyGrants = std::vector<std::shared_ptr<const PolicyGrant>>;

// Every stored grant in id order, as listDecoded gives them: the store reads and
// verifies each grant's bytes on every call, and only bytes never decoded before are
// decoded (the same bytes always decode to the same grant). A failure is the one
// listDecoded would return.
Result<PolicyGrants> PolicyListGrants(Service& service) {
  std::vector<StoredObject> stored = TRY(service.store().List("policy_grant"));
  Service::PolicyGrantMemo& memo = service.policyGrantMemo();
  // One slot per stored grant, null until the memo or the decoding below fills it; null is how the
  // second loop knows what is left to decode.
  PolicyGrants grants(stored.size());
  {
    // Both lists are in id order: one walk pairs each grant with its memo entry.
    std::lock_guard lock(memo.mu);
    // The cursor only moves forward, which works because both lists are sorted. With memo ids a,
    // c, d and stored ids b, c: a is passed over for b, c does not match b and stays, then c
    // matches c.
    auto entry = memo.grants.begin();
    for (size_t i = 0; i < stored.size(); ++i) {
      while (entry != memo.grants.end() && entry->id < stored[i].id) ++entry;
      // The id alone is not enough: a revoked grant keeps its id but has new bytes, and reusing
      // its old entry would bring back the unrevoked record.
      if (entry != memo.grants.end() && entry->id == stored[i].id && entry->object_hash == stored[i].object_hash)
        grants[i] = entry->grant;
    }
  }
  // Decoding runs after the lock's block has closed, so other callers are not held up by it.
  for (size_t i = 0; i < stored.size(); ++i) {
    if (grants[i]) continue;
    auto grant = std::make_shared<PolicyGrant>();
    // One grant that cannot be decoded fails the whole listing, before the memo is replaced, so no
    // caller judges against a partial list.
    if (Error err = DecodePayload(stored[i].value, grant.get())) {
      return Fail(Errorf("knowledge decode policy_grant/%s: %w", stored[i].id, err));
    }
    grants[i] = std::move(grant);
  }
  // Only the grants of this listing stay, so the memo never outgrows the store.
  std::vector<Service::PolicyGrantMemo::Entry> kept(stored.size());
  // The strings are moved because stored is not read again; the grant pointer is copied, so the
  // memo and the returned list share one const record.
  for (size_t i = 0; i < stored.size(); ++i) {
    kept[i] = {std::move(stored[i].id), std::move(stored[i].object_hash), grants[i]};
  }
  std::lock_guard lock(memo.mu);
  // After the swap kept holds the old entries. It was declared before the lock, so it is destroyed
  // after the lock is released.
  memo.grants.swap(kept);
  return grants;
}

// The list is in id order, not epoch order, so every grant is looked at rather than just the last.
// 0 means there are no grants; both callers turn that into epoch 1.
uint64_t PolicyHighestEpoch(const PolicyGrants& grants) {
  uint64_t highest = 0;
  for (const auto& g : grants) highest = std::max(highest, g->epoch);
  return highest;
}

// A save the store refuses comes back as the error, so a caller holds a decision only once it is
// stored.
Result<PolicyDecision> PolicyStoreDecision(const Context& ctx, Service& service, const PolicyDecision& d,
                                           std::string_view reason) {
  TRY(service.store().Save(ctx, stableID("op", {"policy-decision", d.id}), reason, "policy_decision", d.id,
                           d));
  return d;
}

// Whether a source of the request refuses it: one that cannot be read counts as
// stopped, whatever the read failed for.
bool PolicyAnySourceStopped(Service& service, const std::vector<std::string>& source_ids) {
  // An empty list stops nothing: a check that names no source goes on to the grants.
  for (const std::string& id : source_ids) {
    Source source;
    if (!service.store().Get("source", id, &source) || !PolicySourceEnabled(source)) return true;
  }
  return false;
}

// An exact comparison, enough because GrantPolicy stores the ids trimmed. An empty list gives
// false, so a grant for all sources survives the stopping of one.
bool PolicyListsSource(const PolicyGrant& grant, std::string_view source_id) {
  return std::find(grant.source_ids.begin(), grant.source_ids.end(), source_id) != grant.source_ids.end();
}

// The source upsert and the revocations that stopping it brings, each conditioned on
// the record as read.
Error PolicyAuthorizationRequest(Service& service, Source& source, bool enabled, const Time& at,
                                 const StoredObject& read, CommitRequest& request) {
  if (enabled) {
    source.authorized_ops = {"read", "index"};
  } else {
    source.authorized_ops.clear();
    source.continuous_sync = false;
  }
  // The caller's source is changed in place, since SetSourceAuthorization returns it after the
  // commit. The same instant becomes revoked_at below.
  source.updated_at = at;
  request.mutations.push_back(TRY(NewUpsert("source", source.id, source)));
  request.preconditions.push_back(expectStored(read));
  if (enabled) return {};
  // Reads the store rather than the memo: each revocation needs the StoredObject for its
  // precondition and a grant it may change, and the memo's grants are const.
  for (const StoredObject& stored : TRY(service.store().List("policy_grant"))) {
    PolicyGrant grant;
    if (Error err = DecodePayload(stored.value, &grant)) {
      return Errorf("knowledge decode policy_grant/%s: %w", stored.id, err);
    }
    // A grant revoked earlier keeps its first revocation time.
    if (grant.revoked_at || !PolicyListsSource(grant, source.id)) continue;
    grant.revoked_at = at;
    request.mutations.push_back(TRY(NewUpsert("policy_grant", grant.id, grant)));
    // Mutations and preconditions grow in pairs: stopping a source that two live grants name gives
    // three of each.
    request.preconditions.push_back(expectStored(stored));
  }
  return {};
}

// Revocations of one grant share an operation id, so a second writer with another revoked_at can
// meet the different-manifest error instead of a stale precondition. Both mean: read again.
bool PolicyCommitLostRace(const Error& err) {
  return isStalePrecondition(err) || err.Text().ends_with("was already committed with a different manifest");
}

}  // namespace

uint64_t nextPolicyEpoch(Service& service) {
  auto grants = PolicyListGrants(service);
  if (!grants) return 1;
  return PolicyHighestEpoch(*grants) + 1;
}

Result<PolicyGrant> GrantPolicy(const Context& ctx, Service& service, const GrantRequest& request) {
  const Time now = utcNow(service.clock());
  const uint64_t epoch = nextPolicyEpoch(service);
  PolicyGrant grant;
  // The epoch and the nanosecond make the id differ when the same request is granted again later.
  // The lists go in as given, before trimming.
  grant.id =
      stableID("grant", {strings::Join(request.source_ids, ":"), strings::Join(request.project_ids, ":"),
                         std::to_string(epoch), std::to_string(now.UnixNano())});
  grant.source_ids = uniqueStrings(request.source_ids);
  grant.project_ids = uniqueStrings(request.project_ids);
  grant.operations = request.operations;
  grant.provider = std::string(strings::TrimSpace(request.provider));
  grant.model = std::string(strings::TrimSpace(request.model));
  grant.purpose = std::string(strings::TrimSpace(request.purpose));
  grant.granted_by = "user";
  grant.granted_at = now;
  grant.expires_at = request.expires_at;
  grant.epoch = epoch;
  TRY(service.store().Save(ctx, stableID("op", {"grant", grant.id}), "user policy grant", "policy_grant",
                           grant.id, grant));
  return grant;
}

Result<PolicyGrant> RevokePolicy(const Context& ctx, Service& service, std::string_view grant_id) {
  auto lock = TRY(service.lockOperation());
  // Built from the grant id alone, so it is the same for each attempt and each caller;
  // PolicyCommitLostRace accounts for that.
  const std::string op = stableID("op", {"revoke", grant_id});
  // Leaves only by a return: a commit, a grant found revoked, or an error, at the latest on
  // attempt kRewriteAttempts.
  for (int attempt = 1;; ++attempt) {
    PolicyGrant grant;
    StoredObject read = TRY(service.store().Get("policy_grant", grant_id, &grant));
    if (grant.revoked_at) return grant;
    grant.revoked_at = utcNow(service.clock());
    CommitRequest request;
    request.operation_id = op;
    request.reason = "user policy revocation barrier";
    request.mutations.push_back(TRY(NewUpsert("policy_grant", read.id, grant)));
    request.preconditions.push_back(expectStored(read));
    auto committed = service.store().Commit(ctx, request);
    if (committed) return grant;
    // Another writer revoked it first: the next read finds it revoked and returns it.
    if (!PolicyCommitLostRace(committed.error()) || attempt == kRewriteAttempts)
      return Fail(committed.error());
  }
}

Result<Source> SetSourceAuthorization(const Context& ctx, Service& service, std::string_view source_id,
                                      bool enabled) {
  auto lock = TRY(service.lockOperation());
  const std::string id(strings::TrimSpace(source_id));
  // Taken once, before the loop, because it is part of the operation id: retries stay one
  // operation, while stopping the source again later is a new one.
  const Time at = utcNow(service.clock());
  const std::string op =
      stableID("op", {"source-authorization", id, enabled ? "true" : "false", FormatRFC3339Nano(at)});
  for (int attempt = 1;; ++attempt) {
    Source source;
    StoredObject read = TRY(service.store().Get("source", id, &source));
    CommitRequest request;
    request.operation_id = op;
    request.reason = "apply user source authorization barrier";
    // Built afresh in each round from the source just read, and when stopping it lists the grants
    // again, so a retry sees what the other writer stored.
    TRY(PolicyAuthorizationRequest(service, source, enabled, at, read, request));
    auto committed = service.store().Commit(ctx, request);
    if (committed) return source;
    if (!isStalePrecondition(committed.error()) || attempt == kRewriteAttempts)
      return Fail(committed.error());
  }
}

Result<PolicyDecision> EvaluatePolicy(const Context& ctx, Service& service,
                                      const PolicyCheckRequest& request) {
  const PolicyGrants grants = TRY(PolicyListGrants(service));
  const Time now = utcNow(service.clock());
  const uint64_t highest = PolicyHighestEpoch(grants);

  PolicyDecision d;
  d.id = stableID("decision", {request.operation, request.manifest_hash, std::to_string(now.UnixNano())});
  d.source_ids = uniqueStrings(request.source_ids);
  d.evidence_ids = uniqueStrings(request.evidence_ids);
  d.knowledge_set_ids = uniqueStrings(request.knowledge_set_ids);
  d.project_id = request.project_id;
  d.operation = request.operation;
  d.provider = request.provider;
  d.model = request.model;
  d.purpose = request.purpose;
  d.manifest_hash = request.manifest_hash;
  // The decision starts as a denial; only the grant loop sets allowed.
  d.reason = std::string(kPolicyReasonNoGrant);
  // The store's rules ask for an epoch, so a base without grants uses 1 instead of 0.
  d.epoch = highest == 0 ? 1 : highest;
  d.decided_at = now;

  const auto blocked = TRY(service.blockedObjectIDs());
  // Comes before the source check, so a request that is both behind a barrier and on a stopped
  // source records the barrier.
  if (anyDeleted(d.source_ids, blocked) || anyDeleted(d.evidence_ids, blocked) ||
      anyDeleted(d.knowledge_set_ids, blocked)) {
    d.reason = std::string(kPolicyReasonBarrier);
    return PolicyStoreDecision(ctx, service, d, "deny policy behind deletion barrier");
  }
  if (PolicyAnySourceStopped(service, d.source_ids)) {
    d.reason = std::string(kPolicyReasonSourceStopped);
    return PolicyStoreDecision(ctx, service, d, "deny policy after source authorization barrier");
  }
  // What the grants are matched against: the decision at each grant's own epoch; the
  // matching reads none of the fields the loop sets.
  PolicyDecision at_epoch = d;
  // No early exit, since each covering grant is to be listed. If the covering grants have epochs 2
  // and 1 in id order, the decision ends with epoch 1, the last and not the highest.
  for (const auto& held : grants) {
    const PolicyGrant& grant = *held;
    at_epoch.epoch = grant.epoch;
    if (!grantAllows(grant, at_epoch)) continue;
    d.grant_ids.push_back(grant.id);
    d.epoch = grant.epoch;
    d.allowed = true;
    d.reason = std::string(kPolicyReasonGranted);
  }
  return PolicyStoreDecision(ctx, service, d, "deterministic policy decision");
}

Result<uint64_t> knowledgeSearchWatermark(Service& service) {
  if (!service.hooks().search_projection_watermark) return Fail(kErrKnowledgeSearchUnavailable);
  return service.hooks().search_projection_watermark(service);
}

// A set evaluated at 7 is current at watermark 7 but not at 8; 0 against 0 is not current either.
bool knowledgeSetCurrent(const KnowledgeSet& set, uint64_t watermark) {
  return set.evaluation_state == "complete" && set.evaluation_watermark != 0 && set.evaluation_watermark == watermark;
}

Result<KnowledgeSet> ReadyKnowledgeSet(Service& service, std::string_view set_id) {
  const std::string id(strings::TrimSpace(set_id));
  if (Error err = service.ensureObjectReadable(id)) return Fail(err);
  KnowledgeSet set;
  TRY(service.store().Get("knowledge_set", id, &set));
  const uint64_t watermark = TRY(knowledgeSearchWatermark(service));
  if (knowledgeSetCurrent(set, watermark)) return set;
  // This only asks for the refresh; the call still fails, and the caller has to come back later.
  if (set.continuous_sync && service.hooks().schedule_continuous_set_refresh) {
    service.hooks().schedule_continuous_set_refresh(service);
  }
  std::string label(strings::TrimSpace(set.evaluation_state));
  // Only a set that has been evaluated can be stale: one evaluated at 5 is stale at watermark 6,
  // while one with watermark 0 keeps its state as the label.
  if (set.evaluation_watermark != 0 && set.evaluation_watermark != watermark) label = "stale";
  if (label.empty()) label = "queued";
  return Fail(Errorf("knowledge set/%s is %s; wait for background organization to complete", id, label));
}

}  // namespace kestrune::knowledge
