/*
 * Runs claim conflict detection against a small store and checks the reasons, scope keys, ids and
 * order of what comes back, along with the marks left on the claims. Test claims start out alike
 * and differ in the few fields a case is about; the stored ones are committed first, then the
 * service is opened and the fresh ones go to the detector. Detection marks fresh claims in place,
 * so the tests hand it a local vector and inspect that afterwards. The scope, validity and key
 * helpers are called directly, without a store.
 */
#include "knowledge/capture/claim_conflicts.h"

#include <gtest/gtest.h>

#include "knowledge/ids.h"
#include "knowledge/service_test_world.h"
#include "i18n/testing.h"

namespace kestrune::knowledge::capture {
namespace {

// These cases read the texts the library makes as a Simplified Chinese interface shows them.
const ::testing::Environment* const kChineseTextsClaimConflicts =
    ::testing::AddGlobalTestEnvironment(new i18n::testing::ChineseInterface);

using knowledge::testing::ServiceWorld;
using knowledge::testing::WorldTime;

// Compared letter for letter with ClaimConflict::reason, which works because the test environment
// above selects the Chinese texts. The first is expected when both claims sit on one page, the
// second when the same statement comes from different pages, the third when only a high-impact
// kind links them.
constexpr const char* kReasonSamePage = "同一来源的新版本改变了既有事实，需由用户确认替代关系";
constexpr const char* kReasonSameStatement = "同一主题与陈述类型在重叠范围内出现不同值";
constexpr const char* kReasonKey = "同一项目的关键日期、数值或版本出现不一致";

// A store holding two pages, each with one source, snapshot and evidence span, so
// that claims of either page can be committed.
void AddConflictPages(ServiceWorld& world) {
  // The ids are derived from n so that the records point at each other: for "2" these are
  // source-2, snapshot-2, evidence-2 and wiki-2, whose current revision is revision-12. C() relies
  // on the page and evidence names.
  for (const std::string n : {"1", "2"}) {
    world.Add("source", knowledge::testing::WorldSource("source-" + n));
    const Snapshot snap = knowledge::testing::WorldSnapshot("snapshot-" + n, "source-" + n);
    world.Add("snapshot", snap);
    world.Add("evidence_span", knowledge::testing::WorldSpan("evidence-" + n, snap));
    WikiPage page = knowledge::testing::ValidWikiPage("wiki-" + n);
    page.current_revision_id = "revision-1" + n;
    world.Add("wiki_page", page);
    world.Add("wiki_revision", knowledge::testing::ValidWikiRevision("revision-1" + n, "wiki-" + n));
  }
}

// Builds a claim with no qualifiers, speaker roles or validity bounds and a fixed predicate, so
// two results conflict through subject, value, projects or page alone unless a case adds more. The
// conflict state starts as "clear", which lets a test tell a mark set by detection from one that
// was there before.
Claim C(const std::string& id, std::string subject, std::string value, std::vector<std::string> projects = {},
        std::string page = "wiki-1") {
  // page is passed on without a move because the choice of evidence below still reads it.
  Claim c = knowledge::testing::ValidClaim(id, page);
  c.subject = std::move(subject);
  c.predicate = "status";
  c.value = std::move(value);
  c.qualifiers.clear();
  c.project_ids = std::move(projects);
  // The evidence follows the page, since AddConflictPages stores one span for each of the two
  // pages.
  c.evidence_ids = {page == "wiki-1" ? "evidence-1" : "evidence-2"};
  c.speaker_roles.clear();
  c.conflict_state = "clear";
  c.valid_from.reset();
  c.valid_to.reset();
  return c;
}

// Takes the claim by value and returns the changed copy, so a case can alter one field inside the
// table's initialiser.
Claim With(Claim c, const std::function<void(Claim&)>& change) {
  change(c);
  return c;
}

// scope_key holds the joined project ids, followed by ":" and the kind when a high-impact kind
// made the match. Two claims without projects that share a deadline therefore give ":deadline",
// while a plain statement match between them gives an empty key.
struct WantConflict {
  std::string reason;
  std::string scope_key;
};

// The table fills these members by position, so a new member or another order has to be carried
// through each case. want follows the order in which conflicts are found.
struct ConflictCase {
  const char* name;
  std::vector<Claim> stored;
  std::vector<Claim> fresh;
  std::vector<WantConflict> want;
  std::vector<std::string> upserts;    // stored claims marked, in id order
  std::vector<std::string> suspected;  // new claims left "suspected"
};

// Pages and evidence go in before the claims that refer to them, and claims before the conflicts
// that name them. The commit comes before Open, so the service starts with all these records
// present.
std::unique_ptr<Service> ConflictWorld(ServiceWorld& world, const std::vector<Claim>& stored,
                                       const std::vector<ClaimConflict>& conflicts = {}) {
  AddConflictPages(world);
  for (const Claim& c : stored) world.Add("claim", c);
  for (const ClaimConflict& c : conflicts) world.Add("claim_conflict", c);
  world.Commit();
  return world.Open();
}

TEST(ClaimConflicts, AgainstStoredClaims) {
  // One value used as the end of one claim and the start of the other, which makes the two periods
  // touch at exactly one point.
  const Time day = WorldTime(10);
  const std::vector<ConflictCase> cases = {
      {"equal normalised values never conflict",
       {C("claim-a", "Launch deadline", "  Friday ")},
       {C("claim-n", "Other deadline", "friday")},
       {},
       {},
       {}},
      {"same statement, no scope on either",
       {C("claim-a", "Plan", "on track")},
       {C("claim-n", "plan", "late")},
       {{kReasonSamePage, ""}},
       {"claim-a"},
       {"claim-n"}},
      {"same statement on another page",
       {C("claim-a", "Plan", "on track", {}, "wiki-2")},
       {C("claim-n", "Plan", "late")},
       {{kReasonSameStatement, ""}},
       {"claim-a"},
       {"claim-n"}},
      {"empty project scope against a non-empty one",
       {C("claim-a", "Plan", "on track")},
       {C("claim-n", "Plan", "late", {"p1"})},
       {},
       {},
       {}},
      {"shared project, scope key of both lists",
       {C("claim-a", "Plan", "on track", {"p1", "p2"})},
       {C("claim-n", "Plan", "late", {"p3", "p1"})},
       {{kReasonSamePage, "p1:p2:p3"}},
       {"claim-a"},
       {"claim-n"}},
      {"disjoint projects",
       {C("claim-a", "Plan", "on track", {"p1"})},
       {C("claim-n", "Plan", "late", {"p2"})},
       {},
       {},
       {}},
      {"qualifiers differing in case and spacing overlap",
       {With(C("claim-a", "Plan", "on track"),
             [](Claim& c) {
               // Differs from the fresh claim's "core team" in capitals, a leading space and a
               // doubled inner space, none of which may count as another value.
               c.qualifiers = {{"team", " Core  Team"}};
             })},
       {With(C("claim-n", "Plan", "late"),
             [](Claim& c) {
               // The extra key "x" exists on this claim alone. A qualifier that is not shared does
               // not separate two scopes, so the pair still conflicts.
               c.qualifiers = {{"team", "core team"}, {"x", "y"}};
             })},
       {{kReasonSamePage, ""}},
       {"claim-a"},
       {"claim-n"}},
      {"different qualifier values",
       {With(C("claim-a", "Plan", "on track"),
             [](Claim& c) {
               // Page, subject and predicate agree with the fresh claim, so the differing "team"
               // value is the one thing that keeps the two apart.
               c.qualifiers = {{"team", "core"}};
             })},
       {With(C("claim-n", "Plan", "late"),
             [](Claim& c) {
               c.qualifiers = {{"team", "web"}};
             })},
       {},
       {},
       {}},
      {"validity touching on one day",
       {With(C("claim-a", "Plan", "on track"), [&](Claim& c) { c.valid_to = day; })},
       {With(C("claim-n", "Plan", "late"), [&](Claim& c) { c.valid_from = day; })},
       {{kReasonSamePage, ""}},
       {"claim-a"},
       {"claim-n"}},
      {"valid until the day before",
       {With(C("claim-a", "Plan", "on track"), [&](Claim& c) { c.valid_to = WorldTime(9); })},
       {With(C("claim-n", "Plan", "late"), [&](Claim& c) { c.valid_from = day; })},
       {},
       {},
       {}},
      {"two subjects holding deadline",
       {C("claim-a", "Alpha", "deadline is Monday")},
       {C("claim-n", "Beta", "the deadline moved")},
       {{kReasonKey, ":deadline"}},
       {"claim-a"},
       {"claim-n"}},
      {"deadline wins over date",
       {C("claim-a", "Alpha", "launch date 2026-04")},
       {C("claim-n", "Beta", "deadline date unknown")},
       {{kReasonKey, ":deadline"}},
       {"claim-a"},
       {"claim-n"}},
      {"only a date shared",
       {C("claim-a", "Alpha", "ships 2026-04")},
       {C("claim-n", "Beta", "时间 unknown", {})},
       {{kReasonKey, ":date"}},
       {"claim-a"},
       {"claim-n"}},
      {"different subjects without a key",
       {C("claim-a", "Alpha", "green")},
       {C("claim-n", "Beta", "red")},
       {},
       {},
       {}},
      {"archived and superseded stored claims",
       {With(C("claim-a", "Plan", "on track"), [](Claim& c) { c.lifecycle_state = "archived"; }),
        With(C("claim-b", "Plan", "slipping"),
             [](Claim& c) {
               // The lifecycle state stays as in the cases that do conflict, so this claim has to
               // be left out on its validity state, while claim-a is left out on its lifecycle
               // state.
               c.validity_state = "superseded";
               c.superseded_by = "claim-a";
             })},
       {C("claim-n", "Plan", "late")},
       {},
       {},
       {}},
      {"one stored claim against two new ones",
       {C("claim-a", "Plan", "on track")},
       {C("claim-n1", "Plan", "late"), C("claim-n2", "Plan", "cancelled")},
       {{kReasonSamePage, ""}, {kReasonSamePage, ""}},
       {"claim-a"},
       {"claim-n1", "claim-n2"}},
      {"stored claims already in conflict",
       {With(C("claim-a", "Plan", "on track"), [](Claim& c) { c.conflict_state = "suspected"; }),
        With(C("claim-b", "Plan", "slipping"), [](Claim& c) { c.conflict_state = "confirmed_conflict"; })},
       {C("claim-n", "Plan", "late")},
       {{kReasonSamePage, ""}, {kReasonSamePage, ""}},
       {},
       {"claim-n"}},
      {"a claim is not compared with itself",
       {C("claim-n", "Plan", "on track")},
       {C("claim-n", "Plan", "late")},
       {},
       {},
       {}},
  };
  const Time now = WorldTime(20);
  for (const ConflictCase& c : cases) {
    ServiceWorld world;
    auto service = ConflictWorld(world, c.stored);
    ASSERT_NE(service, nullptr) << c.name;
    // The table is const and detection writes conflict_state into the claims it receives, so it
    // gets a copy.
    std::vector<Claim> fresh = c.fresh;
    auto got = detectClaimConflicts(*service, fresh, now);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->count, static_cast<int64_t>(c.want.size())) << c.name;
    ASSERT_EQ(got->conflicts.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < c.want.size(); ++i) {
      const ClaimConflict& conflict = got->conflicts[i];
      EXPECT_EQ(conflict.reason, c.want[i].reason) << c.name;
      EXPECT_EQ(conflict.scope_key, c.want[i].scope_key) << c.name;
      EXPECT_EQ(conflict.state, "suspected") << c.name;
      // claim_ids is optional; this stops the test before the dereference below.
      ASSERT_TRUE(conflict.claim_ids.has_value());
      std::vector<std::string> ids = *conflict.claim_ids;
      EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end())) << c.name;
      // The id is rebuilt from the sorted pair joined by a colon, as in "claim-a:claim-n". Sorting
      // makes it the same whichever of the two claims was the new one.
      EXPECT_EQ(conflict.id, stableID("claim-conflict", {ids[0] + ":" + ids[1]})) << c.name;
      EXPECT_TRUE(conflict.created_at.Equal(now)) << c.name;
    }
    // Collected in the order returned and compared as a list, so a stored claim marked twice fails
    // as well. In the case with two new claims, claim-a meets both but may appear once.
    std::vector<std::string> upserted;
    for (const Mutation& m : got->updates) {
      upserted.push_back(m.id);
      Claim marked;
      ASSERT_TRUE(DecodePayload(m.value, &marked).ok());
      EXPECT_EQ(marked.conflict_state, "suspected") << c.name;
      EXPECT_TRUE(marked.updated_at.Equal(now)) << c.name;
    }
    EXPECT_EQ(upserted, c.upserts) << c.name;
    // The marks are read from the vector passed in, since detection reports new claims through it
    // and not through updates.
    std::vector<std::string> suspected;
    for (const Claim& f : fresh) {
      if (f.conflict_state == "suspected") suspected.push_back(f.id);
    }
    EXPECT_EQ(suspected, c.suspected) << c.name;
  }
}

TEST(ClaimConflicts, StoredConflictOfThePairIsKept) {
  const Claim stored = C("claim-a", "Plan", "on track");
  const Claim fresh = C("claim-n", "Plan", "late");
  // Spelled out by hand in sorted order; it has to equal the id detection derives, or the stored
  // conflict would not be found.
  const std::string pair_id = stableID("claim-conflict", {"claim-a:claim-n"});
  // The same pair is run with both states because they ask for opposite results: a resolved
  // conflict raises nothing, a suspected one is returned again.
  for (const std::string state : {"resolved", "suspected"}) {
    ServiceWorld world;
    ClaimConflict known = knowledge::testing::ValidClaimConflict(pair_id);
    known.claim_ids = std::vector<std::string>{"claim-a", "claim-n"};
    known.evidence_ids = std::vector<std::string>{"evidence-1"};
    known.state = state;
    if (state == "resolved") {
      known.resolution = "keep both";
      known.resolved_at = WorldTime(5);
    }
    known.created_at = WorldTime(3);
    known.updated_at = WorldTime(6);
    // The pair's claims must both be stored for the conflict to be.
    Claim other = fresh;
    // The stored copy shares its id with the fresh claim and is archived, so it adds no pair of
    // its own and claim-a remains the one claim to meet.
    other.lifecycle_state = "archived";
    auto service = ConflictWorld(world, {stored, other}, {known});
    ASSERT_NE(service, nullptr);
    auto stored_conflict = service->store().Get("claim_conflict", pair_id);
    ASSERT_TRUE(stored_conflict.has_value()) << stored_conflict.error().Text();
    // Kept before detection runs, so the later comparison covers the whole payload and would catch
    // a refreshed timestamp or reason.
    const std::string stored_bytes = stored_conflict->value;

    std::vector<Claim> batch{fresh};
    auto got = detectClaimConflicts(*service, batch, WorldTime(20));
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    if (state == "resolved") {
      EXPECT_EQ(got->count, 0);
      EXPECT_TRUE(got->conflicts.empty());
      EXPECT_TRUE(got->updates.empty());
      // A resolved pair must leave the new claim unmarked too, or it would look disputed with no
      // conflict to resolve.
      EXPECT_EQ(batch[0].conflict_state, "clear");
    } else {
      EXPECT_EQ(got->count, 1);
      ASSERT_EQ(got->conflicts.size(), 1u);
      EXPECT_EQ(*EncodePayload(got->conflicts[0]), stored_bytes) << "returned as stored";
      EXPECT_TRUE(got->conflicts[0].created_at.Equal(WorldTime(3)));
      EXPECT_EQ(batch[0].conflict_state, "suspected");
    }
  }
}

TEST(ClaimConflicts, WithinOneBatch) {
  ServiceWorld world;
  auto service = ConflictWorld(world, {C("claim-a", "Plan", "on track")});
  // Two entries share the id claim-n1 on purpose. They hold different values yet do not meet each
  // other, because a claim is not compared with its own id.
  std::vector<Claim> batch{C("claim-n1", "Plan", "late"), C("claim-n1", "Plan", "later"),
                           C("claim-n2", "Plan", "cancelled", {}, "wiki-2"),
                           C("claim-n3", "Budget", "price 30%")};
  // The other claims have no project, and an empty project list does not overlap a non-empty one,
  // so claim-n3 should meet nothing.
  batch[3].project_ids = {"p"};
  auto got = detectAIChangeSetClaimConflicts(*service, batch, WorldTime(20));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  std::vector<std::string> reasons;
  for (const ClaimConflict& c : got->conflicts) reasons.push_back(c.reason);
  const std::vector<std::string> want = {
      kReasonSamePage,
      kReasonSamePage,
      kReasonSameStatement,                                      // against the stored claim
      "同一批整理中，同一主题与陈述类型在重叠范围内出现不同值",  // n1 with n2
      "同一批整理中，同一主题与陈述类型在重叠范围内出现不同值",  // second n1 with n2
  };
  EXPECT_EQ(reasons, want);
  // Three entries against claim-a plus two n1 entries against claim-n2 make five; pairs within the
  // batch come after those with the store.
  EXPECT_EQ(got->count, 5);
  // claim-a takes part in three of the pairs but is written back once.
  EXPECT_EQ(got->updates.size(), 1u);
  EXPECT_EQ(batch[3].conflict_state, "clear");
}

// A claim can meet stored claims by its statement and by each high-impact kind at
// once; whichever way they match, the pairs come in list order, each once.
TEST(ClaimConflicts, PairsComeInListOrderWhicheverWayTheyMatch) {
  ServiceWorld world;
  // Each stored claim is reached in its own way: claim-a by the deadline kind, claim-b by its
  // statement, claim-c by an amount. claim-d speaks of a version, which the new claim does not, so
  // it stays out.
  auto service = ConflictWorld(world, {C("claim-a", "Launch date", "2026-05-01"), C("claim-b", "Plan", "on track"),
                                       C("claim-c", "Budget", "price 10%"), C("claim-d", "Release", "v2")});
  // The ids in a conflict are sorted, so the new claim can stand in either place and the partner
  // has to be picked by comparison.
  auto other = [](const ClaimConflict& c, std::string_view self) {
    const std::vector<std::string>& ids = *c.claim_ids;
    return ids[0] == self ? ids[1] : ids[0];
  };
  // A deadline, a date and an amount, on the statement of claim-b.
  std::vector<Claim> fresh{C("claim-n", "Plan", "due date 2026-06-01 at price 20%")};
  auto got = detectClaimConflicts(*service, fresh, WorldTime(20));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  std::vector<std::string> met;
  for (const ClaimConflict& c : got->conflicts) met.push_back(other(c, "claim-n"));
  EXPECT_EQ(met, (std::vector<std::string>{"claim-a", "claim-b", "claim-c"}));
  EXPECT_EQ(got->count, 3);
  // "Launch date" and "due date" also match the date kind, but deadline is tried first and names
  // the key.
  EXPECT_EQ(got->conflicts[0].scope_key, ":deadline");

  // Within a batch: the first claim meets the third by its statement and the second
  // by a date.
  std::vector<Claim> batch{C("claim-x", "Plan", "due 2026-01-01"), C("claim-y", "Other", "2026-02-02"),
                           C("claim-z", "Plan", "late")};
  // A project on one side only rules out overlap, so the pairs below come from the batch itself.
  for (Claim& c : batch) c.project_ids = {"p-batch"};  // apart from the stored claims
  auto within = detectAIChangeSetClaimConflicts(*service, batch, WorldTime(20));
  ASSERT_TRUE(within.has_value()) << within.error().Text();
  std::vector<std::string> pairs;
  for (const ClaimConflict& c : within->conflicts) pairs.push_back((*c.claim_ids)[0] + "+" + (*c.claim_ids)[1]);
  // claim-y and claim-z share neither a statement nor a high-impact kind, so x+y and x+z are all
  // there is. x+y stands first because claim-y comes earlier in the list, though the statement
  // match is with claim-z.
  EXPECT_EQ(pairs, (std::vector<std::string>{"claim-x+claim-y", "claim-x+claim-z"}));
}

TEST(ClaimConflicts, ScopeValidityAndKeyHelpers) {
  Claim a = C("a", "x", "v1"), b = C("b", "x", "v2");
  EXPECT_TRUE(claimScopesOverlap(a, b));
  // One empty and one non-empty project list do not overlap, which is tested here apart from any
  // store.
  b.project_ids = {"p"};
  EXPECT_FALSE(claimScopesOverlap(a, b));
  a.valid_from = WorldTime(10);
  b.valid_to = WorldTime(10);
  EXPECT_TRUE(claimValidityOverlaps(a, b));
  // One day earlier leaves a gap before the other claim starts at WorldTime(10), so the periods no
  // longer meet.
  b.valid_to = WorldTime(9);
  EXPECT_FALSE(claimValidityOverlaps(a, b));
  EXPECT_EQ(sharedHighImpactConflictKey(C("a", "版本", "v2.1"), C("b", "release", "next")), "version");
  EXPECT_EQ(sharedHighImpactConflictKey(C("a", "cost", "12.5%"), C("b", "预算", "x")), "value");
  // The first text names a deadline even in capitals, but the second matches no kind. Both must
  // match for a key.
  EXPECT_EQ(sharedHighImpactConflictKey(C("a", "DEADLINE", "x"), C("b", "y", "z")), "");
}

}  // namespace
}  // namespace kestrune::knowledge::capture
