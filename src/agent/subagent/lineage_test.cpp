#include "agent/subagent/lineage.h"

#include <gtest/gtest.h>

#include <map>

#include "agent/store/branch_meta.h"
#include "agent/subagent/subagent_test_util.h"
#include "base/strings.h"

namespace kestrune::agent {
namespace {

using fileutil::testing::WriteFileOrDie;
using testing::StoreFixture;

// Conversations of one sessions directory and their branches:
//   A ── B ── C        D and F are other branches of A; E has no branch metadata;
//   ├─ D               X and Y name each other as parent; W declares another id.
//   └─ F
class Lineage : public ::testing::Test {
 protected:
  void SetUp() override {
    branch("A", "");
    branch("B", "A");
    branch("C", "B");
    branch("D", "A");
    branch("F", "A");
    branch("G", "A");
    branch("X", "Y");
    branch("Y", "X");
    branch("V", "W");
    BranchMeta w;
    w.id = "not-w";
    ASSERT_FALSE(SaveBranchMeta(f_.Join("W.jsonl"), w));
    refs_["R"] = f_.Completed("A", "from A");
  }

  void branch(const std::string& id, const std::string& parent) {
    BranchMeta m;
    m.id = id;
    m.parent_id = parent;
    ASSERT_FALSE(SaveBranchMeta(f_.Join(id + ".jsonl"), m));
  }

  // The reference a fixture name stands for; names not yet bound stand for themselves.
  std::string ref(const std::string& name) const {
    auto it = refs_.find(name);
    return it == refs_.end() ? name : it->second;
  }
  // Error texts are written with fixture names in double quotes.
  std::string expand(std::string text) const {
    for (const auto& [name, r] : refs_) text = strings::ReplaceAll(text, "\"" + name + "\"", "\"" + r + "\"");
    return text;
  }

  StoreFixture f_;
  std::map<std::string, std::string> refs_;
};

TEST_F(Lineage, AncestorChains) {
  struct Case {
    std::string id;
    std::vector<std::string> want;
    std::string err;
  } cases[] = {
      {"A", {}, ""},
      {"C", {"B", "A"}, ""},
      {" C ", {"B", "A"}, ""},
      {"", {}, ""},
      {"E", {}, "missing branch metadata for session \"E\""},
      {"X", {}, "cycle at session \"X\""},
      {"V", {}, "branch metadata for session \"W\" declares id \"not-w\""},
      {"../A", {}, "missing branch metadata for session \"../A\""},
  };
  for (const auto& c : cases) {
    auto got = detail::sessionAncestors(f_.SessionDir(), c.id);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.id << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.id;
    } else {
      EXPECT_EQ(got ? "" : got.error().Text(), c.err) << c.id;
    }
  }
  EXPECT_TRUE(*detail::isAncestorSession(f_.SessionDir(), "C", "A"));
  EXPECT_TRUE(*detail::isAncestorSession(f_.SessionDir(), "C", "C"));
  EXPECT_FALSE(*detail::isAncestorSession(f_.SessionDir(), "C", "D"));
  // The walk stops once the candidate is met, before the broken part of the chain.
  // The walk stops once the candidate is met, before W's broken record is read.
  EXPECT_TRUE(*detail::isAncestorSession(f_.SessionDir(), "V", "W"));
  EXPECT_FALSE(detail::isAncestorSession(f_.SessionDir(), "V", "Z"));
}

// Each step continues (or, with fork set, fork_from-s) a reference in a conversation,
// then saves the outcome or lets the run go. Steps share the store, so later rows see
// the copies earlier rows saved.
TEST_F(Lineage, ContinueAndCopyAcrossBranches) {
  enum Save { kRelease, kCompleted, kFailed };
  struct Step {
    std::string what;
    std::string conv;
    std::string ref;
    bool fork = false;
    std::string want_ref;     // a fixture name, "new:<name>" for a new copy bound to name
    std::string want_source;  // ForkedFrom of the run
    Save save = kRelease;
    std::string err;
  } steps[] = {
      {"owner continues in place", "A", "R", false, "R", "", kRelease, ""},
      {"branch gets a copy", "B", "R", false, "new:R1", "R", kCompleted, ""},
      {"the saved copy is reused", "B", "R", false, "R1", "R", kRelease, ""},
      {"the copy continues in place", "B", "R1", false, "R1", "", kRelease, ""},
      {"a branch of the branch copies the nearest version", "C", "R", false, "new:R2", "R1", kCompleted, ""},
      {"and then reuses it", "C", "R", false, "R2", "R1", kRelease, ""},
      {"a sibling branch cannot see the copy", "D", "R1", false, "", "", kRelease,
       "subagent reference \"R1\" is not in current parent session \"D\" lineage"},
      {"a sibling branch copies the original", "D", "R", false, "new:R3", "R", kRelease, ""},
      {"nothing was saved, so the next call copies again", "D", "R", false, "new:R4", "R", kRelease, ""},
      {"a conversation without branch metadata", "E", "R", false, "", "", kRelease,
       "missing branch metadata for session \"E\""},
      {"a saved failed copy", "F", "R", false, "new:RF", "R", kFailed, ""},
      {"blocks later continuations", "F", "R", false, "", "", kRelease,
       "subagent reference \"RF\" failed and cannot be continued"},
      {"fork_from of the current conversation's own", "A", "R", true, "", "", kRelease,
       "fork_from cannot be safely converted for subagent reference \"R\" in the current conversation; use "
       "continue_from to continue it in place or start a fresh subagent for independent work"},
      {"fork_from of an ancestor's becomes a continuation", "B", "R", true, "R1", "R", kRelease, ""},
      {"fork_from of a copy in a branch below", "A", "R1", true, "", "", kRelease,
       "subagent reference \"R1\" is not in current parent session \"A\" lineage"},
      {"unknown reference", "B", "sa_unknown", false, "", "", kRelease,
       "load subagent metadata \"sa_unknown\": "},
      {"blank reference", "B", " ", false, "", "", kRelease, "continue_from requires a subagent reference"},
      {"blank fork_from", "B", "", true, "", "", kRelease, "fork_from requires a subagent reference"},
  };
  for (const Step& s : steps) {
    SubagentRequest request = StoreFixture::Request(s.conv);
    request.parent_tool_call_id = "call_" + s.what;
    std::string asked = s.ref == " " || s.ref.empty() ? s.ref : ref(s.ref);
    auto run =
        s.fork ? f_.store().PrepareLegacyForkFrom(asked, request) : f_.store().PrepareContinue(asked, request);
    if (!s.err.empty()) {
      ASSERT_FALSE(run) << s.what;
      EXPECT_TRUE(run.error().Text().starts_with(expand(s.err))) << s.what << ": " << run.error().Text();
      continue;
    }
    ASSERT_TRUE(run) << s.what << ": " << run.error().Text();
    EXPECT_EQ(run->forked_from, ref(s.want_source)) << s.what;
    EXPECT_EQ(run->meta.parent_session, s.conv) << s.what;
    EXPECT_EQ(run->meta.parent_tool_call_id, request.parent_tool_call_id) << s.what;
    if (s.want_ref.starts_with("new:")) {
      EXPECT_TRUE(refs_.count(s.want_ref.substr(4)) == 0) << s.what;
      EXPECT_TRUE(validSubagentRef(run->ref));
      EXPECT_NE(run->ref, ref(s.want_source)) << s.what;
      EXPECT_EQ(run->meta.forked_from, ref(s.want_source)) << s.what;
      EXPECT_EQ(run->meta.status, "running") << s.what;
      EXPECT_EQ(run->meta.created_at, f_.clock().Now()) << s.what;
      refs_[s.want_ref.substr(4)] = run->ref;
    } else {
      EXPECT_EQ(run->ref, ref(s.want_ref)) << s.what;
    }
    // Every transcript in the chain starts from A's: the system prompt and A's message.
    auto messages = run->session->Snapshot();
    ASSERT_GE(messages.size(), 2u) << s.what;
    EXPECT_EQ(messages[0].role, "system");
    EXPECT_EQ(messages[1].content, "from A");
    if (s.save == kCompleted) {
      ASSERT_FALSE(f_.store().SaveCompleted(&*run)) << s.what;
    }
    if (s.save == kFailed) {
      ASSERT_FALSE(f_.store().SaveFailed(&*run)) << s.what;
    }
    f_.clock().Advance(std::chrono::seconds(1));
  }
  // Copies never change their source.
  auto source = f_.store().LoadMeta(ref("R"));
  EXPECT_EQ(source->parent_session, "A");
  EXPECT_TRUE(source->forked_from.empty());
}

TEST_F(Lineage, IdentityAndLockRefusals) {
  std::string r = ref("R");
  SubagentRequest request = StoreFixture::Request("A");
  request.effort = "high";
  EXPECT_EQ(f_.store().PrepareContinue(r, request).error().Text(),
            "subagent reference \"" + r +
                "\" uses model/effort \"model-a\"/\"medium\", current run would use "
                "\"model-a\"/\"high\"");
  // The identity is checked in the ancestor before any copy is made.
  request.parent_session = "B";
  EXPECT_TRUE(strings::Contains(f_.store().PrepareContinue(r, request).error().Text(), "uses model/effort"));

  // A reference this store is driving cannot be copied or fork_from-ed meanwhile.
  auto held = f_.store().PrepareContinue(r, StoreFixture::Request("A"));
  ASSERT_TRUE(held);
  std::string busy = "subagent reference \"" + r + "\" is already running; retry after it finishes";
  EXPECT_EQ(f_.store().PrepareContinue(r, StoreFixture::Request("B")).error().Text(), busy);
  EXPECT_EQ(f_.store().PrepareLegacyForkFrom(r, StoreFixture::Request("B")).error().Text(), busy);
  held->Release();

  // Recorded "running" by another session runtime over the same folder.
  SubagentStore other = NewSubagentStore(f_.store().Dir());
  auto live = other.PrepareContinue(r, StoreFixture::Request("A"));
  ASSERT_TRUE(live);
  ASSERT_FALSE(other.MarkRunning(&*live));
  EXPECT_EQ(f_.store().PrepareLegacyForkFrom(r, StoreFixture::Request("B")).error().Text(),
            "subagent reference \"" + r + "\" is still in progress");
}

TEST_F(Lineage, AmbiguousCopiesAndOwnerlessSources) {
  std::string r = ref("R");
  // Two overlapping continuations in G each make a copy; once both are saved the
  // next continuation cannot choose.
  auto one = f_.store().PrepareContinue(r, StoreFixture::Request("G"));
  auto two = f_.store().PrepareContinue(r, StoreFixture::Request("G"));
  ASSERT_TRUE(one && two);
  ASSERT_FALSE(f_.store().SaveCompleted(&*one));
  ASSERT_FALSE(f_.store().SaveCompleted(&*two));
  EXPECT_EQ(
      f_.store().PrepareContinue(r, StoreFixture::Request("G")).error().Text(),
      "subagent reference \"" + r + "\" has multiple copied transcripts in current parent session \"G\"");
  // A branch below G sees two candidates in G.
  branch("GG", "G");
  EXPECT_EQ(
      f_.store().PrepareContinue(r, StoreFixture::Request("GG")).error().Text(),
      "subagent reference \"" + r + "\" has multiple candidate transcripts in ancestor parent session \"G\"");

  SubagentMeta ownerless = metaFromRequest("sa_ownerless", "completed", Time::Unix(1), StoreFixture::Request(""));
  WriteFileOrDie(f_.store().MetaPath("sa_ownerless"), MarshalSubagentMeta(ownerless));
  EXPECT_EQ(f_.store().PrepareLegacyForkFrom("sa_ownerless", StoreFixture::Request("A")).error().Text(),
            "subagent reference \"sa_ownerless\" has no parent session; run a fresh subagent instead");
  EXPECT_EQ(f_.store().PrepareContinue("sa_ownerless", StoreFixture::Request("A")).error().Text(),
            "subagent reference \"sa_ownerless\" is not in current parent session \"A\" lineage");
}

TEST_F(Lineage, MissingOwnMetadataStillContinuesOwnReferences) {
  std::string own = f_.Completed("E");
  EXPECT_TRUE(f_.store().PrepareContinue(own, StoreFixture::Request("E")));
  EXPECT_EQ(f_.store().PrepareContinue(ref("R"), StoreFixture::Request("E")).error().Text(),
            "missing branch metadata for session \"E\"");
}

}  // namespace
}  // namespace kestrune::agent
