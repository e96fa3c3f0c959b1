/*
 * Runs the policy functions against a store filled by ServiceWorld, on a fake clock that the tests
 * move. PolicySendGrant and PolicySendCheck make a pair that matches, and most cases change one
 * side of it to see coverage end or a store rule refuse. The store's sequence is read before and
 * after a call to show that it committed once or not at all. Grant and decision ids contain the
 * clock's nanosecond, so the time at which a call runs is part of its result.
 */
#include "knowledge/policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "knowledge/helpers.h"
#include "knowledge/service_test_world.h"

namespace kestrune::knowledge {
namespace {

using namespace std::chrono_literals;
using testing::ServiceWorld;
using testing::WorldJob;
using testing::WorldSnapshot;
using testing::WorldSource;
using testing::WorldSpan;

// The JSON test at the end spells this instant out as text, so the two must change together.
const Time kPolicyNow = Time::Date(2026, 4, 1, 9, 0, 0, 0);

// A base with sources enabled, read-only and stopped, an evidence span behind a
// deletion barrier, and the service on a clock the test moves.
class PolicyWorld {
 public:
  // All records go in with one commit before the service is opened. src-a and src-b take
  // WorldSource's default operations, and the covered checks need those to include both "read" and
  // "index".
  PolicyWorld() {
    Snapshot snap = WorldSnapshot("snap-a", "src-a");
    w_.Add("source", WorldSource("src-a"));
    w_.Add("source", WorldSource("src-b"));
    w_.Add("source", WorldSource("src-ro", {"read"}));
    w_.Add("source", WorldSource("src-stopped", {}));
    w_.Add("snapshot", snap);
    w_.Add("evidence_span", WorldSpan("ev-a", snap));
    w_.Add("evidence_span", WorldSpan("ev-blocked", snap));
    // Naming the span in a deletion job is what puts it behind the barrier; ev-a belongs to the
    // same snapshot and is not named.
    w_.Add("deletion_job", WorldJob("deletion-1", {"ev-blocked"}));
    w_.Commit();
    service_ = w_.Open();
    service_->setClock(clock_);
  }
  Service& service() { return *service_; }
  Store& store() { return service_->store(); }
  FakeClock& clock() { return clock_; }
  // Rises by one with each commit, so an unchanged value shows that nothing was stored.
  uint64_t sequence() { return store().Status().sequence; }
  size_t count(std::string_view type) { return store().List(type)->size(); }

  // A refused grant is reported as a test failure and an empty grant returned, so the test runs on
  // instead of stopping here.
  PolicyGrant Grant(GrantRequest request) {
    auto g = GrantPolicy(Context::Background(), *service_, request);
    EXPECT_TRUE(g) << g.error().Text();
    // The next grant then gets another instant, and with it another id. Tests that compare times
    // have to count this millisecond.
    clock_.Advance(1ms);
    return g.value_or(PolicyGrant{});
  }
  // Reads the grant back from the store, so a revocation made by another call shows, which the
  // copy returned by Grant would not reveal.
  PolicyGrant Stored(const std::string& grant_id) {
    PolicyGrant g;
    EXPECT_TRUE(store().Get("policy_grant", grant_id, &g));
    return g;
  }

 private:
  ServiceWorld w_;
  // Declared before service_, so it is destroyed after the service that reads it.
  FakeClock clock_{kPolicyNow};
  std::unique_ptr<Service> service_;
};

// Provider and model are written in other letter case than in PolicySendCheck, so each covered
// case also shows that case does not matter there. Without sources the grant covers any source.
GrantRequest PolicySendGrant(std::vector<std::string> sources = {}) {
  GrantRequest g;
  g.source_ids = std::move(sources);
  g.operations = {"send"};
  g.provider = "OpenAI";
  g.model = "GPT-5";
  g.purpose = "chat";
  return g;
}

PolicyCheckRequest PolicySendCheck(std::vector<std::string> sources = {"src-a"}) {
  PolicyCheckRequest c;
  c.source_ids = std::move(sources);
  c.operation = "send";
  c.provider = "openai";
  c.model = "gpt-5";
  c.purpose = "chat";
  // A full-length hash is needed: the store refuses an allowed send whose hash is one digit short.
  c.manifest_hash = hashBytes("manifest");
  return c;
}

TEST(PolicyGrants, EpochsRiseByOnePerGrantCountingRevokedAndExpiredOnes) {
  PolicyWorld w;
  EXPECT_EQ(nextPolicyEpoch(w.service()), 1u);
  // Three entries become one: the padded id is trimmed, the repeat dropped and the blank left out.
  PolicyGrant first = w.Grant(PolicySendGrant({" src-a ", "src-a", ""}));
  EXPECT_EQ(first.epoch, 1u);
  EXPECT_EQ(first.source_ids, (std::vector<std::string>{"src-a"}));
  EXPECT_EQ(first.granted_by, "user");
  EXPECT_TRUE(first.granted_at.Equal(kPolicyNow));
  EXPECT_TRUE(first.id.starts_with("grant-")) << first.id;

  GrantRequest expiring = PolicySendGrant();
  // Must lie after the present instant, or the store would refuse the grant. Grant then moves the
  // clock by the same millisecond, so the grant has already reached its expiry when it comes back.
  expiring.expires_at = w.clock().Now().Add(1ms);
  PolicyGrant second = w.Grant(expiring);
  EXPECT_EQ(second.epoch, 2u);
  w.clock().Advance(1h);  // the second has expired
  ASSERT_TRUE(RevokePolicy(Context::Background(), w.service(), first.id));
  // One grant is revoked and one expired by now, yet the highest epoch is still 2, so this one
  // gets 3. The revocation rewrote its record, so three records are stored.
  EXPECT_EQ(w.Grant(PolicySendGrant()).epoch, 3u);
  EXPECT_EQ(w.count("policy_grant"), 3u);
}

TEST(PolicyGrants, StoreRulesRefuseTheGrantAndStoreNothing) {
  PolicyWorld w;
  // The world's own commit has already raised the sequence, so it is compared with this value and
  // not with zero.
  const uint64_t before = w.sequence();
  struct Case {
    const char* name;
    std::function<void(GrantRequest&)> change;
    const char* error;
  } cases[] = {
      {"no operations", [](GrantRequest& g) { g.operations.clear(); },
       "policy grant requires operations, grantor, timestamp, and epoch"},
      {"unknown operation",
       [](GrantRequest& g) {
         g.operations = {"send", "delete"};
       },
       "policy grant contains unsupported operation \"delete\""},
      {"expiry in the past", [&](GrantRequest& g) { g.expires_at = w.clock().Now().Add(-1s); },
       "policy grant expires before it was granted"},
  };
  // The cases can share one world because none of them may store anything; the single comparison
  // after the loop covers them all.
  for (const Case& c : cases) {
    GrantRequest g = PolicySendGrant();
    c.change(g);
    auto r = GrantPolicy(Context::Background(), w.service(), g);
    ASSERT_FALSE(r) << c.name;
    // A search within the text, since the store puts its own words in front of the rule's message.
    EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << c.name << ": " << r.error().Text();
  }
  EXPECT_EQ(w.sequence(), before);
}

// Every case starts from a fresh base; setup makes the grants and moves the clock,
// and returns the ids of the grants expected to cover the check (empty: denied).
struct PolicyDecisionCase {
  const char* name;
  std::function<std::vector<PolicyGrant>(PolicyWorld&)> setup;
  PolicyCheckRequest check;
  // Given as the stored text itself and not through the kPolicyReason constants, so a change to
  // the stored bytes fails here.
  const char* reason;
};

TEST(PolicyDecisions, CoverageAndDenialsAsStored) {
  // The grant is captured by value because the setup runs later, in the loop, against that case's
  // own world.
  auto covering = [](GrantRequest g) {
    return [g](PolicyWorld& w) { return std::vector<PolicyGrant>{w.Grant(g)}; };
  };
  // Stores the grant just as covering does but returns no ids, so the case expects a denial
  // although a grant exists.
  auto none = [](GrantRequest g) {
    return [g](PolicyWorld& w) {
      w.Grant(g);
      return std::vector<PolicyGrant>{};
    };
  };
  GrantRequest with_project = PolicySendGrant();
  with_project.project_ids = {"proj-1"};
  GrantRequest other_purpose = PolicySendGrant();
  // Differs from the check only in one capital letter: purpose is compared exactly, unlike
  // provider and model.
  other_purpose.purpose = "Chat";
  PolicyCheckRequest with_proj_check = PolicySendCheck();
  with_proj_check.project_id = "proj-1";
  // Both refusals apply to this check, a stopped source and a blocked span, so the recorded reason
  // shows which is asked first.
  PolicyCheckRequest barrier_check = PolicySendCheck({"src-stopped"});
  barrier_check.evidence_ids = {"ev-blocked"};
  PolicyCheckRequest two_sources = PolicySendCheck({"src-a", "src-b"});

  const PolicyDecisionCase cases[] = {
      {"no grant at all", [](PolicyWorld&) { return std::vector<PolicyGrant>{}; }, PolicySendCheck(),
       "没有匹配的有效授权"},
      {"provider and model in other letter case", covering(PolicySendGrant({"src-a"})), PolicySendCheck(),
       "匹配用户授权"},
      {"purpose in other letter case", none(other_purpose), PolicySendCheck(), "没有匹配的有效授权"},
      {"grant without sources covers any source", covering(PolicySendGrant()), two_sources, "匹配用户授权"},
      {"grant of one source does not cover two", none(PolicySendGrant({"src-a"})), two_sources,
       "没有匹配的有效授权"},
      {"projects do not cover a check without one", none(with_project), PolicySendCheck(),
       "没有匹配的有效授权"},
      {"projects cover their project", covering(with_project), with_proj_check, "匹配用户授权"},
      {"grant without projects covers a project", covering(PolicySendGrant()), with_proj_check,
       "匹配用户授权"},
      {"two covering grants",
       [](PolicyWorld& w) {
         // The braces evaluate left to right, giving the narrower grant epoch 1 and the other 2.
         // The sort is needed because a decision lists grants in id order, which need not be the
         // order they were made in.
         std::vector<PolicyGrant> g{w.Grant(PolicySendGrant({"src-a"})), w.Grant(PolicySendGrant())};
         std::sort(g.begin(), g.end(),
                   [](const PolicyGrant& a, const PolicyGrant& b) { return a.id < b.id; });
         return g;
       },
       PolicySendCheck(), "匹配用户授权"},
      {"expiry at the very instant",
       [](PolicyWorld& w) {
         GrantRequest g = PolicySendGrant();
         g.expires_at = w.clock().Now().Add(1s);
         w.Grant(g);
         // Sets the clock to exactly expires_at: a grant no longer covers at that instant. The
         // next case stops one nanosecond earlier and is still covered.
         w.clock().Set(*g.expires_at);
         return std::vector<PolicyGrant>{};
       },
       PolicySendCheck(), "没有匹配的有效授权"},
      {"expiry just after the instant",
       [](PolicyWorld& w) {
         GrantRequest g = PolicySendGrant();
         g.expires_at = w.clock().Now().Add(1s);
         std::vector<PolicyGrant> out{w.Grant(g)};
         w.clock().Set(g.expires_at->Add(-1ns));
         return out;
       },
       PolicySendCheck(), "匹配用户授权"},
      {"revocation at the very instant",
       [](PolicyWorld& w) {
         // Granted at the start instant, then revoked and judged one millisecond later with no
         // time between the two, so revocation already holds at its own instant.
         PolicyGrant g = w.Grant(PolicySendGrant());
         EXPECT_TRUE(RevokePolicy(Context::Background(), w.service(), g.id));
         return std::vector<PolicyGrant>{};  // the clock stands still: decided at revokedAt
       },
       PolicySendCheck(), "没有匹配的有效授权"},
      {"revoked after a check it covered",
       [](PolicyWorld& w) {
         PolicyGrant g = w.Grant(PolicySendGrant());
         // This check leaves the decoded grant in the service's memo. The final check must still
         // see the revocation, so it fails if the memo went by id without comparing the hash.
         auto covered = EvaluatePolicy(Context::Background(), w.service(), PolicySendCheck());
         EXPECT_TRUE(covered && covered->allowed);
         w.clock().Advance(1ms);
         EXPECT_TRUE(RevokePolicy(Context::Background(), w.service(), g.id));
         // The final check has the same operation and manifest hash as the first, so it needs a
         // later instant to get its own decision id.
         w.clock().Advance(1ms);
         return std::vector<PolicyGrant>{};
       },
       PolicySendCheck(), "没有匹配的有效授权"},
      {"operation not granted", none(PolicySendGrant()),
       [] {
         PolicyCheckRequest c = PolicySendCheck();
         // An operation the store's rules accept but the grant does not list, so the denial is
         // stored; "publish" in the next test is refused outright.
         c.operation = "derive";
         return c;
       }(),
       "没有匹配的有效授权"},
      {"stopped source with a covering grant", none(PolicySendGrant()),
       PolicySendCheck({"src-a", "src-stopped"}), "来源已停止使用或不可读取"},
      {"read-only source", none(PolicySendGrant()), PolicySendCheck({"src-ro"}), "来源已停止使用或不可读取"},
      {"barrier before the stopped source", none(PolicySendGrant()), barrier_check, "对象处于删除屏障中"},
  };
  for (const PolicyDecisionCase& c : cases) {
    SCOPED_TRACE(c.name);
    PolicyWorld w;
    const std::vector<PolicyGrant> expected = c.setup(w);
    // Epochs run 1, 2, 3 without gaps in a fresh base, so the number of grants is also the highest
    // epoch, which a denied decision carries.
    const size_t grants = w.count("policy_grant");
    const uint64_t before = w.sequence();
    auto d = EvaluatePolicy(Context::Background(), w.service(), c.check);
    ASSERT_TRUE(d) << d.error().Text();
    // One commit whatever the outcome: denials are stored too.
    EXPECT_EQ(w.sequence(), before + 1);
    EXPECT_EQ(d->reason, c.reason);
    EXPECT_EQ(d->allowed, !expected.empty());
    std::vector<std::string> ids;
    for (const PolicyGrant& g : expected) ids.push_back(g.id);
    // Compares the order as well as the ids.
    EXPECT_EQ(d->grant_ids, ids);
    // Allowed: the epoch of the last covering grant in id order; denied: the highest.
    const uint64_t want_epoch = expected.empty() ? std::max<uint64_t>(1, grants) : expected.back().epoch;
    EXPECT_EQ(d->epoch, want_epoch);
    EXPECT_TRUE(d->decided_at.Equal(w.clock().Now()));
    PolicyDecision stored;
    ASSERT_TRUE(w.store().Get("policy_decision", d->id, &stored));
    // The returned decision has to equal the one read back, field for field.
    EXPECT_EQ(stored, *d);
    EXPECT_EQ(stored.source_ids, uniqueStrings(c.check.source_ids));
  }
}

TEST(PolicyDecisions, StoreRulesAndMissingObjectsRefuseTheDecision) {
  PolicyWorld w;
  GrantRequest any_model;  // covers a check without provider or model too
  // Leaves provider and model blank so the checks without them are still covered and reach the
  // store's rule for an allowed send. A narrower grant would turn them into stored denials.
  any_model.operations = {"send"};
  w.Grant(any_model);
  struct Case {
    const char* name;
    std::function<void(PolicyCheckRequest&)> change;
    const char* error;
  } cases[] = {
      {"covered send without a manifest hash", [](PolicyCheckRequest& c) { c.manifest_hash.clear(); },
       "allow send decision requires manifest hash, provider, and model"},
      {"covered send with a 63-digit hash", [](PolicyCheckRequest& c) { c.manifest_hash.pop_back(); },
       "allow send decision requires manifest hash, provider, and model"},
      {"covered send without a provider", [](PolicyCheckRequest& c) { c.provider.clear(); },
       "allow send decision requires manifest hash, provider, and model"},
      {"covered send without a model", [](PolicyCheckRequest& c) { c.model = " "; },
       "allow send decision requires manifest hash, provider, and model"},
      {"operation outside the five", [](PolicyCheckRequest& c) { c.operation = "publish"; },
       "policy decision requires operation, reason, epoch, and timestamp"},
      {"missing source",
       [](PolicyCheckRequest& c) {
         c.source_ids = {"src-a", "src-none"};
       },
       "references missing source/src-none"},
      {"missing evidence", [](PolicyCheckRequest& c) { c.evidence_ids = {"ev-none"}; },
       "references missing evidence_span/ev-none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PolicyCheckRequest check = PolicySendCheck();
    c.change(check);
    const uint64_t before = w.sequence();
    auto d = EvaluatePolicy(Context::Background(), w.service(), check);
    ASSERT_FALSE(d);
    EXPECT_NE(d.error().Text().find(c.error), std::string::npos) << d.error().Text();
    EXPECT_EQ(w.sequence(), before);
    w.clock().Advance(1ms);
  }
  // The missing source names the decision it would have stored.
  PolicyCheckRequest missing = PolicySendCheck({"src-none"});
  // The unreadable source first makes this a denial; the store then refuses to keep it because of
  // the missing reference, so denials too can only name objects that exist.
  auto d = EvaluatePolicy(Context::Background(), w.service(), missing);
  ASSERT_FALSE(d);
  // The clock has not moved since the call, so the same three parts give the id that the refused
  // decision had.
  const std::string id =
      stableID("decision", {"send", missing.manifest_hash, std::to_string(w.clock().Now().UnixNano())});
  EXPECT_EQ(d.error().Text(), "knowledge commit violates invariant: policy_decision/" + id +
                                  " references missing source/src-none");
  EXPECT_EQ(w.count("policy_decision"), 0u);

  // The same send without any covering grant is stored as a denial.
  PolicyWorld bare;
  // The rule about hash, provider and model binds allowed sends only; with no grant the check is
  // denied and stored without a hash.
  PolicyCheckRequest no_hash = PolicySendCheck();
  no_hash.manifest_hash.clear();
  auto denied = EvaluatePolicy(Context::Background(), bare.service(), no_hash);
  ASSERT_TRUE(denied) << denied.error().Text();
  EXPECT_FALSE(denied->allowed);
  // With no grants the highest epoch is 0, and the decision records 1 in its place.
  EXPECT_EQ(denied->epoch, 1u);
  EXPECT_EQ(bare.count("policy_decision"), 1u);
}

TEST(PolicySources, StoppingRevokesTheGrantsThatNameItAndEnablingRestoresNone) {
  PolicyWorld w;
  PolicyGrant named = w.Grant(PolicySendGrant({"src-b", "src-a"}));
  // The two grants that must survive: this one names another source, the next names none and so
  // covers any.
  PolicyGrant other = w.Grant(PolicySendGrant({"src-b"}));
  PolicyGrant any = w.Grant(PolicySendGrant());
  PolicyGrant spaced = w.Grant(PolicySendGrant({" src-a"}));  // kept trimmed: names src-a
  Source before;
  ASSERT_TRUE(w.store().Get("source", "src-a", &before));
  // Switched on first, so that stopping has something to clear and the check below means
  // something.
  before.continuous_sync = true;
  ASSERT_TRUE(w.store().Save(Context::Background(), "", "sync on", "source", before.id, before));

  const uint64_t seq = w.sequence();
  // The padded id is trimmed here, whereas RevokePolicy takes its id as given.
  auto stopped = SetSourceAuthorization(Context::Background(), w.service(), " src-a ", false);
  ASSERT_TRUE(stopped) << stopped.error().Text();
  EXPECT_EQ(w.sequence(), seq + 1);  // one commit
  EXPECT_TRUE(stopped->authorized_ops.empty());
  EXPECT_FALSE(stopped->continuous_sync);
  EXPECT_TRUE(stopped->updated_at.Equal(w.clock().Now()));
  Source stored;
  ASSERT_TRUE(w.store().Get("source", "src-a", &stored));
  EXPECT_EQ(stored, *stopped);
  ASSERT_TRUE(w.Stored(named.id).revoked_at);
  // The revocation carries the source's new updated_at, since both come from one reading of the
  // clock.
  EXPECT_TRUE(w.Stored(named.id).revoked_at->Equal(stopped->updated_at));
  EXPECT_TRUE(w.Stored(spaced.id).revoked_at);
  EXPECT_FALSE(w.Stored(other.id).revoked_at);
  EXPECT_FALSE(w.Stored(any.id).revoked_at);

  w.clock().Advance(1s);
  auto enabled = SetSourceAuthorization(Context::Background(), w.service(), "src-a", true);
  ASSERT_TRUE(enabled) << enabled.error().Text();
  EXPECT_EQ(enabled->authorized_ops, (std::vector<std::string>{"read", "index"}));
  // Enabling gives back the two operations but not the sync that stopping cleared.
  EXPECT_FALSE(enabled->continuous_sync);
  EXPECT_TRUE(w.Stored(named.id).revoked_at);
  EXPECT_EQ(w.Stored(named.id).epoch, named.epoch);  // revocation makes no new epoch

  // The failed read comes back as it is, so the caller can still recognise it as not found.
  auto missing = SetSourceAuthorization(Context::Background(), w.service(), "src-none", true);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotFound(missing.error())) << missing.error().Text();
}

TEST(PolicyGrants, RevokingTwiceReturnsTheGrantAndCommitsOnce) {
  PolicyWorld w;
  PolicyGrant g = w.Grant(PolicySendGrant());
  auto first = RevokePolicy(Context::Background(), w.service(), g.id);
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(first->revoked_at);
  EXPECT_TRUE(first->revoked_at->Equal(w.clock().Now()));
  const uint64_t seq = w.sequence();
  // A second revocation would carry a time one hour later, so the equality below shows that the
  // first one was kept.
  w.clock().Advance(1h);
  auto again = RevokePolicy(Context::Background(), w.service(), g.id);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(w.sequence(), seq);

  // The second id is a real one with a space in front: it is not trimmed and so is not found.
  for (const std::string& bad : {std::string("grant-none"), " " + g.id}) {
    auto r = RevokePolicy(Context::Background(), w.service(), bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(isNotFound(r.error())) << r.error().Text();
  }
}

TEST(PolicyLock, AnOperationUnderTheLockOnTheSameThreadIsRefusedAtOnce) {
  PolicyWorld w;
  PolicyGrant g = w.Grant(PolicySendGrant());
  // Held to the end of the test. The calls below come from the same thread and must return an
  // error instead of waiting for a lock that this thread would never release.
  auto held = w.service().lockOperation();
  ASSERT_TRUE(held);
  auto r = RevokePolicy(Context::Background(), w.service(), g.id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "knowledge service lock is already held by this thread");
  auto s = SetSourceAuthorization(Context::Background(), w.service(), "src-a", false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "knowledge service lock is already held by this thread");
}

TEST(PolicyRecords, RequestsReadAndWriteTheirJSONKeys) {
  GrantRequest g = PolicySendGrant({"src-a"});
  g.expires_at = kPolicyNow;
  // The keys come in the order of the field table, and the empty projectIds is left out.
  EXPECT_EQ(
      MustMarshal(Json(g)),
      R"({"sourceIds":["src-a"],"operations":["send"],"provider":"OpenAI","model":"GPT-5","purpose":"chat",)"
      R"("expiresAt":"2026-04-01T09:00:00Z"})");
  GrantRequest back;
  // FromJson returns an Error, so false means it succeeded. The round trip is then compared as
  // text.
  ASSERT_FALSE(FromJson(Json(g), &back));
  EXPECT_EQ(MustMarshal(Json(back)), MustMarshal(Json(g)));
  PolicyCheckRequest c;
  c.operation = "read";
  c.project_id = "p";
  EXPECT_EQ(MustMarshal(Json(c)), R"({"projectId":"p","operation":"read"})");
  EXPECT_EQ(MustMarshal(Json(PolicyCheckRequest())), R"({"operation":""})");  // the one key always written
}

}  // namespace
}  // namespace kestrune::knowledge
