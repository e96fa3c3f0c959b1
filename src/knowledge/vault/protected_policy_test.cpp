/*
 * Checks the policy by starting from a request that would pass and changing it case by case, so
 * that a wrong answer points at one rule. LocalRequest and SendRequest build the two starting
 * points, for local operations and for model sends. The tables compare the whole decision through
 * ExpectDecision, while GrantMatch calls the matcher directly and then follows one decision into
 * its access event. Each case gets a freshly built request, so changes do not leak from one to the
 * next.
 */
#include "knowledge/vault/protected_policy.h"

#include <gtest/gtest.h>

#include "knowledge/protected_testing.h"
#include "knowledge/vault/protected_fixtures.h"

namespace kestrune::knowledge::vault {
namespace {

// Passes the actor and intent checks, so the given mode settles the outcome. Authenticated stays
// false, which is what lets "strict" ask for it, and the send fields stay unset because the local
// branch does not read them.
ProtectedPolicyRequest LocalRequest(std::string operation, std::string mode) {
  ProtectedPolicyRequest r;
  r.Item = testing::FullRecord().item;
  r.Item.policy.local_mode = std::move(mode);
  r.Operation = std::move(operation);
  r.Actor = "trusted_local_user";
  r.AuthoritativeUserIntent = true;
  return r;
}

// A send that the fixture grant covers with room to spare: 100 of 4096 bytes, at second 20 of a
// grant that ends at second 30. AuthoritativeUserIntent stays false; the grant path does not look
// at it, and the "ask without intent" case relies on it.
ProtectedPolicyRequest SendRequest() {
  ProtectedPolicyRequest r;
  r.Item = testing::FullRecord().item;  // project "proj-1", "scoped_grants", epoch 3
  r.Operation = "send";
  r.Actor = "model";
  r.ProjectID = "proj-1";
  r.Provider = "acme";
  r.Model = "m-large";
  r.Purpose = "send";
  r.ByteCount = 100;
  r.Now = testing::FixtureTime(20);
  r.Grants = {testing::ItemGrant()};  // expires at second 30, 4096 bytes
  r.SessionID = "session-1";
  return r;
}

struct Want {
  bool allowed;
  bool confirm;
  bool auth;
  std::string reason;
};

// Compares the flags and the exact reason, so a refusal that comes from the wrong branch fails
// even though Allowed is false in both. The name marks the failing row.
void ExpectDecision(const ProtectedPolicyDecision& d, const Want& w, const std::string& name) {
  EXPECT_EQ(d.Allowed, w.allowed) << name;
  EXPECT_EQ(d.RequiresUserConfirmation, w.confirm) << name;
  EXPECT_EQ(d.RequiresAuthentication, w.auth) << name;
  EXPECT_EQ(d.Reason, w.reason) << name;
}

TEST(ProtectedPolicy, DecisionTable) {
  struct Case {
    const char* name;
    std::function<void(ProtectedPolicyRequest&)> change;
    Want want;
  };
  const auto none = [](ProtectedPolicyRequest&) {};
  // The rows follow the order of the checks in EvaluateProtectedPolicy. Names are compared
  // exactly: "Retrieve" is an unknown operation and "Strict" an unknown mode, and neither falls
  // back to its lower-case form.
  const std::vector<Case> cases = {
      {"an empty operation", [](auto& r) { r.Operation = ""; }, {false, false, false, "unknown sensitive operation"}},
      {"an unknown operation", [](auto& r) { r.Operation = "Retrieve"; },
       {false, false, false, "unknown sensitive operation"}},
      {"a policy change", [](auto& r) { r.Operation = "policy_change"; },
       {false, false, false, "operation has no matching protected policy"}},
      {"a model capturing", [](auto& r) { r.Actor = "model"; },
       {false, false, false, "local protected operation requires a trusted local user"}},
      {"no intent", [](auto& r) { r.AuthoritativeUserIntent = false; },
       {false, false, false, "local protected operation requires authoritative user intent"}},
      {"strict and authenticated", [](auto& r) { r.Item.policy.local_mode = "strict"; r.Authenticated = true; },
       {true, false, false, "authenticated local protected operation allowed"}},
      {"strict without authentication", [](auto& r) { r.Item.policy.local_mode = "strict"; },
       {false, false, true, "strict local mode requires authentication"}},
      {"user first", none, {true, false, false, "local protected operation allowed"}},
      {"local open", [](auto& r) { r.Item.policy.local_mode = "local_open"; },
       {true, false, false, "local protected operation allowed"}},
      {"an unknown mode", [](auto& r) { r.Item.policy.local_mode = "Strict"; },
       {false, false, false, "unknown local protected mode"}},
  };
  // The local operations share one table: apart from the rows that replace the operation, each
  // must give the same decision for the same actor, intent and mode.
  for (const char* op : {"act", "read", "index", "delete", "export", "capture", "retrieve"}) {
    for (const Case& c : cases) {
      ProtectedPolicyRequest r = LocalRequest(op, "user_first");
      c.change(r);
      ExpectDecision(EvaluateProtectedPolicy(r), c.want, std::string(op) + ": " + c.name);
    }
  }
  // An unauthenticated strict request sets RequiresAuthentication, and that flag alone selects
  // both the error and the result text.
  ProtectedPolicyDecision refused = EvaluateProtectedPolicy(LocalRequest("retrieve", "strict"));
  EXPECT_TRUE(protectedPolicyError(refused).Is(kErrProtectedAuthRequired));
  EXPECT_EQ(protectedPolicyResult(refused), "authentication_required");
  // The operation is checked before the mode, so an empty operation is refused without the
  // authentication flag although the mode is strict. The error is then the plain denial.
  ProtectedPolicyDecision denied = EvaluateProtectedPolicy(LocalRequest("", "strict"));
  EXPECT_TRUE(protectedPolicyError(denied).Is(kErrProtectedAccessDenied));
  EXPECT_EQ(protectedPolicyResult(denied), "denied");
}

TEST(ProtectedPolicy, ModelSendTable) {
  struct Case {
    const char* name;
    std::function<void(ProtectedPolicyRequest&)> change;
    Want want;
  };
  const std::vector<Case> cases = {
      {"the local user sending", [](auto& r) { r.Actor = "trusted_local_user"; },
       {false, false, false, "protected model send requires the model actor"}},
      {"never", [](auto& r) { r.Item.policy.model_send = "never"; },
       {false, false, false, "protected model send is disabled"}},
      {"a matching grant", [](auto&) {}, {true, false, false, "matching scoped grant"}},
      {"no matching grant", [](auto& r) { r.Grants.clear(); }, {false, false, false, "no matching scoped grant"}},
      {"ask with intent", [](auto& r) { r.Item.policy.model_send = "ask_every_time"; r.AuthoritativeUserIntent = true; },
       {false, true, false, "protected model send requires user confirmation"}},
      {"ask without intent", [](auto& r) { r.Item.policy.model_send = "ask_every_time"; },
       {false, false, false, "protected model send confirmation requires authoritative user intent"}},
      {"an unknown policy", [](auto& r) { r.Item.policy.model_send = "always"; },
       {false, false, false, "unknown model-send policy"}},
  };
  for (const char* op : {"send", "derive"}) {
    for (const Case& c : cases) {
      ProtectedPolicyRequest r = SendRequest();
      r.Operation = op;
      r.Purpose = op;
      // The grant's purpose moves with the operation. Left at its fixture value, it would fail the
      // match in one of the two rounds, and the "matching grant" row would be refused there.
      for (ProtectedScopedGrant& g : r.Grants) g.purpose = op;
      // Applied last, so that a row can override what the loop has just set up.
      c.change(r);
      ExpectDecision(EvaluateProtectedPolicy(r), c.want, std::string(op) + ": " + c.name);
    }
  }
}

TEST(ProtectedPolicy, GrantMatch) {
  struct Case {
    const char* name;
    std::function<void(ProtectedPolicyRequest&, ProtectedScopedGrant&)> change;
    bool match;
  };
  using R = ProtectedPolicyRequest;
  using G = ProtectedScopedGrant;
  // Where one rule could hide another, a row changes both sides. For the foreign item, request and
  // grant both say "proj-2", so they agree and only the item's own "proj-1" can refuse. The limits
  // are tried on both sides: a maximum of 100 covers 100 bytes and 99 does not, and an expiry
  // equal to now fails while one nanosecond later matches.
  const std::vector<Case> cases = {
      {"the fixture", [](R&, G&) {}, true},
      {"expiry equal to now", [](R& r, G& g) { g.expires_at = r.Now; }, false},
      {"expiry just after now", [](R& r, G& g) { g.expires_at = r.Now.Add(std::chrono::nanoseconds(1)); }, true},
      {"no time in the request", [](R& r, G&) { r.Now = Time{}; }, false},
      {"no expiry", [](R&, G& g) { g.expires_at = Time{}; }, false},
      {"maximum equal to the byte count", [](R& r, G& g) { g.max_bytes = r.ByteCount; }, true},
      {"one byte over the maximum", [](R& r, G& g) { g.max_bytes = r.ByteCount - 1; }, false},
      {"no byte count", [](R& r, G&) { r.ByteCount = 0; }, false},
      {"no project in the grant", [](R&, G& g) { g.project_id.clear(); }, false},
      {"no project in the request", [](R& r, G&) { r.ProjectID.clear(); }, false},
      {"the item belongs to another project", [](R& r, G& g) { r.ProjectID = g.project_id = "proj-2"; }, false},
      {"an item without project", [](R& r, G& g) { r.Item.project_id.clear(); r.ProjectID = g.project_id = "p"; },
       true},
      {"a provider differing in case", [](R& r, G&) { r.Provider = "Acme"; }, false},
      {"another model", [](R& r, G&) { r.Model = "m-small"; }, false},
      {"epoch one below the item's", [](R&, G& g) { g.epoch = 2; }, false},
      {"no id", [](R&, G& g) { g.id.clear(); }, false},
      {"neither item nor category", [](R&, G& g) { g.item_id.clear(); g.category.clear(); }, false},
      {"a category grant", [](R&, G& g) { g.item_id.clear(); }, true},
      {"another item", [](R&, G& g) { g.item_id = testing::kItemB; }, false},
      {"another category", [](R&, G& g) { g.category = "password"; }, false},
      {"a derive grant for a send", [](R&, G& g) { g.purpose = "derive"; }, false},
      {"a send purpose asked as derive", [](R& r, G&) { r.Operation = "derive"; }, false},
      {"another session", [](R& r, G&) { r.SessionID = "session-2"; }, false},
      {"a grant for every session", [](R& r, G& g) { g.session_id.clear(); r.SessionID = "any"; }, true},
  };
  for (const Case& c : cases) {
    ProtectedPolicyRequest r = SendRequest();
    // The grant is a separate copy handed straight to the matcher, so the list in r.Grants plays
    // no part in these cases.
    ProtectedScopedGrant g = r.Grants.front();
    c.change(r, g);
    EXPECT_EQ(protectedGrantMatches(r, g), c.match) << c.name;
  }

  // Three grants show that order decides, not how narrow a grant is. The stale one has epoch 2
  // against the item's 3 and is skipped; the first has no item id and matches by category; the
  // second also names the item but is never reached.
  ProtectedPolicyRequest r = SendRequest();
  ProtectedScopedGrant stale = r.Grants.front();
  stale.id = "grant-stale";
  stale.epoch = 2;
  ProtectedScopedGrant first = r.Grants.front();
  first.id = "grant-first";
  first.item_id.clear();
  ProtectedScopedGrant second = r.Grants.front();
  second.id = "grant-second";
  r.Grants = {stale, first, second};
  ProtectedPolicyDecision d = EvaluateProtectedPolicy(r);
  EXPECT_TRUE(d.Allowed);
  EXPECT_EQ(d.GrantID, "grant-first");

  const ProtectedAccessContext model =
      ProtectedAccessContextForTest::Make({.actor = "model", .purpose = "model_use", .host_verified = true});
  // The time is passed in as In(3600), and the event converts it with UTC(), so the check below
  // expects the plain fixture time.
  ProtectedAccessEvent e = protectedAccessEvent(model, "send", testing::kItemA, d, "authorized",
                                                testing::FixtureTime(20).In(3600));
  EXPECT_EQ(e.actor, "model");
  EXPECT_EQ(e.purpose, "model_use");
  EXPECT_EQ(e.decision, "allowed");
  EXPECT_EQ(e.grant_id, "grant-first");
  EXPECT_EQ(e.at, testing::FixtureTime(20));
  // A default request has an empty operation and is refused at the first check, so its decision
  // has no GrantID and the event's grant_id stays empty.
  ProtectedAccessEvent refused = protectedAccessEvent(model, "send", testing::kItemA,
                                                    EvaluateProtectedPolicy(ProtectedPolicyRequest{}), "denied",
                                                    testing::FixtureTime(20));
  EXPECT_EQ(refused.decision, "denied");
  EXPECT_EQ(refused.grant_id, "");
}

}  // namespace
}  // namespace kestrune::knowledge::vault
