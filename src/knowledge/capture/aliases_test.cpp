// Alias rules over a real store: the term list, one rule per canonical term, the
// conflict check with its message, inactive rules, the merge over the built-in
// groups, the operation ids of repeated saves, a clock set back, a damaged rule.
#include "knowledge/capture/aliases.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "base/format.h"
#include "base/json.h"
#include "knowledge/capture/capture_test_world.h"
#include "knowledge/ids.h"
#include "knowledge/validation_fixtures.h"

namespace kestrune::knowledge::capture {
namespace {

using testing::CaptureWorld;

// Each test gets its own fixture, so the store starts empty at sequence 0 and the commit counts
// below are exact numbers. Every save reads its time from the fixture's clock, which moves only
// when a test moves it.
class AliasRules : public ::testing::Test {
 protected:
  // Returns the outcome untouched and leaves the clock alone, for tests that expect a refusal.
  // With an empty id the rule's id is derived from its canonical term; a given id lets two rules
  // exist whose terms would otherwise share one.
  Result<AliasRule> Save(std::string canonical, std::vector<std::string> aliases, bool active = true,
                         std::string id = "") {
    AliasRuleRequest request{.id = std::move(id),
                             .canonical = std::move(canonical),
                             .aliases = std::move(aliases),
                             .active = active};
    return SaveAliasRule(world.service(), Context::Background(), request, clock);
  }
  // The clock moves one second after the save, so the rule carries the time from before the step
  // and the next save gets a later one. A failure is recorded without ending the test, and the
  // caller then receives an empty rule.
  AliasRule MustSave(std::string canonical, std::vector<std::string> aliases, bool active = true,
                     std::string id = "") {
    auto saved = Save(std::move(canonical), std::move(aliases), active, std::move(id));
    EXPECT_TRUE(saved.has_value()) << saved.error().Text();
    clock.Advance(std::chrono::seconds(1));
    return saved ? *saved : AliasRule{};
  }
  // The sequence rises by one with each commit, so comparing it before and after a call shows
  // whether anything was written.
  uint64_t Sequence() { return world.store().Status().sequence; }

  CaptureWorld world;
  FakeClock clock;
};

// Aliases are counted after trimming, without blanks and without the canonical term. In the first
// case the repeat of the term and the two spaces both drop out, which leaves none. The third case
// has two good aliases but a canonical term that trims to nothing.
TEST_F(AliasRules, RefusesWithoutADistinctAlias) {
  const struct {
    std::string canonical;
    std::vector<std::string> aliases;
  } cases[] = {
      {"机器学习", {"机器学习", "  "}},
      {" 机器学习 ", {"\t机器学习\n"}},
      {"  ", {"deploy", "ship"}},
      {"deploy", {}},
  };
  for (const auto& c : cases) {
    auto saved = Save(c.canonical, c.aliases);
    // Stops here on a save that went through, since the next check reads the error.
    ASSERT_FALSE(saved.has_value()) << c.canonical;
    EXPECT_EQ(saved.error().Text(), "alias rule requires a canonical term and at least one distinct alias");
  }
  EXPECT_EQ(Sequence(), 0u) << "nothing is written";
}

TEST_F(AliasRules, SavesTheTermListAndOneOperation) {
  // Must be read before the save, because MustSave moves the clock on afterwards.
  const Time at = clock.Now();
  // Trace of the list: "deploy" stays, " DEPLOY " trims to "DEPLOY" and stays, the empty text and
  // the second "deploy" go, "ship it" stays, and the trimmed "Deploy" is appended, which makes
  // four entries.
  AliasRule rule = MustSave(" Deploy ", {"deploy", " DEPLOY ", "", "deploy", "ship it"});
  EXPECT_EQ(rule.id, aliasRuleID("Deploy"));
  EXPECT_TRUE(rule.id.starts_with("alias-") && rule.id.size() == 6 + 32) << rule.id;
  EXPECT_EQ(rule.canonical, "Deploy");
  // Exact repeats go, case variants stay, and the canonical term ends the list.
  EXPECT_EQ(rule.aliases, (std::vector<std::string>{"deploy", "DEPLOY", "ship it", "Deploy"}));
  EXPECT_TRUE(rule.active);
  EXPECT_EQ(rule.created_by, "user");
  EXPECT_EQ(rule.created_at, at);
  EXPECT_EQ(rule.updated_at, at);
  // The rule handed back must equal the one read from the store in every field, so callers can use
  // it without reading again.
  EXPECT_EQ(world.Get<AliasRule>("alias_rule", rule.id), rule);

  const detail::commitManifest m = world.LastManifest();
  // The operation id is built from the rule id and the save time in nanoseconds, so either one
  // changing gives another operation.
  EXPECT_EQ(m.operation_id, stableID("op", {"save-alias", rule.id, FormatRFC3339Nano(at)}));
  EXPECT_EQ(m.reason, kAliasRuleReason);
  ASSERT_EQ(m.mutations.size(), 1u);
  EXPECT_EQ(m.mutations[0].type, "alias_rule");

  // Named among the aliases, the canonical term keeps its place.
  AliasRule named = MustSave("发布", {"发布", "release"});
  EXPECT_EQ(named.aliases, (std::vector<std::string>{"发布", "release"}));
}

TEST_F(AliasRules, OtherSpacingAndCaseLandOnOneRule) {
  const Time first = clock.Now();
  // Case, outer blanks and runs of inner blanks do not count in the id: both spellings come down
  // to the same term, so the second save finds the first rule.
  AliasRule a = MustSave("  Machine   LEARNING ", {"ML"});
  const Time second = clock.Now();
  AliasRule b = MustSave("machine learning", {"ml"});
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(b.created_at, first) << "the creation time stays";
  EXPECT_EQ(b.updated_at, second) << "the update time moves";
  auto rules = ListAliasRules(world.service());
  ASSERT_TRUE(rules.has_value()) << rules.error().Text();
  ASSERT_EQ(rules->size(), 1u);
  EXPECT_EQ((*rules)[0], b);
  // One rule is listed, yet both saves were commits.
  EXPECT_EQ(Sequence(), 2u);
}

// Terms are compared without regard to case or outer blanks, while the message quotes the trimmed
// alias as it was typed and the owner's canonical term. The refused cases leave the store
// unchanged, so the two saving cases at the end still start from the three rules set up first.
TEST_F(AliasRules, ATermGovernedByAnotherRuleIsRefused) {
  MustSave("部署", {"deploy"});
  // The alias holds a real tab and the canonical term a quote and a backslash, so the message
  // checked below shows how each is escaped.
  MustSave(R"(a"b\c)", {"tab\there"});
  MustSave("Ship", {"boat"});
  const uint64_t before = Sequence();
  const struct {
    std::string name;
    std::string canonical;
    std::vector<std::string> aliases;
    bool active;
    std::string message;  // empty: saved
    // Needed by the "SHIP" case: a derived id would ignore case and land on the existing "Ship"
    // rule, so only a given id makes it a second rule with the same term.
    std::string id = "";
  } cases[] = {
      {"the other rule's canonical term",
       "发布",
       {"上线", "部署"},
       true,
       R"(alias "部署" is already governed by "部署"; resolve the conflict before reassigning it)"},
      {"other case and blanks",
       "发布",
       {" DEPLOY "},
       true,
       R"(alias "DEPLOY" is already governed by "部署"; resolve the conflict before reassigning it)"},
      {"quoted with escapes",
       "其他",
       {"TAB\there"},
       true,
       R"(alias "TAB\there" is already governed by "a\"b\\c"; resolve the conflict before reassigning it)"},
      {"an inactive new rule is checked too",
       "发布",
       {"deploy"},
       false,
       R"(alias "deploy" is already governed by "部署"; resolve the conflict before reassigning it)"},
      {"the canonical term itself",
       "deploy",
       {"发布"},
       true,
       R"(alias "deploy" is already governed by "部署"; resolve the conflict before reassigning it)"},
      {"the same canonical term apart from case may share", "SHIP", {"boat"}, true, "", "alias-ship-upper"},
      {"the rule itself is replaced", "部署", {"deploy", "rollout"}, true, ""},
  };
  // Counts the cases without a message. Two of them save, so the sequence must end at before + 2.
  uint64_t saved = 0;
  for (const auto& c : cases) {
    auto got = Save(c.canonical, c.aliases, c.active, c.id);
    clock.Advance(std::chrono::seconds(1));
    if (c.message.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
      ++saved;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Text(), c.message) << c.name;
    }
  }
  EXPECT_EQ(Sequence(), before + saved) << "a refused save writes nothing";
}

// An inactive rule holds no claim on its aliases and adds no group, but it is checked like any
// other when it is saved as active again.
TEST_F(AliasRules, AnInactiveRuleNeitherBlocksNorWidens) {
  MustSave("旧称", {"legacy"}, /*active=*/false);
  AliasRule taken = MustSave("新称", {"legacy"});
  AliasGroups groups = activeAliases(world.service());
  // The key is absent altogether, which also shows that no built-in group bears this term.
  EXPECT_FALSE(groups.contains("旧称"));
  EXPECT_EQ(groups.at("新称"), (std::vector<std::string>{"legacy", "新称"}));
  // Switched on again, the old rule now meets the term's new owner.
  auto again = Save("旧称", {"legacy"}, true);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(),
            R"(alias "legacy" is already governed by "新称"; resolve the conflict before reassigning it)");
  EXPECT_EQ(taken.canonical, "新称");
}

// The groups start from the built-in ones, and each active rule then sets the whole list under its
// canonical term. Lists are replaced, not joined, and inactive rules play no part.
TEST_F(AliasRules, ActiveRulesMergeOverTheBuiltInGroups) {
  EXPECT_EQ(activeAliases(world.service()), topicSynonymGroups())
      << "an empty store gives the built-in groups";
  EXPECT_EQ(topicSynonymGroups().at("知识库"),
            (std::vector<std::string>{"知识库", "knowledge base", "rag", "retrieval"}));
  MustSave("海洋", {"sea water"});
  MustSave("ocean", {"blue water"});  // not a rule's term: built-in groups claim nothing
  // Of two active rules with exactly one canonical term, the last listed wins.
  MustSave("航天", {"spaceflight"}, true, "alias-a");
  // The given ids keep both rules in the store, since one derived id would have made the second
  // save replace the first.
  MustSave("航天", {"astronautics"}, true, "alias-b");
  AliasGroups groups = activeAliases(world.service());
  EXPECT_EQ(groups.at("海洋"), (std::vector<std::string>{"sea water", "海洋"}))
      << "the rule replaces the group";
  EXPECT_EQ(groups.at("ocean"), (std::vector<std::string>{"blue water", "ocean"})) << "keys match exactly";
  EXPECT_EQ(groups.at("航天"), (std::vector<std::string>{"astronautics", "航天"}));
  EXPECT_EQ(groups.at("人工智能"), topicSynonymGroups().at("人工智能"));
  // Three canonical terms were saved but the map grows by one, so two of them replaced groups that
  // were already there.
  EXPECT_EQ(groups.size(), topicSynonymGroups().size() + 1);
}

TEST_F(AliasRules, TwoIdenticalSavesAreTwoCommits) {
  AliasRule first = MustSave("部署", {"deploy"});
  // Kept as a copy before the second save, because LastManifest reads whichever commit is newest.
  const std::string first_op = world.LastManifest().operation_id;
  AliasRule second = MustSave("部署", {"deploy"});
  EXPECT_EQ(Sequence(), 2u);
  EXPECT_NE(world.LastManifest().operation_id, first_op) << "the save time is part of the operation id";
  EXPECT_EQ(second.created_at, first.created_at);
}

// A repeated save keeps the stored creation time and takes the update time from the clock. Setting
// the clock back an hour puts the update before the creation, which the rule's validation refuses.
TEST_F(AliasRules, AClockSetBackFailsTheRulesValidation) {
  AliasRule rule = MustSave("部署", {"deploy"});
  clock.Set(rule.created_at.Add(-std::chrono::hours(1)));
  auto got = Save("部署", {"deploy", "ship"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(
      got.error().Text(),
      Sprintf("alias_rule/%s: alias rule requires canonical term, aliases, author, and timestamps", rule.id));
  EXPECT_EQ(Sequence(), 1u);
  // The stored rule is still the first one, without the alias "ship".
  EXPECT_EQ(world.Get<AliasRule>("alias_rule", rule.id), rule);
}

TEST_F(AliasRules, HostileRequestsGetClearErrorsAndWriteNothing) {
  MustSave("部署", {"deploy"});
  const uint64_t before = Sequence();
  // A given id is used in place of the derived one, so it has to pass the identifier check before
  // anything is stored under it.
  auto traversal = Save("发布", {"release"}, true, "../../HEAD");
  ASSERT_FALSE(traversal.has_value());
  EXPECT_EQ(traversal.error().Text(), R"(knowledge identifier "../../HEAD" contains unsafe characters)");
  auto cancelled_ctx = WithCancel(Context::Background());
  // Cancelled before the call, so the save starts with a context that is already done.
  cancelled_ctx.cancel();
  auto cancelled =
      SaveAliasRule(world.service(), cancelled_ctx.ctx,
                    {.id = "", .canonical = "发布", .aliases = {"release"}, .active = true}, clock);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(Sequence(), before);

  // Bytes that are not UTF-8 are taken as they are stored, one U+FFFD each, so the
  // rule returned is the rule stored and repeats in that form go.
  AliasRule odd = MustSave("\xff\xfe", {"\xc0", "tail\x80", "\xfe\xff"});
  // Two stray bytes become two replacement characters, not one for the run.
  EXPECT_EQ(odd.canonical, "\uFFFD\uFFFD");
  // The alias "\xfe\xff" turns into the same two characters as the canonical term. It therefore
  // counts as the term named among the aliases, keeps its place, and nothing is appended: three
  // entries, not four.
  EXPECT_EQ(odd.aliases, (std::vector<std::string>{"\uFFFD", "tail\uFFFD", "\uFFFD\uFFFD"}));
  EXPECT_EQ(world.Get<AliasRule>("alias_rule", odd.id), odd);
  // The id comes from the replaced text, so saving the raw bytes or the replaced form reaches the
  // same rule.
  EXPECT_EQ(odd.id, aliasRuleID("\uFFFD\uFFFD"));
  // The conflict check works on the stored form too, and still ignores case: "TAIL" meets "tail"
  // with the same replacement character behind it.
  auto clash = Save("其他", {"TAIL\uFFFD"});
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().Text(),
            "alias \"TAIL\uFFFD\" is already governed by \"\uFFFD\uFFFD\"; resolve the conflict before "
            "reassigning it");
}

TEST_F(AliasRules, ADamagedRuleLeavesTheBuiltInGroupsAlone) {
  AliasRule rule = MustSave("海洋", {"sea water"});
  auto stored = world.store().Get("alias_rule", rule.id);
  ASSERT_TRUE(stored.has_value());
  // The temporary stream closes at the end of this statement, so the changed payload is on disk
  // before the listing reads it. The store still lists the rule, but its object no longer holds
  // what was saved.
  std::ofstream(world.store().objectPath(stored->object_hash), std::ios::binary | std::ios::trunc) << "{}";
  auto listed = ListAliasRules(world.service());
  ASSERT_FALSE(listed.has_value()) << "the listing verifies every payload";
  // activeAliases returns plain groups and no error, so an unreadable rule makes it fall back to
  // the built-in groups instead of failing its caller.
  EXPECT_EQ(activeAliases(world.service()), topicSynonymGroups());
  // Neither term clashes with the stored rule, so the refusal can only come from the rule that
  // cannot be read.
  auto saved = Save("发布", {"release"});
  EXPECT_FALSE(saved.has_value()) << "a save cannot check conflicts it cannot read";
}

// A clock that lets another writer commit each time a save takes its time, which is
// after the save's conflict check and before its commit.
class InterleavingClock : public Clock {
 public:
  // The callback runs before the inner clock is read, so a step it makes shows in the time
  // returned. It receives the number of earlier calls, starting at 0, and runs only while that
  // number is below the limit: with a limit of 1 it runs on the first call alone.
  Time Now() const override {
    if (calls_ < interleaves && interleave) interleave(calls_);
    ++calls_;
    return inner.Now();
  }
  // A save reads the time once per pass, so this is also the number of passes it made.
  int calls() const { return calls_; }

  FakeClock inner;
  int interleaves = 0;
  std::function<void(int call)> interleave;

 private:
  // Mutable because Now is const in the interface and still has to count.
  mutable int calls_ = 0;
};

TEST_F(AliasRules, ACommitBetweenCheckAndCommitStartsTheSaveOver) {
  ASSERT_TRUE(world.Capture(testing::FileRequest("Material saved first.")));
  // Writes straight to the store without the alias conflict check, as a separate writer would, so
  // it can land a rule in the middle of a running save.
  auto other_writer = [&](std::string canonical, std::vector<std::string> aliases) {
    AliasRule r = knowledge::testing::ValidAliasRule(aliasRuleID(canonical));
    r.canonical = canonical;
    r.aliases = aliases;
    return world.store().Save(Context::Background(), "", "another writer", "alias_rule", r.id, r);
  };
  auto save = [&](InterleavingClock& c, std::string canonical, std::vector<std::string> aliases) {
    return SaveAliasRule(
        world.service(), Context::Background(),
        {.id = "", .canonical = std::move(canonical), .aliases = std::move(aliases), .active = true}, c);
  };
  {
    // An unrelated commit once: the second pass saves, under its own operation id.
    InterleavingClock c;
    c.interleaves = 1;
    // A fatal assertion returns from the function it stands in, so the callback has to return
    // void, and a failure here ends only the callback.
    c.interleave = [&](int) {
      ASSERT_TRUE(other_writer("unrelated", {"elsewhere"}));
      c.inner.Advance(std::chrono::milliseconds(1));
    };
    const uint64_t before = Sequence();
    auto got = save(c, "部署", {"deploy"});
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(c.calls(), 2);
    // One commit is the other writer's and one is the save's; the pass that went stale added none.
    EXPECT_EQ(Sequence(), before + 2);
    EXPECT_EQ(world.LastManifest().operation_id,
              stableID("op", {"save-alias", got->id, FormatRFC3339Nano(got->updated_at)}));
  }
  {
    // A rule claiming the same term lands in between: the next pass sees the conflict.
    InterleavingClock c;
    c.interleaves = 1;
    // The first pass has already found "ship" free when this commit lands. Its own commit is then
    // stale, and only the repeated check can see the new owner.
    c.interleave = [&](int) { ASSERT_TRUE(other_writer("上线", {"ship"})); };
    const uint64_t before = Sequence();
    auto got = save(c, "发布", {"ship"});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(),
              R"(alias "ship" is already governed by "上线"; resolve the conflict before reassigning it)");
    EXPECT_EQ(Sequence(), before + 1) << "only the other writer's commit";
  }
  {
    // A store that keeps moving on: three passes, then the store's stale error.
    InterleavingClock c;
    // Far above the number of attempts, so every pass meets a fresh commit and none can succeed.
    c.interleaves = 100;
    // The call number goes into the term, giving busy-0, busy-1 and busy-2, so each commit adds a
    // rule of its own and none clashes with another.
    c.interleave = [&](int call) { ASSERT_TRUE(other_writer(Sprintf("busy-%d", call), {"noise"})); };
    const uint64_t before = Sequence();
    auto got = save(c, "回滚", {"rollback"});
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(kErrCommitStale)) << got.error().Text();
    EXPECT_EQ(c.calls(), kAliasSaveAttempts);
    EXPECT_EQ(Sequence(), before + kAliasSaveAttempts) << "nothing of the refused save";
    EXPECT_FALSE(world.store().Get("alias_rule", aliasRuleID("回滚")).has_value());
  }
}

// A missing id reads as empty, and an empty id is left out when writing, so a request without one
// survives the round trip unchanged.
TEST(AliasRuleRequestJSON, ReadsAndWritesTheDesktopsForm) {
  AliasRuleRequest request;
  // FromJson returns an error that tests true on failure, so false means the request was read.
  ASSERT_FALSE(FromJson(Json::parse(R"({"canonical":"部署","aliases":["deploy"],"active":true})"), &request));
  EXPECT_EQ(request,
            (AliasRuleRequest{.id = "", .canonical = "部署", .aliases = {"deploy"}, .active = true}));
  EXPECT_EQ(Json(request).dump(), R"({"canonical":"部署","aliases":["deploy"],"active":true})");
  request.id = "alias-1";
  EXPECT_EQ(Json(request)["id"], "alias-1");
  AliasRuleRequest bad;
  EXPECT_TRUE(FromJson(Json::parse(R"({"canonical":"x","aliases":"deploy"})"), &bad)) << "a text is no list";
}

// List entries and text are both trimmed and then compared by simple case folding, one character
// to one character. Inner blanks count, an empty list matches nothing, and a blank entry matches
// an empty text because both trim to nothing.
TEST(ContainsFold, TrimsAndFoldsCase) {
  const struct {
    std::vector<std::string> list;
    std::string text;
    bool want;
  } cases[] = {
      {{" Ocean ", "sea"}, "ocean", true},
      {{"ocean"}, "\tOCEAN  ", true},
      {{"\u01C4"}, "\u01C6", true},    // Ǆ and ǆ
      {{"\u212A"}, "k", true},         // the Kelvin sign folds to k
      {{"\u03A3"}, "\u03C2", true},    // Σ and final ς
      {{"Straße"}, "STRASSE", false},  // no simple fold of ß to ss
      {{"知识库"}, "知识 库", false},
      {{}, "ocean", false},
      {{"  "}, "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(containsFold(c.list, c.text), c.want) << c.text;
}

}  // namespace
}  // namespace kestrune::knowledge::capture
