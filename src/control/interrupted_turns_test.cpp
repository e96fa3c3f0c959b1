// The interrupted turns on their own: a real session file, its sidecar's in-flight
// mark, a real bound session, snapshots, binding publication and snapshot pipeline, and
// a double of the conversation that counts its todo rebuilds. A turn cut off keeps the
// request the user wrote and nothing the turn added after it, the file says so at
// once, and the mark goes; without a mark, or without a conversation, nothing moves.
#include "control/interrupted_turns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/stale_results.h"
#include "agent/store/branch_meta.h"
#include "agent/store/session_store.h"
#include "agent/transcript/session.h"
#include "control/binding_publication.h"
#include "control/bound_session.h"
#include "control/branch_test_util.h"
#include "control/host_callbacks.h"
#include "control/session_snapshots.h"
#include "control/snapshot_pipeline.h"
#include "control/test_sinks.h"
#include "control/turn_admission.h"
#include "base/timeutil.h"
#include "event/sink.h"
#include "fileutil/test_util.h"
#include "mutation/lease.h"

namespace kestrune::control {
namespace {

using testing::FileContents;
using testing::Msg;

class CountedConversation final : public TrimmedConversation {
 public:
  std::shared_ptr<agent::Session> Session() const override {
    std::lock_guard lock(mu);
    return session;
  }
  void RebuildTodoState() override { rebuilds++; }
  mutable std::mutex mu;
  std::shared_ptr<agent::Session> session;
  std::atomic<int> rebuilds{0};
};

// A session file saved with a turn cut off after the user's second request.
struct InterruptedBed {
  fileutil::testing::TempDir dir;
  std::string path = dir.Join("20260101-000000.000000000-i.jsonl");
  std::shared_ptr<mutation::Lease> lease = mutation::NewLease();
  TurnAdmission admission{[] { return int64_t{0}; }};
  BoundSession bound{lease, nullptr, admission, nullptr};
  SessionSnapshots snapshots{nullptr, std::chrono::seconds(1)};
  HostCallbacks host;
  std::shared_ptr<CountedConversation> conversation = std::make_shared<CountedConversation>();
  std::unique_ptr<BindingPublication> publication;
  std::unique_ptr<SnapshotPipeline> saves;
  std::unique_ptr<InterruptedTurns> interrupted;

  explicit InterruptedBed(bool with_conversation = true) {
    conversation->session = agent::NewSessionWithMessages({
        Msg("system", "sys"),
        Msg("user", "first"),
        Msg("assistant", "first answer"),
        Msg("user", "second"),  // index 3: where the cut-off turn began
        Msg("assistant", "half an ans"),
        Msg("user", "Continue pursuing the active goal."),
        Msg("assistant", "more"),
        Msg("user", "a later request"),
    });
    BindingPublication::Followers follow;
    publication = std::make_unique<BindingPublication>(bound, std::move(follow), event::Discard());
    SnapshotPipeline::Parts parts;
    parts.bound = &bound;
    parts.admission = &admission;
    parts.snapshots = &snapshots;
    parts.publication = publication.get();
    parts.host = &host;
    parts.conversation = [c = conversation] { return c->Session(); };
    parts.binding_current = [](const SummarizeBinding&) { return true; };
    parts.label = "i";
    saves = std::make_unique<SnapshotPipeline>(std::move(parts));
    EXPECT_FALSE(publication->Publish(nullptr, path, false));
    EXPECT_FALSE(saves->Save(true, false, false));
    InterruptedTurns::Parts p;
    if (with_conversation) p.conversation = conversation;
    p.bound = &bound;
    p.saves = saves.get();
    p.snapshots = &snapshots;
    interrupted = std::make_unique<InterruptedTurns>(std::move(p));
  }
  std::vector<std::string> InMemory() const { return testing::Contents(conversation->Session()->Snapshot()); }
  bool Marked() const {
    auto loaded = agent::LoadBranchMeta(path);
    return loaded && loaded->found && loaded->meta.in_flight_turn.has_value();
  }
};

TEST(InterruptedTurnsOwner, ACutOffTurnKeepsTheRequestTheUserWroteAndTheFileSaysSoAtOnce) {
  const std::vector<std::string> all = {"sys",  "first",          "first answer",
                                        "second", "half an ans",  "Continue pursuing the active goal.",
                                        "more", "a later request"};
  struct Case {
    std::string name;
    bool mark;
    int64_t start;
    bool preserve_user;
    bool conversation;
    std::vector<std::string> want;
    bool mark_after;
  };
  const std::vector<Case> cases = {
      {"a host's turn leaves nothing", true, 3, false, true, {"sys", "first", "first answer"}, false},
      // A visible turn keeps its request, and nothing after it, not even a later one.
      {"a visible turn keeps its request", true, 3, true, true, {"sys", "first", "first answer", "second"},
       false},
      // Host-written prompts are not the user's request; the next real one is.
      {"a visible turn begun at the goal's prompt", true, 5, true, true,
       {"sys", "first", "first answer", "second", "half an ans", "a later request"}, false},
      {"no mark", false, 0, false, true, all, false},
      {"a mark past the transcript is only cleared", true, 40, false, true, all, false},
      {"no conversation", true, 3, false, false, all, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InterruptedBed bed(c.conversation);
    if (c.mark) {
      ASSERT_FALSE(agent::MarkSessionInFlightTurn(bed.path, c.start, c.preserve_user));
    }
    bed.interrupted->Recover(bed.path);
    EXPECT_EQ(bed.InMemory(), c.want);
    EXPECT_EQ(FileContents(bed.path), c.want);
    EXPECT_EQ(bed.Marked(), c.mark_after);
    const bool trimmed = c.want != all;
    EXPECT_EQ(bed.conversation->rebuilds.load(), trimmed ? 1 : 0);
  }
}

TEST(InterruptedTurnsOwner, ACancelledTurnIsTrimmedInMemoryAndOnDiskUnlessNothingFollowsIt) {
  InterruptedBed bed;
  bed.interrupted->StripTurnMessagesAfter(8);  // nothing after the end: nothing changes
  EXPECT_EQ(bed.conversation->rebuilds.load(), 0);
  bed.interrupted->StripCancelledVisibleTurnMessagesAfter(7);
  EXPECT_EQ(FileContents(bed.path).size(), 8u);  // the later request was the user's own
  bed.interrupted->StripTurnMessagesAfter(4);
  EXPECT_EQ(FileContents(bed.path), (std::vector<std::string>{"sys", "first", "first answer", "second"}));
  EXPECT_EQ(bed.InMemory(), FileContents(bed.path));

  // Without a bound path the shortened transcript stays in memory.
  ASSERT_FALSE(bed.publication->Publish(nullptr, "", false));
  bed.interrupted->StripTurnMessagesAfter(1);
  EXPECT_EQ(bed.InMemory(), std::vector<std::string>{"sys"});
  EXPECT_EQ(FileContents(bed.path), (std::vector<std::string>{"sys", "first", "first answer", "second"}));
}


// A resume a day or more after the last save elides the stale tool results once,
// says how many in a notice and saves the elided transcript whole; within the day,
// without an elider, or when nothing was elided, nothing is said or written.
TEST(InterruptedTurnsOwner, AColdResumeElidesTheStaleResultsOnceADayIdleSaysSoAndSavesThem) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    std::chrono::hours idle;
    bool elider;
    int64_t elided;
    bool fails;
    bool prunes;
  };
  const std::vector<Case> cases = {
      {"a day and an hour idle", 25h, true, 2, false, true},
      {"within the day", 23h, true, 2, false, false},
      {"no elider", 25h, false, 2, false, false},
      {"nothing to elide", 25h, true, 0, false, false},
      {"the elider fails", 25h, true, 2, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InterruptedBed bed;
    auto saved = agent::LoadBranchMeta(bed.path);
    ASSERT_TRUE(saved && saved->found);
    auto sink = std::make_shared<testing::CheckingSink>();
    int calls = 0;
    InterruptedTurns::Parts p;
    p.conversation = bed.conversation;
    p.bound = &bed.bound;
    p.saves = bed.saves.get();
    p.snapshots = &bed.snapshots;
    p.sink = sink;
    if (c.elider) {
      p.prune_stale = [&, conversation = bed.conversation]() -> Result<agent::PruneStats> {
        calls++;
        if (c.fails) return std::unexpected(Error::New("cannot elide"));
        auto messages = conversation->Session()->Snapshot();
        messages[2].content = "elided";
        conversation->Session()->Replace(std::move(messages));
        agent::PruneStats stats;
        stats.results = c.elided;
        return stats;
      };
    }
    InterruptedTurns cold(std::move(p));
    FakeClock clock(saved->meta.updated_at.Add(c.idle));
    cold.SetClock(&clock);
    cold.PruneIfCold(bed.path);
    EXPECT_EQ(calls, c.elider && c.idle >= 24h ? 1 : 0);
    auto notices = sink->of(event::Kind::kNotice);
    if (!c.prunes) {
      EXPECT_TRUE(notices.empty());
      EXPECT_EQ(FileContents(bed.path)[2], "first answer");
      continue;
    }
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].text,
              "resumed after 25h0m0s idle (provider cache expired) — elided 2 stale tool results to cheapen the "
              "cold restart");
    EXPECT_EQ(FileContents(bed.path)[2], "elided") << "the elided transcript is saved at once";
  }
  // An empty path names no session to read.
  InterruptedBed bed;
  int calls = 0;
  InterruptedTurns::Parts p;
  p.conversation = bed.conversation;
  p.saves = bed.saves.get();
  p.prune_stale = [&]() -> Result<agent::PruneStats> {
    calls++;
    return agent::PruneStats{};
  };
  InterruptedTurns cold(std::move(p));
  cold.PruneIfCold("");
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace kestrune::control
