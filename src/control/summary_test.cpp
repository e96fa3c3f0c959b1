// Summaries of the bound conversation with a real executor whose model, a scripted
// service on loopback, writes the summary, over real session and checkpoint files.
#include "control/summary.h"

#include <gtest/gtest.h>

#include "agent/store/session_store.h"
#include "control/binding_publication.h"
#include "control/branch_test_util.h"
#include "control/session_checkpoints.h"
#include "control/session_rewinds.h"
#include "control/session_snapshots.h"

namespace kestrune::control {
namespace {

using provider::testing::Reply;
using testing::Answer;
using testing::Branching;
using testing::Contents;
using testing::FileContents;
using testing::Warnings;

Reply AnswerReply(const std::string& text) {
  Reply r;
  r.pieces = {Answer(text)};
  return r;
}

// turns user turns, a model that then writes "the gist", and a previewed rewind plan.
void Prepare(Branching& b, int turns) {
  b.Script(turns, AnswerReply("the gist"));
  b.Turns(turns);
  b.ctl().Rewinds().AddPlan("plan-1");
}

const std::string kEarlier = "Summary of earlier conversation (compacted up to here):\nthe gist";
const std::string kLater = "Summary of the later conversation (compacted from here on):\nthe gist";

TEST(Summary, FromAndUpToATurn) {
  struct Case {
    std::string name;
    bool from;
    int64_t turn;
    std::vector<std::string> want;
    std::string summarized;  // a text the model was shown
  } cases[] = {
      {"up to the last turn", false, 2, {"sys", kEarlier, "q2", "done"}, "q1"},
      {"from the second turn", true, 1, {"sys", "q0", "done", kLater}, "q2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Branching b;
    Prepare(b, 3);
    Error err = c.from ? b.ctl().SummarizeFrom(Context::Background(), c.turn)
                       : b.ctl().SummarizeUpTo(Context::Background(), c.turn);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(Contents(b.ctl().History()), c.want);
    EXPECT_EQ(FileContents(b.main), c.want);
    auto requests = b.f->server.received();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_NE(requests.back().body.find(c.summarized), std::string::npos);
    // The indices of the earlier turns no longer match the transcript.
    for (int64_t turn : {0, 1, 2}) EXPECT_FALSE(b.ctl().CheckpointHasBoundary(turn)) << turn;
    EXPECT_EQ(b.ctl().Rewinds().StalePlans(), std::vector<std::string>{"plan-1"});
    EXPECT_EQ(b.ctl().SummarizeUpTo(Context::Background(), c.turn).Text(),
              "summarize unavailable for turn " + std::to_string(c.turn) + " (resumed session)");
    // A turn started afterwards can be summarised as usual.
    ASSERT_FALSE(b.ctl().RunTurn(Context::Background(), "next"));
    EXPECT_TRUE(b.ctl().CheckpointHasBoundary(3));
    EXPECT_TRUE(Warnings(*b.f->sink).size() == 1) << "only the refusal above warns";
  }
}

TEST(Summary, FailedSummaryChangesNothing) {
  Branching b;
  Reply refused;
  refused.status = 400;
  refused.content_type = "application/json";
  refused.body = R"({"error": {"message": "context too long"}})";
  b.Script(2, refused);
  b.Turns(2);
  std::string before = fileutil::testing::ReadFileOrDie(b.main);
  b.ctl().Rewinds().AddPlan("plan-1");
  Error err = b.ctl().SummarizeUpTo(Context::Background(), 1);
  ASSERT_TRUE(err);
  EXPECT_EQ(Warnings(*b.f->sink), std::vector<std::string>{err.Text()});
  EXPECT_EQ(Contents(b.ctl().History()), (std::vector<std::string>{"sys", "q0", "done", "q1", "done"}));
  EXPECT_EQ(fileutil::testing::ReadFileOrDie(b.main), before);
  EXPECT_TRUE(b.ctl().CheckpointHasBoundary(0));
  EXPECT_TRUE(b.ctl().Rewinds().StalePlans().empty());
}

// The rewrite writer's outcome decides whether the boundaries go: only a transcript
// that is on disk for good no longer matches them.
TEST(Summary, PersistenceErrors) {
  struct Case {
    std::string name;
    bool committed, durable;
    bool cleared;
  } cases[] = {
      {"committed and durable", true, true, true},
      {"committed, not durable", true, false, false},
      {"nothing written", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Branching b;
    Prepare(b, 2);
    b.ctl().Snapshots().SetSaveRewrite([&](agent::Session& session, std::string_view path) {
      if (c.committed) {
        EXPECT_FALSE(agent::SaveRewrite(session, path));
      }
      return agent::MakeSessionPersistenceError(Error::New("sidecar refused"), c.committed, c.durable);
    });
    Error err = b.ctl().SummarizeUpTo(Context::Background(), 1);
    EXPECT_EQ(err.Text(), "sidecar refused");
    EXPECT_NE(err.As<agent::SessionPersistenceError>(), nullptr);
    EXPECT_EQ(Warnings(*b.f->sink), std::vector<std::string>{"sidecar refused"});
    EXPECT_EQ(b.ctl().CheckpointHasBoundary(0), !c.cleared);
    EXPECT_EQ(b.ctl().Rewinds().StalePlans().empty(), !c.cleared);
    if (c.committed) {
      EXPECT_EQ(FileContents(b.main), (std::vector<std::string>{"sys", kEarlier, "q1", "done"}));
    }
  }
}

// Whatever moves while the summary waits for the writer lifecycle, the summary
// asks no model and writes nothing.
TEST(Summary, RebindWhileWaitingWritesNothing) {
  struct Case {
    std::string name;
    std::function<void(Branching&)> move;
  } cases[] = {
      {"another session file",
       [](Branching& b) { b.ctl().SetSessionPath(b.dir.Join("20260101-000001.000000000-other.jsonl")); }},
      {"another transcript",
       [](Branching& b) {
         ASSERT_FALSE(
             b.ctl().Publication().Publish(agent::NewSessionWithMessages(b.ctl().History()), b.main, true));
       }},
      {"another checkpoint epoch",
       [](Branching& b) { ASSERT_TRUE(b.ctl().Checkpointing().Begin("p").opened); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Branching b;
    Prepare(b, 2);
    std::string before = fileutil::testing::ReadFileOrDie(b.main);
    std::string meta_before = fileutil::testing::ReadFileOrDie(b.main + ".meta");
    size_t requests = b.f->server.count();
    int calls = 0;
    b.ctl().Snapshots().SetBeforeSummaryWait([&] {
      calls++;
      c.move(b);
    });
    Error err = b.ctl().SummarizeFrom(Context::Background(), 0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(err.Text(), "summarize session binding changed while waiting");
    EXPECT_TRUE(err.Is(kErrSummarizeBindingChanged));
    EXPECT_EQ(Warnings(*b.f->sink), std::vector<std::string>{err.Text()});
    EXPECT_EQ(b.f->server.count(), requests);
    EXPECT_EQ(fileutil::testing::ReadFileOrDie(b.main), before);
    EXPECT_EQ(fileutil::testing::ReadFileOrDie(b.main + ".meta"), meta_before);
  }
}

}  // namespace
}  // namespace kestrune::control
