// The snapshot pipeline on its own: built over real session files, a real bound
// session, turn admission, snapshots and binding publication, with doubles of the
// conversation, the guardian and the host's recovery handlers. The bound conversation
// reaches its file and its guardian beside it; what cannot be kept is refused in words;
// another writer's longer transcript is adopted, a diverging one leaves the local
// transcript in a recovery branch that the binding follows; a summary's rewrite lands
// at the binding it captured or not at all.
#include "control/snapshot_pipeline.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/store/branch_meta.h"
#include "agent/store/session_store.h"
#include "agent/transcript/session.h"
#include "base/json.h"
#include "control/binding_publication.h"
#include "control/bound_session.h"
#include "control/branch_test_util.h"
#include "control/collaborators.h"
#include "control/host_callbacks.h"
#include "control/saved_session_bed_test_util.h"
#include "control/session_recovery.h"
#include "control/session_snapshots.h"
#include "control/summary.h"
#include "control/turn_admission.h"
#include "fileutil/test_util.h"
#include "mutation/lease.h"

namespace kestrune::control {
namespace {

using testing::FileContents;
using testing::Msg;
using testing::Warnings;

// The guardian's side file: records where it was saved.
class SavedGuardian final : public GuardianSession {
 public:
  void ResetTurn() override {}
  Error Save(std::string_view path) override {
    std::lock_guard lock(mu_);
    saved_.emplace_back(path);
    return {};
  }
  std::vector<std::string> saved() {
    std::lock_guard lock(mu_);
    return saved_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> saved_;
};

// A session file saved once with a question and its answer, and the pipeline that
// saved it.
struct PipelineBed : testing::SavedSessionBed {
  std::shared_ptr<SavedGuardian> guardian = std::make_shared<SavedGuardian>();
  std::vector<std::string> checkpoint_paths;
  int planner_resets = 0;
  bool binding_current = true;

  explicit PipelineBed(bool with_conversation = true)
      : SavedSessionBed("20260101-000000.000000000-s.jsonl",
                        {Msg("system", "sys"), Msg("user", "question"), Msg("assistant", "answer")}) {
    BindingPublication::Followers follow;
    follow.checkpoints = [this](std::string_view p) { checkpoint_paths.emplace_back(p); };
    SnapshotPipeline::Parts parts;
    parts.binding_current = [this](const SummarizeBinding&) { return binding_current; };
    parts.reset_planner = [this] { ++planner_resets; };
    parts.guardian = guardian;
    parts.model_ref = " model ";
    parts.label = "s";
    Build(std::move(follow), std::move(parts), with_conversation);
    Bind();
  }
  static std::string Line(const provider::Message& m) { return MustMarshal(Json(m)) + "\n"; }
};

TEST(SnapshotPipeline, TheBoundConversationReachesItsFileAndWhatCannotBeKeptIsRefused) {
  PipelineBed bed;
  ASSERT_FALSE(bed.saves->Save(/*activity=*/true, false, false));
  EXPECT_EQ(FileContents(bed.path), (std::vector<std::string>{"sys", "question", "answer"}));
  EXPECT_EQ(bed.guardian->saved(), std::vector<std::string>{bed.bound.GuardianPath()});
  EXPECT_EQ(testing::Meta(bed.path).turns, 1);
  EXPECT_TRUE(Warnings(*bed.sink).empty());

  // Each row: what the session holds and where it is bound, and what a save says.
  struct Row {
    const char* name;
    std::vector<provider::Message> messages;
    bool bound_path;
    bool rewinding;
    const char* err;  // empty: nothing to save and no error
  };
  const std::vector<Row> rows = {
      {"empty", {}, true, false, ""},
      {"no system message", {Msg("user", "hi")}, true, false, ""},
      {"no system message in a rewind's rewrite", {Msg("user", "hi")}, true, true,
       "session has content but no system message; not saved"},
      {"no path", {Msg("system", "sys"), Msg("user", "hi")}, false, false,
       "session has content but no session path; conversation cannot be persisted"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PipelineBed b;
    {
      std::lock_guard lock(b.mu);
      b.session = agent::NewSessionWithMessages(row.messages);
    }
    if (!row.bound_path) {
      ASSERT_FALSE(b.publication->Publish(nullptr, "", false));
    }
    if (row.rewinding) {
      ASSERT_FALSE(b.bound.BeginRewind());
    }
    Error err = row.rewinding ? b.saves->TransactionLifecycleHeld([&] { return b.saves->SaveLocked(false, true, false); })
                              : b.saves->Save(false, false, false);
    if (row.rewinding) b.bound.EndRewind();
    EXPECT_EQ(err.Text(), row.err);
    EXPECT_FALSE(fileutil::testing::Exists(b.path));
    EXPECT_TRUE(b.guardian->saved().empty());
  }

  // Without a conversation there is never anything to save.
  PipelineBed none(/*with_conversation=*/false);
  EXPECT_FALSE(none.saves->Save(true, true, true));
  EXPECT_FALSE(fileutil::testing::Exists(none.path));
}

TEST(SnapshotPipeline, ALongerTranscriptOnDiskIsAdoptedAndTheBindingTellsTheConversation) {
  PipelineBed bed;
  ASSERT_FALSE(bed.saves->Save(false, false, false));
  // Another window appends a turn of its own.
  fileutil::testing::WriteFileOrDie(bed.path, fileutil::testing::ReadFileOrDie(bed.path) +
                                                  PipelineBed::Line(Msg("user", "from the other window")) +
                                                  PipelineBed::Line(Msg("assistant", "its answer")));
  auto local = bed.Conversation();
  // A repair that keeps the messages makes the session save again.
  local->Replace(local->Snapshot());
  ASSERT_FALSE(bed.saves->Save(false, false, false));

  EXPECT_NE(bed.Conversation(), local) << "the conversation now holds the adopted transcript";
  EXPECT_EQ(testing::Contents(bed.Conversation()->Snapshot()),
            (std::vector<std::string>{"sys", "question", "answer", "from the other window", "its answer"}));
  EXPECT_EQ(bed.bound.Path(), bed.path);
  EXPECT_EQ(bed.checkpoint_paths.back(), bed.path);
  EXPECT_EQ(bed.planner_resets, 1);
  EXPECT_EQ(Warnings(*bed.sink), std::vector<std::string>{"session changed on disk; adopted the newer transcript"});
  EXPECT_EQ(testing::Meta(bed.path).turns, 2) << "the list entry describes the adopted transcript";
}

TEST(SnapshotPipeline, ADivergingFileLeavesTheLocalTranscriptInABranchTheBindingFollows) {
  for (bool host_refuses : {false, true}) {
    SCOPED_TRACE(host_refuses ? "the host refuses the branch" : "the host takes the branch");
    PipelineBed bed;
    int begins = 0, ends = 0;
    std::vector<SessionRecoveryInfo> infos;
    bed.host.SetSessionRecoveryBeginHandler([&](const SessionRecoveryRequest& r) -> std::function<void()> {
      ++begins;
      EXPECT_EQ(r.Reason, "snapshot conflict");
      EXPECT_EQ(r.Mode, "snapshot");
      return [&] { ++ends; };
    });
    bed.host.SetSessionRecoveryHandlers(nullptr, [&](const SessionRecoveryInfo& info) {
      infos.push_back(info);
      return host_refuses ? Error::New("host is closing") : Error{};
    });
    ASSERT_FALSE(bed.saves->Save(false, false, false));
    const std::string theirs =
        PipelineBed::Line(Msg("system", "sys")) + PipelineBed::Line(Msg("user", "something else entirely"));
    fileutil::testing::WriteFileOrDie(bed.path, theirs);
    bed.Conversation()->Add(Msg("user", "typed meanwhile"));

    Error err = bed.saves->Save(false, false, false);
    EXPECT_EQ(begins, 1);
    EXPECT_EQ(ends, 1);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].OriginalPath, bed.path);
    EXPECT_EQ(fileutil::testing::ReadFileOrDie(bed.path), theirs) << "the other writer's file is left alone";
    EXPECT_EQ(bed.Conversation()->Snapshot().back().content, "typed meanwhile") << "nothing typed is dropped";
    if (host_refuses) {
      EXPECT_EQ(err.Text(), "commit recovered session: host is closing");
      EXPECT_EQ(bed.bound.Path(), bed.path) << "the binding is not moved";
      EXPECT_TRUE(Warnings(*bed.sink).empty());
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    const std::string branch = bed.bound.Path();
    ASSERT_NE(branch, bed.path);
    EXPECT_EQ(infos[0].RecoveryPath, branch);
    EXPECT_EQ(FileContents(branch).back(), "typed meanwhile");
    EXPECT_EQ(bed.checkpoint_paths.back(), branch);
    EXPECT_EQ(bed.guardian->saved().back(), bed.bound.GuardianPath());
    EXPECT_EQ(bed.planner_resets, 0);
    EXPECT_EQ(Warnings(*bed.sink),
              std::vector<std::string>{"session changed on disk; unsaved local transcript was saved as recovery branch " +
                                       agent::BranchID(branch)});
  }
}

TEST(SnapshotPipeline, ASummarysRewriteLandsAtTheBindingItCapturedOrNotAtAll) {
  PipelineBed bed;
  ASSERT_FALSE(bed.saves->Save(false, false, false));
  const std::string other_path = bed.dir.Join("20260101-000000.000000001-s.jsonl");
  SummarizeBinding binding{agent::NewSessionWithMessages({Msg("system", "sys"), Msg("user", "the summary")}),
                           other_path, {}};

  // The binding moved meanwhile: nothing is written anywhere.
  bed.binding_current = false;
  Error err = bed.saves->TransactionWriterHeld([&] { return bed.saves->SaveLocked(false, true, false, &binding); });
  EXPECT_TRUE(err.Is(kErrSummarizeBindingChanged)) << err.Text();
  EXPECT_FALSE(fileutil::testing::Exists(other_path));
  EXPECT_EQ(FileContents(bed.path), (std::vector<std::string>{"sys", "question", "answer"}));

  // Still current: the binding's own transcript is written at the binding's own path.
  bed.binding_current = true;
  ASSERT_FALSE(bed.saves->TransactionWriterHeld([&] { return bed.saves->SaveLocked(false, true, false, &binding); }));
  EXPECT_EQ(FileContents(other_path), (std::vector<std::string>{"sys", "the summary"}));
  EXPECT_EQ(FileContents(bed.path), (std::vector<std::string>{"sys", "question", "answer"}));
}

}  // namespace
}  // namespace kestrune::control
