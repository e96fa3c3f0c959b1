/*
 * Drives recovery against real files in a temporary directory. The fixture saves a source with a
 * system message and one user message, and diverged() lets a second runtime's save overtake a
 * loaded session, which makes the two histories part. The tests then check which file is written,
 * what its sidecar says, that the source and a file of somebody else keep their content, and how
 * the lineage root is found. The last one covers the entry point used after a lock timeout.
 */
#include "agent/store/recovery_branch.h"

#include <gtest/gtest.h>

#include "agent/store/session_lock.h"
#include "agent/store/session_store.h"
#include "agent/store/session_store_io.h"
#include "agent/store/session_store_test_util.h"
#include "base/filepath.h"
#include "base/hash.h"
#include "base/strings.h"
#include "fileutil/test_util.h"

namespace kestrune::agent {
namespace {

using fileutil::testing::ListNames;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::TempDir;
using testing::Msg;

std::vector<std::string> recoveryFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& name : ListNames(dir)) {
    if (strings::HasPrefix(name, "recovery-") && strings::HasSuffix(name, ".jsonl")) out.push_back(name);
  }
  return out;
}

class RecoveryBranchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = NewSession("sys");
    s->Add(Msg("user", "start"));
    ASSERT_FALSE(Save(*s, source_));
    // Without a sidecar the lineage root comes from the file name, so s.jsonl gives the root s
    // that the tests expect.
    ASSERT_EQ(unlink((source_ + ".meta").c_str()), 0);  // the source has no sidecar
  }
  // A session that diverged from the source: same start, another continuation.
  SessionPtr diverged(const std::string& text) {
    // s is loaded before the other copy is saved, so it does not know of that save. Both hold two
    // common messages and then differ in the third, and neither is a prefix of the other.
    auto s = *LoadSession(source_);
    auto disk = *LoadSession(source_);
    disk->Add(Msg("user", "written by another runtime"));
    EXPECT_FALSE(Save(*disk, source_));
    s->Add(Msg("user", text));
    return s;
  }
  RecoveryBranchOptions opts() { return RecoveryBranchOptions{source_, "", "", {}}; }

  TempDir dir_;
  std::string source_ = dir_.Join("s.jsonl");
};

TEST_F(RecoveryBranchTest, NothingToRecover) {
  auto none = NewSession("sys");
  none->Add(Msg("assistant", "only me"));
  EXPECT_TRUE(SaveRecoveryBranch(*none, opts()).error().Is(kErrSessionRecoveryNotNeeded));

  // The file is a prefix of this session; with behind below it is the other way round. Both count
  // as one history.
  auto ahead = *LoadSession(source_);
  ahead->Add(Msg("user", "ahead"));
  EXPECT_TRUE(SaveRecoveryBranch(*ahead, opts()).error().Is(kErrSessionRecoveryNotNeeded));
  auto behind = NewSession("sys");
  behind->Add(Msg("user", "start"));
  auto longer = *LoadSession(source_);
  longer->Add(Msg("user", "x"));
  ASSERT_FALSE(Save(*longer, source_));
  EXPECT_TRUE(SaveRecoveryBranch(*behind, opts()).error().Is(kErrSessionRecoveryNotNeeded));
  EXPECT_TRUE(recoveryFiles(dir_.path()).empty());
  EXPECT_EQ(SaveRecoveryBranch(*behind, {" ", "", "", {}}).error().Text(), "empty original session path");
}

TEST_F(RecoveryBranchTest, FreshRecoveryFileNameAndMetadata) {
  auto s = diverged("mine");
  auto info = SaveRecoveryBranch(*s, opts());
  ASSERT_TRUE(info) << info.error().Text();
  std::string digest = *digestSessionMessages(s->Snapshot());
  // s.jsonl has the id s, so the name joins the first 8 bytes of that id's hash, the first 8 of
  // the transcript digest and the default slot.
  std::string want = "recovery-" + HexEncode(Sha256("s").substr(0, 8)) + "-" +
                     HexEncode(digest.substr(0, 8)) + "-0000000000000000.jsonl";
  EXPECT_EQ(info->path, dir_.Join(want));
  EXPECT_EQ(info->digest, HexEncode(digest));
  EXPECT_FALSE(info->existing);
  // The user messages start and mine make 2 turns; with the system message the snapshot has 3
  // messages, the fork index below.
  EXPECT_EQ(info->turns, 2);
  EXPECT_EQ(info->preview, "start");
  const BranchMeta& m = info->meta;
  EXPECT_EQ(m.id, BranchID(want));
  EXPECT_EQ(m.name, "Recovered unsaved changes from stale runtime");
  EXPECT_EQ(m.parent_id, "s");
  EXPECT_EQ(m.recovery_root_id, "s");
  EXPECT_EQ(m.fork_turn, -1);
  EXPECT_EQ(m.fork_message_index, 3);
  EXPECT_EQ(m.revision, 1);
  EXPECT_TRUE(m.recovered);
  EXPECT_EQ(m.recovery_reason, "session snapshot conflict");
  EXPECT_EQ(m.recovery_digest, info->digest);
  // The session now saves to the recovery file; the source kept the other writer's.
  EXPECT_EQ(s->persisted().path, info->path);
  EXPECT_TRUE(s->persisted().verified);
  EXPECT_EQ((*LoadSession(source_))->Snapshot().back().content, "written by another runtime");

  // Unchanged again: the same file, nothing written.
  auto again = SaveRecoveryBranch(*s, opts());
  // The options still name the old source; the branch is found by its lineage, and the equal
  // digest ends the call before a write.
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->existing);
  EXPECT_EQ(again->path, info->path);

  // More messages later: the lineage file grows instead of a second file.
  s->Add(Msg("assistant", "answer"));
  s->Add(Msg("user", "more"));
  auto continued = SaveRecoveryBranch(*s, opts());
  ASSERT_TRUE(continued) << continued.error().Text();
  EXPECT_EQ(continued->path, info->path);
  // Continued rather than new, so the revision goes from 1 to 2; the file grows from 3 messages to
  // sys, start, mine, answer and more, which is 5.
  EXPECT_EQ(continued->meta.revision, 2);
  EXPECT_EQ(recoveryFiles(dir_.path()).size(), 1u);
  EXPECT_EQ((*LoadSession(info->path))->Snapshot().size(), 5u);

  // Recovering the recovery file stays in its lineage.
  auto over = *LoadSession(info->path);
  // Both copies start from the same 5 messages, and over is then overtaken by other on a file that
  // is itself a recovery file.
  auto other = *LoadSession(info->path);
  other->Add(Msg("user", "other runtime on the recovery file"));
  ASSERT_FALSE(Save(*other, info->path));
  over->Add(Msg("user", "diverging on the recovery file"));
  auto nested = SaveRecoveryBranch(*over, {info->path, "", "rewrite conflict", {}});
  ASSERT_TRUE(nested) << nested.error().Text();
  EXPECT_EQ(nested->meta.recovery_root_id, "s");
  EXPECT_EQ(nested->meta.recovery_reason, "rewrite conflict");
  EXPECT_TRUE(
      strings::HasPrefix(filepath::Base(nested->path), "recovery-" + HexEncode(Sha256("s").substr(0, 8))));
}

TEST_F(RecoveryBranchTest, AnExistingFileOfAnotherContentIsNeverOverwritten) {
  auto s = diverged("mine");
  std::string digest = *digestSessionMessages(s->Snapshot());
  // This is the name the call would pick first; with other content there, it has to move on to a
  // computed slot.
  std::string taken = recoverySessionPath(source_, "s", digest);
  fileutil::testing::WriteFileOrDie(taken, "{\"role\":\"user\",\"content\":\"somebody else's\"}\n");
  auto info = SaveRecoveryBranch(*s, opts());
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_NE(info->path, taken);
  EXPECT_EQ(ReadFileOrDie(taken), "{\"role\":\"user\",\"content\":\"somebody else's\"}\n");
  EXPECT_EQ((*LoadSession(info->path))->Snapshot().back().content, "mine");
}

TEST(RecoveryRootID, LegacySuffixesAndLineage) {
  TempDir dir;
  EXPECT_EQ(*recoveryRootID(dir.Join("abc-recovery-0123456789abcdef.jsonl")), "abc");
  EXPECT_EQ(*recoveryRootID(dir.Join("abc-recovery-0123456789abcdef-recovery-0123456789abcdef.jsonl")),
            "abc");
  EXPECT_EQ(*recoveryRootID(dir.Join("abc-recovery-0123456789ABCDEF.jsonl")),
            "abc-recovery-0123456789ABCDEF");
  EXPECT_EQ(*recoveryRootID(dir.Join("-recovery-0123456789abcdef.jsonl")), "session");
  std::string r = dir.Join("r.jsonl");
  BranchMeta meta;
  meta.recovered = true;
  // With no recovery root the parent counts, and its old suffix is stripped.
  meta.parent_id = "p-recovery-0123456789abcdef";
  ASSERT_FALSE(SaveBranchMeta(r, meta));
  EXPECT_EQ(*recoveryRootID(r), "p");
  meta.recovery_root_id = " root ";
  ASSERT_FALSE(SaveBranchMeta(r, meta));
  EXPECT_EQ(*recoveryRootID(r), "root");
  // A broken sidecar must surface as an error, not lead to a root taken from the name.
  fileutil::testing::WriteFileOrDie(r + ".meta", "{");
  EXPECT_TRUE(
      strings::HasPrefix(recoveryRootID(r).error().Text(), "resolve recovery root: decode branch meta"));
}

TEST_F(RecoveryBranchTest, AfterALockTimeout) {
  auto s = *LoadSession(source_);
  // The session is only ahead of its file, which SaveRecoveryBranch would refuse as not needed;
  // after a timeout it still gets a branch.
  s->Add(Msg("user", "unsaved at shutdown"));
  EXPECT_EQ(SaveRecoveryBranchAfterLockTimeout(*s, Error::New("boom"), opts()).error().Text(),
            "shutdown recovery requires a session file lock timeout: boom");
  Error other_path = MakeSessionFileLockTimeoutError(dir_.Join("t.jsonl"), std::chrono::seconds(5));
  EXPECT_EQ(SaveRecoveryBranchAfterLockTimeout(*s, other_path, opts()).error().Text(),
            "session lock timeout path \"" + dir_.Join("t.jsonl") + "\" does not match recovery source \"" +
                source_ + "\"");

  // The source's lock is held elsewhere: the branch is written without reading it.
  auto held = tryLockSessionFile(source_);
  ASSERT_TRUE(held);
  // Wrapped once, so the typed error and the sentinel both have to be found through the chain.
  Error timeout =
      Errorf("lock session file: %w", MakeSessionFileLockTimeoutError(source_, std::chrono::seconds(5)));
  auto info = SaveRecoveryBranchAfterLockTimeout(
      *s, timeout, {source_, "", "session file lock timeout during shutdown", {}});
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->meta.recovery_reason, "session file lock timeout during shutdown");
  EXPECT_EQ((*LoadSession(info->path))->Snapshot().back().content, "unsaved at shutdown");
}

}  // namespace
}  // namespace kestrune::agent
