/*
 * Decides protected operations through a chain of early returns in which a request is refused
 * unless a branch reaches protectedAllow. EvaluateProtectedPolicy splits by operation: send and
 * derive go to evaluateProtectedSend, which looks for a grant, while the other operations it
 * accepts pass checks of actor, intent and local mode. Nothing is kept between calls, so the time,
 * the grants and the item's policy come in with the request. The resulting decision feeds the
 * error, the result text and the access event, which therefore agree with each other.
 */
#include "knowledge/vault/protected_policy.h"

namespace kestrune::knowledge::vault {
namespace {

ProtectedPolicyDecision protectedDeny(std::string reason) {
  ProtectedPolicyDecision d;
  d.Reason = std::move(reason);
  return d;
}

bool grantNamesItem(const ProtectedItem& item, const ProtectedScopedGrant& g) {
  // An empty selector acts as a wildcard below, so a grant with neither is refused first;
  // otherwise it would name every item. When both are set, both must agree.
  if (g.id.empty() || (g.item_id.empty() && g.category.empty())) return false;
  return (g.item_id.empty() || g.item_id == item.id) && (g.category.empty() || g.category == item.category);
}

bool grantFitsRecipient(const ProtectedPolicyRequest& r, const ProtectedScopedGrant& g) {
  if (g.project_id.empty() || r.ProjectID.empty() || g.project_id != r.ProjectID) return false;
  // An item without a project goes along with the project that request and grant share; an item
  // with one can be sent only under its own.
  if (!r.Item.project_id.empty() && r.Item.project_id != r.ProjectID) return false;
  if (g.provider.empty() || g.provider != r.Provider) return false;
  if (g.model.empty() || g.model != r.Model) return false;
  if ((g.purpose != "send" && g.purpose != "derive") || g.purpose != r.Purpose) return false;
  // Operation and purpose are separate request fields. Both must equal the grant's purpose, so a
  // send grant does not cover a derive.
  if (r.Operation != g.purpose) return false;
  return g.session_id.empty() || g.session_id == r.SessionID;
}

bool grantFitsNowAndSize(const ProtectedPolicyRequest& r, const ProtectedScopedGrant& g) {
  if (r.ByteCount <= 0 || g.max_bytes <= 0 || r.ByteCount > g.max_bytes) return false;
  // The expiry instant is already outside the grant: with Now equal to expires_at, Before is
  // false.
  if (r.Now.IsZero() || g.expires_at.IsZero() || !r.Now.Before(g.expires_at)) return false;
  // The sign is tested before the cast, because an epoch of -1 would become the largest uint64_t
  // and could equal a grant's.
  return r.Item.policy.epoch >= 0 && g.epoch == static_cast<uint64_t>(r.Item.policy.epoch);
}

}  // namespace

bool protectedGrantMatches(const ProtectedPolicyRequest& request, const ProtectedScopedGrant& grant) {
  return grantNamesItem(request.Item, grant) && grantFitsRecipient(request, grant) &&
         grantFitsNowAndSize(request, grant);
}

ProtectedPolicyDecision evaluateProtectedSend(const ProtectedPolicyRequest& r) {
  if (r.Actor != "model") return protectedDeny("protected model send requires the model actor");
  const std::string& policy = r.Item.policy.model_send;
  if (policy == "never") return protectedDeny("protected model send is disabled");
  if (policy == "scoped_grants") {
    for (const ProtectedScopedGrant& g : r.Grants) {
      // Grants are tried in request order and the first match supplies GrantID, even if a later
      // one is narrower.
      if (!protectedGrantMatches(r, g)) continue;
      ProtectedPolicyDecision d = protectedAllow("matching scoped grant");
      d.GrantID = g.id;
      return d;
    }
    return protectedDeny("no matching scoped grant");
  }
  if (policy == "ask_every_time") {
    if (!r.AuthoritativeUserIntent) {
      return protectedDeny("protected model send confirmation requires authoritative user intent");
    }
    // This policy never yields Allowed here. With intent, the refusal carries the flag that tells
    // the caller a confirmation is wanted; without intent, it carries none.
    ProtectedPolicyDecision d = protectedDeny("protected model send requires user confirmation");
    d.RequiresUserConfirmation = true;
    return d;
  }
  return protectedDeny("unknown model-send policy");
}

ProtectedPolicyDecision EvaluateProtectedPolicy(const ProtectedPolicyRequest& r) {
  if (!knownSensitiveOperation(r.Operation)) return protectedDeny("unknown sensitive operation");
  // A known operation with no rule of its own. Without this line it would fall through to the
  // local checks, where an open mode could allow it.
  if (r.Operation == "policy_change") return protectedDeny("operation has no matching protected policy");
  if (r.Operation == "send" || r.Operation == "derive") return evaluateProtectedSend(r);
  if (r.Actor != "trusted_local_user") {
    return protectedDeny("local protected operation requires a trusted local user");
  }
  if (!r.AuthoritativeUserIntent) return protectedDeny("local protected operation requires authoritative user intent");
  const std::string& mode = r.Item.policy.local_mode;
  if (mode == "strict") {
    if (r.Authenticated) return protectedAllow("authenticated local protected operation allowed");
    ProtectedPolicyDecision d = protectedDeny("strict local mode requires authentication");
    d.RequiresAuthentication = true;
    return d;
  }
  if (mode == "local_open" || mode == "user_first") return protectedAllow("local protected operation allowed");
  return protectedDeny("unknown local protected mode");
}

ProtectedPolicyDecision protectedAllow(std::string reason) {
  ProtectedPolicyDecision d;
  d.Allowed = true;
  d.Reason = std::move(reason);
  return d;
}

Error protectedPolicyError(const ProtectedPolicyDecision& decision) {
  return decision.RequiresAuthentication ? kErrProtectedAuthRequired : kErrProtectedAccessDenied;
}

std::string protectedPolicyResult(const ProtectedPolicyDecision& decision) {
  return decision.RequiresAuthentication ? "authentication_required" : "denied";
}

ProtectedAccessEvent protectedAccessEvent(const ProtectedAccessContext& access, std::string_view operation,
                                          std::string_view item_id, const ProtectedPolicyDecision& decision,
                                          std::string_view result, const Time& now) {
  return {.actor = access.actor(),
          .operation = std::string(operation),
          .item_id = std::string(item_id),
          .purpose = access.purpose(),
          .decision = decision.Allowed ? "allowed" : "denied",
          .grant_id = decision.GrantID,
          .result = std::string(result),
          .at = now.UTC()};
}

}  // namespace kestrune::knowledge::vault
