// The vault's access policy: who may do what with an item, decided by a fixed table
// for local operations and, for sending a secret to a model, only through a scoped
// grant that matches the request in every respect. The functions are pure: no state,
// no clock, no failure but a refusal. Refusals become the shared error values and
// the results recorded in access events.
//
//   ProtectedPolicyDecision d = EvaluateProtectedPolicy({.Item = item, .Operation = "retrieve", ...});
//   ProtectedAccessEvent e = protectedAccessEvent(access, "retrieve", item.id, d,
//                                                 d.Allowed ? "revealed" : protectedPolicyResult(d), now);
//   if (!d.Allowed) return protectedPolicyError(d);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"
#include "knowledge/protected.h"
#include "knowledge/vault/protected_types.h"

namespace kestrune::knowledge::vault {

struct ProtectedPolicyRequest {
  ProtectedItem Item;
  std::string Operation;  // a SensitiveOperation
  std::string Actor;
  bool AuthoritativeUserIntent = false;
  bool Authenticated = false;
  // For a model send only.
  std::string ProjectID;
  std::string Provider;
  std::string Model;
  std::string Purpose;  // "send" or "derive"
  int64_t ByteCount = 0;
  Time Now;
  std::vector<ProtectedScopedGrant> Grants;  // in stored order
  std::string SessionID;
};

// A refusal has Allowed false and at most one "requires" flag. The reason is for the
// caller and is never stored.
struct ProtectedPolicyDecision {
  bool Allowed = false;
  bool RequiresUserConfirmation = false;
  bool RequiresAuthentication = false;
  std::string GrantID;
  std::string Reason;
};

ProtectedPolicyDecision EvaluateProtectedPolicy(const ProtectedPolicyRequest& request);
ProtectedPolicyDecision evaluateProtectedSend(const ProtectedPolicyRequest& request);
// Every condition exact and case-sensitive; an unset time or size never matches.
bool protectedGrantMatches(const ProtectedPolicyRequest& request, const ProtectedScopedGrant& grant);

ProtectedPolicyDecision protectedAllow(std::string reason);
// kErrProtectedAuthRequired when the refusal asks for authentication, else
// kErrProtectedAccessDenied.
Error protectedPolicyError(const ProtectedPolicyDecision& decision);
// "authentication_required" or "denied".
std::string protectedPolicyResult(const ProtectedPolicyDecision& decision);

// The event of one decision: actor and purpose from the access context, at now (UTC).
ProtectedAccessEvent protectedAccessEvent(const ProtectedAccessContext& access, std::string_view operation,
                                          std::string_view item_id, const ProtectedPolicyDecision& decision,
                                          std::string_view result, const Time& now);

}  // namespace kestrune::knowledge::vault
