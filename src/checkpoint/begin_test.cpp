// Opening a turn is a transaction: after a failure at any single file operation the
// journal in memory and on disk is exactly as before; when putting it back fails too,
// the store and the lease are blocked. Never anything in between.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <fstream>

#include "checkpoint/store.h"
#include "checkpoint/test_util.h"
#include "fileutil/os_error.h"
#include "fileutil/test_util.h"

namespace kestrune::checkpoint {
namespace {

using fileutil::testing::ListNames;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;
using testing::FaultPlan;
using testing::FaultyOps;

// Everything an observer can see of the journal: memory, durabilities and files.
struct Observed {
  std::string view;
  std::vector<std::string> durability;
  std::map<std::string, std::string> files;
  bool operator==(const Observed&) const = default;
};

StoreOptions Fast() {
  StoreOptions options;
  options.ops = testing::FastOps();
  return options;
}

class BeginTransaction : public ::testing::Test {
 protected:
  std::string dir() const { return tmp_.Join("s.ckpt"); }

  // A journal whose current turn was changed in memory only (its last write failed),
  // so opening the next turn must write it first; with `finished` turns before it.
  // The turns are written once and copied for every run.
  std::unique_ptr<Store> Prepare(int finished) {
    std::string templ = tmp_.Join(Sprintf("template-%d", finished));
    if (!std::filesystem::exists(templ)) {
      auto store = Store::NewWithTranscriptAndLease(templ, tmp_.path(), "", nullptr, Fast());
      for (int t = 0; t <= finished; t++) EXPECT_TRUE(store->BeginLeaseHeld(t, "p", t).ok());
    }
    std::filesystem::remove_all(dir());
    std::filesystem::copy(templ, dir());
    lease_ = mutation::NewLease();
    auto store = Store::NewWithTranscriptAndLease(dir(), tmp_.path(), "", lease_, Fast());
    diff::Change change = diff::Build("a.txt", "", "new\n", "create");
    change.correlation = "never-snapshotted";
    auto plan = testing::Failing(FaultPlan::Mode::kFailBefore, {0});
    store->SetPersistenceOpsForTest(FaultyOps(plan));
    EXPECT_FALSE(store->ResolveWriteReceipt(testing::Edit("call", "write_file", change, false)).recorded);
    store->SetPersistenceOpsForTest(testing::FastOps());
    EXPECT_EQ(store->List().back().durability, kDurabilityMemory);
    EXPECT_EQ(store->List().size(), static_cast<size_t>(finished + 1));
    return store;
  }

  Observed Observe(const Store& store) const {
    Observed o;
    o.view = MustMarshal(Json(store.Journal()));
    for (const auto& m : store.List()) o.durability.push_back(m.durability);
    for (const auto& name : ListNames(dir())) o.files[name] = ReadFileOrDie(dir() + "/" + name);
    return o;
  }

  // Calls the file operations make in a clean opening of the next turn.
  int CountCalls(int finished) {
    auto store = Prepare(finished);
    auto plan = testing::Counting();
    store->SetPersistenceOpsForTest(FaultyOps(plan));
    EXPECT_TRUE(store->BeginLeaseHeld(finished + 1, "next", 9).ok());
    return plan->calls;
  }

  // Every call but the reads of the capture after its first: a failing read there
  // ends the opening before anything changed, as the first one shows.
  static std::vector<int> FailurePoints(int finished, int calls) {
    int capture_calls = 1 + (finished + 1) + 1;  // listing, turn files, metadata
    std::vector<int> points = {0, 1};
    for (int k = capture_calls; k < calls; k++) points.push_back(k);
    return points;
  }

  void ExpectEverySingleFailureLeavesTheJournalAsBefore(int finished, std::vector<FaultPlan::Mode> modes) {
    int calls = CountCalls(finished);
    ASSERT_GT(calls, 3);
    for (auto mode : modes) {
      for (int k : FailurePoints(finished, calls)) {
        SCOPED_TRACE(Sprintf("finished %d, mode %d, failing call %d", finished, static_cast<int>(mode), k));
        auto store = Prepare(finished);
        Observed before = Observe(*store);
        store->SetPersistenceOpsForTest(FaultyOps(testing::Failing(mode, {k})));
        Error err = store->BeginLeaseHeld(finished + 1, "next", 9);
        store->SetPersistenceOpsForTest(testing::FastOps());
        ASSERT_TRUE(err);
        if (store->MutationError()) {
          ExpectBlocked(*store, finished + 1);
        } else {
          EXPECT_EQ(Observe(*store), before);
          EXPECT_TRUE(lease_->BlockedRecoveryID().empty());
        }
      }
    }
  }

  void ExpectBlocked(const Store& store, int64_t turn) {
    EXPECT_TRUE(store.MutationError().Is(kErrRecoveryBlocked));
    EXPECT_EQ(lease_->BlockedRecoveryID(), Sprintf("checkpoint-begin-rollback-%d", turn));
    EXPECT_FALSE(lease_->Acquire(Context::Background(), "agent-writer"));
  }

  TempDir tmp_;
  std::shared_ptr<mutation::Lease> lease_;
};

TEST_F(BeginTransaction, EverySingleFailureLeavesTheJournalAsBefore) {
  ExpectEverySingleFailureLeavesTheJournalAsBefore(2, {FaultPlan::Mode::kFailBefore, FaultPlan::Mode::kFailAfter});
}

// With 64 finished turns retention drops one inside the transaction.
TEST_F(BeginTransaction, EverySingleFailureWithRetentionLeavesTheJournalAsBefore) {
  ExpectEverySingleFailureLeavesTheJournalAsBefore(64, {FaultPlan::Mode::kFailBefore});
}

TEST_F(BeginTransaction, FailedRollbackBlocksStoreAndLease) {
  int calls = CountCalls(2);
  int blocked = 0;
  for (int k : FailurePoints(2, calls)) {
    for (int j = k + 1; j < k + 8; j++) {
      auto store = Prepare(2);
      Observed before = Observe(*store);
      auto plan = testing::Failing(FaultPlan::Mode::kFailBefore, {k, j});
      store->SetPersistenceOpsForTest(FaultyOps(plan));
      Error err = store->BeginLeaseHeld(3, "next", 9);
      store->SetPersistenceOpsForTest(testing::FastOps());
      if (!err) continue;
      if (store->MutationError()) {
        SCOPED_TRACE(err.Text());
        ExpectBlocked(*store, 3);
        EXPECT_TRUE(store->BeginLeaseHeld(4, "again", 10).Is(kErrRecoveryBlocked));
        blocked++;
      } else {
        EXPECT_EQ(Observe(*store), before) << k << " " << j;
      }
    }
  }
  EXPECT_GT(blocked, 0);
}

TEST_F(BeginTransaction, AssociationIdFailureChangesNothing) {
  std::filesystem::create_directories(tmp_.Join("ws"));
  bool fail = false;
  StoreOptions options;
  options.random = [&](size_t n) -> Result<std::string> {
    if (fail) return Fail(Error::New("no entropy"));
    return std::string(n, 'x');
  };
  auto store = Store::NewWithTranscriptAndLease(dir(), tmp_.Join("ws"), "", nullptr, std::move(options));
  ASSERT_TRUE(store->BeginLeaseHeld(0, "p", 0).ok());
  Observed before = Observe(*store);
  fail = true;
  Error err = store->BeginLeaseHeld(1, "q", 1);
  EXPECT_EQ(err.Text(), "create checkpoint association id: create restore plan id: no entropy");
  EXPECT_EQ(Observe(*store), before);
  auto opened = store->EnsureWriterCheckpointLeaseHeld(1, "direct writer", 0);
  EXPECT_FALSE(opened.opened);
  EXPECT_TRUE(opened.err.ok());
}

TEST_F(BeginTransaction, JournalFileThatIsALinkStopsTheOpening) {
  auto store = Prepare(1);
  Observed before = Observe(*store);
  std::filesystem::create_symlink("/etc/hostname", dir() + "/turn-9.json");
  before.files["turn-9.json"] = ReadFileOrDie(dir() + "/turn-9.json");
  Error err = store->BeginLeaseHeld(2, "next", 5);
  EXPECT_EQ(err.Text(),
            "capture checkpoint transition durability state: checkpoint Begin durability file \"turn-9.json\" is not regular");
  EXPECT_EQ(Observe(*store), before);
}

TEST_F(BeginTransaction, BestEffortBeginSkipsABlockedLease) {
  auto store = Prepare(1);
  Observed before = Observe(*store);
  ASSERT_TRUE(lease_->Block("other-recovery", Error::New("busy")).ok());
  store->Begin(2, "next", 5);
  EXPECT_EQ(Observe(*store), before);
  ASSERT_TRUE(lease_->Resolve("other-recovery").ok());
  store->Begin(2, "next", 5);
  EXPECT_EQ(store->NextTurn(), 3);
}

// A disk that fills up during a turn begin: the begin fails with the disk's own
// error, putting the old files back needs no space, and the store and its lease stay
// usable. Every write from the n-th on finds the disk full; the rest of the file
// operations work, as they do on a full disk.
PersistenceOps NoSpaceFrom(int n, PersistenceOps base) {
  auto writes = std::make_shared<int>(0);
  auto full = [writes, n] { return (*writes)++ >= n; };
  auto no_space = [](const std::string& path) { return fileutil::PathError("write", path, ENOSPC); };
  PersistenceOps ops = base;
  ops.write_file_strict = [=](const std::string& path, std::string_view data, mode_t mode) {
    return full() ? no_space(path) : base.write_file_strict(path, data, mode);
  };
  ops.write_file_strict_state = [=](const std::string& path, std::string_view data, mode_t mode) {
    return full() ? fileutil::StrictResult{false, no_space(path)}
                  : base.write_file_strict_state(path, data, mode);
  };
  return ops;
}

TEST_F(BeginTransaction, FullDiskFailsTheBeginAndBlocksNothing) {
  // Finalizing the current turn, the new turn and the metadata: three writes at most.
  for (int n = 0; n < 3; n++) {
    SCOPED_TRACE(Sprintf("the disk is full from write %d on", n));
    auto store = Prepare(2);
    Observed before = Observe(*store);
    store->SetPersistenceOpsForTest(NoSpaceFrom(n, testing::FastOps()));
    Error err = store->BeginLeaseHeld(3, "next", 9);
    EXPECT_NE(err.Text().find("no space left on device"), std::string::npos) << err.Text();
    EXPECT_TRUE(store->MutationError().ok()) << store->MutationError().Text();
    EXPECT_TRUE(lease_->BlockedRecoveryID().empty());
    EXPECT_EQ(Observe(*store), before);
    store->SetPersistenceOpsForTest(testing::FastOps());
    EXPECT_TRUE(store->BeginLeaseHeld(3, "next", 9).ok());
  }
}

// The same on a real full file system, where one can be mounted.
TEST_F(BeginTransaction, FullFileSystemFailsTheBeginAndBlocksNothing) {
  std::string mount = tmp_.Join("small");
  std::filesystem::create_directories(mount);
  if (::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mount};
  std::string journal = mount + "/s.ckpt";
  auto store = Store::NewWithTranscriptAndLease(journal, tmp_.path(), "", lease_ = mutation::NewLease());
  for (int t = 0; t < 3; t++) ASSERT_TRUE(store->BeginLeaseHeld(t, "p", t).ok());
  std::map<std::string, std::string> files;
  for (const auto& name : ListNames(journal)) files[name] = ReadFileOrDie(journal + "/" + name);
  {
    std::ofstream filler(mount + "/filler");
    std::string block(4096, 'x');
    while (filler.write(block.data(), block.size())) {
    }
  }
  Error err = store->BeginLeaseHeld(3, "next", 9);
  EXPECT_NE(err.Text().find("no space left on device"), std::string::npos) << err.Text();
  EXPECT_TRUE(store->MutationError().ok()) << store->MutationError().Text();
  EXPECT_TRUE(lease_->BlockedRecoveryID().empty());
  std::map<std::string, std::string> after;
  for (const auto& name : ListNames(journal)) after[name] = ReadFileOrDie(journal + "/" + name);
  EXPECT_EQ(after, files);
  std::filesystem::remove(mount + "/filler");
  EXPECT_TRUE(store->BeginLeaseHeld(3, "next", 9).ok());
}

}  // namespace
}  // namespace kestrune::checkpoint
