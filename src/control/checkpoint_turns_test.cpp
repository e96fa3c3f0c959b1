// The controller over its checkpoint manager, with a real executor agent and the real
// checkpoint store: the journal follows the bound session file, a visible turn's
// checkpoint begins at the transcript's length, the executor's writer edits are
// journalled through the hooks New installs, and an edited user message is marked.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/test_util.h"
#include "agent/transcript/session.h"
#include "checkpoint/plans.h"
#include "control/binding_publication.h"
#include "control/bound_session.h"
#include "control/checkpoint_test_util.h"
#include "control/session_checkpoints.h"
#include "event/event.h"
#include "mutation/lease.h"

namespace kestrune::control {
namespace {

using testing::Msg;
using fileutil::testing::ReadFileOrDie;
using testing::CheckpointFixture;
using testing::Fixture;

TEST(ControllerCheckpoints, JournalFollowsTheBoundSessionFile) {
  CheckpointFixture c;
  EXPECT_TRUE(c.manager().enabled());
  auto first = c.manager().restoreBinding();
  ASSERT_TRUE(c.f->ctl->Checkpointing().Begin("p").opened);
  EXPECT_TRUE(std::filesystem::exists(c.tmp.Join("20260101-000000.000000000-a.ckpt")));

  std::string other = c.tmp.Join("20260101-000001.000000000-b.jsonl");
  ASSERT_FALSE(c.f->ctl->Publication().Publish(nullptr, other, false));
  auto second = c.manager().restoreBinding();
  EXPECT_NE(second.store, first.store);
  EXPECT_GT(second.epoch, first.epoch);
  EXPECT_TRUE(c.f->ctl->Checkpoints().empty());
  // Back on the first file, its journal is loaded again.
  ASSERT_FALSE(c.f->ctl->Publication().Publish(nullptr, c.session_path, false));
  ASSERT_EQ(c.f->ctl->Checkpoints().size(), 1u);
  EXPECT_EQ(c.f->ctl->Checkpoints()[0].prompt, "p");
}

TEST(ControllerCheckpoints, VisibleTurnBeginsAtTheTranscriptLength) {
  CheckpointFixture c;
  std::vector<std::string> owners;
  c.f->ctl->Bound().Lease()->SetTestObserver([&](std::string_view owner, std::string_view event) {
    if (event == "acquired") owners.emplace_back(owner);
  });
  auto session = c.f->agent->Session();
  session->Add(Msg("user", "one"));
  session->Add(Msg("assistant", "two"));
  size_t length = session->Snapshot().size();
  auto begun = c.f->ctl->Checkpointing().Begin("composed");
  ASSERT_TRUE(begun.opened);
  EXPECT_EQ(begun.turn, 0);
  EXPECT_FALSE(begun.association_id.empty());
  EXPECT_EQ(c.f->ctl->CheckpointTurnsByMessageIndex(),
            (std::map<int64_t, int64_t>{{static_cast<int64_t>(length), 0}}));
  EXPECT_EQ(owners, std::vector<std::string>{"checkpoint-begin"});
  EXPECT_TRUE(c.f->ctl->ProvenanceSnapshots()->CheckpointProvenanceSnapshot().Current);
  EXPECT_EQ(c.f->ctl->Checkpointing().Manager()->journal().turns.size(), 1u);

  // A lease blocked by a recovery opens no checkpoint.
  ASSERT_FALSE(c.f->ctl->Bound().Lease()->Block("reject-bind-1", Error::New("recovering")));
  EXPECT_FALSE(c.f->ctl->Checkpointing().Begin("composed").opened);
  EXPECT_EQ(c.manager().nextTurnForTest(), 1);
}

TEST(ControllerCheckpoints, WithoutAnExecutorNoCheckpointOpens) {
  auto ctl = *New(ControllerOptions{});
  EXPECT_FALSE(ctl->Checkpointing().Begin("p").opened);
  EXPECT_TRUE(ctl->Checkpoints().empty());
  ctl->Checkpointing().MarkEditedForNewUser(0, "before");  // nothing to mark, and no fault
}

TEST(ControllerCheckpoints, ExecutorWritesAreJournalledBeforeAndAfter) {
  CheckpointFixture c;
  // Outside any turn the first write opens a direct-writer checkpoint.
  std::string output = c.Write("call-1", "a.txt", "hello\n");
  ASSERT_FALSE(output.starts_with("blocked")) << output;
  EXPECT_EQ(ReadFileOrDie(c.ws + "/a.txt"), "hello\n");
  ASSERT_EQ(c.f->ctl->Checkpoints().size(), 1u);
  EXPECT_EQ(c.f->ctl->Checkpoints()[0].prompt, "direct writer");
  ASSERT_TRUE(c.f->ctl->Checkpointing().Begin("next").opened);
  c.Write("call-2", "a.txt", "changed\n");
  auto journal = c.f->ctl->Checkpointing().Manager()->journal();
  ASSERT_EQ(journal.turns.size(), 2u);
  ASSERT_EQ(journal.turns[1].receipts.size(), 1u);
  const auto& receipt = journal.turns[1].receipts[0];
  EXPECT_EQ(receipt.call_id, "call-2");
  EXPECT_EQ(receipt.tool, "write_file");
  EXPECT_EQ(receipt.outcome, "succeeded");
  ASSERT_EQ(journal.turns[1].files.size(), 1u);
  EXPECT_EQ(journal.turns[1].files[0].content, "hello\n");
  EXPECT_EQ(c.manager().receiptRoutesForTest(), 0u);

  // While a truncate is pending the journal takes no before-image, so the write
  // does not happen.
  fileutil::testing::WriteFileOrDie(c.session_path, "x");
  ASSERT_TRUE(c.manager().prepareTruncate(1, checkpoint::TranscriptIdentityOf("x"),
                                          checkpoint::TranscriptIdentityOf("")));
  output = c.Write("call-3", "a.txt", "blocked\n");
  EXPECT_TRUE(output.starts_with("blocked: writer safety boundary unavailable (")) << output;
  EXPECT_EQ(ReadFileOrDie(c.ws + "/a.txt"), "changed\n");
}

TEST(ControllerCheckpoints, EditedUserMessageIsMarked) {
  struct Case {
    std::string name;
    int64_t index;
    std::string before;
    int marked;  // the message marked, -1 for none
  } cases[] = {
      {"first user from the index", 2, "old", 3},
      {"index before the start", -5, "old", 1},
      {"past the end", 99, "old", -1},
      {"text unchanged", 2, "second", -1},
      {"blank text before", 0, "  ", -1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Fixture f;
    auto session = f.agent->Session();
    session->Replace(
        {Msg("system", "s"), Msg("user", "first"), Msg("assistant", "a"), Msg("user", "second")});
    int64_t rewrites = session->RewriteVersion();
    f.ctl->Checkpointing().MarkEditedForNewUser(k.index, k.before);
    auto messages = session->Snapshot();
    for (size_t i = 0; i < messages.size(); ++i) {
      bool want = static_cast<int>(i) == k.marked;
      EXPECT_EQ(messages[i].edited, want) << i;
      EXPECT_EQ(messages[i].original, want ? k.before : "") << i;
    }
    EXPECT_EQ(session->RewriteVersion(), rewrites + (k.marked >= 0 ? 1 : 0));
  }
}

}  // namespace
}  // namespace kestrune::control
