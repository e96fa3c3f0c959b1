// The checkpoint manager over the real checkpoint store in temporary workspaces:
// turn numbers and boundaries, the binding epoch, receipt routes and the truncate.
#include "control/checkpoint_manager.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "checkpoint/errors.h"
#include "checkpoint/plans.h"
#include "checkpoint/store.h"
#include "checkpoint/test_util.h"
#include "fileutil/test_util.h"
#include "mutation/lease.h"

namespace kestrune::control {
namespace {

using checkpoint::TranscriptIdentityOf;
using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;

// Eight lines, two for each of four turns begun at indexes 0, 2, 4 and 6. kCut keeps the first
// four lines, which is the transcript as it stood before turn 2.
constexpr std::string_view kFull = "m0\nm1\nm2\nm3\nm4\nm5\nm6\nm7\n";
constexpr std::string_view kCut = "m0\nm1\nm2\nm3\n";

// File operations under which every write of the journal fails.
checkpoint::PersistenceOps BrokenWrites() {
  // Starts from the working fast operations and replaces only the writing ones, so reads go on as
  // before.
  checkpoint::PersistenceOps ops = checkpoint::testing::FastOps();
  Error broken = Error::New("disk broken");
  // The lambdas copy the error because they outlive this function.
  ops.write_file_strict = [broken](const std::string&, std::string_view, mode_t) { return broken; };
  ops.write_file_strict_state = [broken](const std::string&, std::string_view, mode_t) {
    fileutil::StrictResult r;
    r.err = broken;
    return r;
  };
  ops.append_synced = [broken](const std::string&, const checkpoint::FileMark&, off_t, std::string_view,
                               off_t) -> Result<checkpoint::FileMark> { return Fail(broken); };
  return ops;
}

// Each test gets its own temporary directory and a manager with no store bound, so a test that
// needs one calls Bind first.
class Manager : public ::testing::Test {
 public:
  void SetUp() override { std::filesystem::create_directories(ws()); }
  std::string ws() const { return tmp_.Join("ws"); }
  // One journal directory per name, as in "old.ckpt" and "new.ckpt"; the workspace and the
  // transcript are the same for all of them.
  std::string dir(std::string_view name = "s") const { return tmp_.Join(std::string(name) + ".ckpt"); }
  std::string transcript() const { return tmp_.Join("s.jsonl"); }
  // Binds the journal named name, with fast file operations.
  void Bind(std::string_view name = "s") {
    m_.rebind(dir(name), ws(), transcript());
    // The operations belong to the store and not to the manager, so they have to be set again
    // after each rebind.
    store()->SetPersistenceOpsForTest(checkpoint::testing::FastOps());
  }
  // The returned pointer keeps its store usable after a later rebind, which the tests with two
  // journals rely on.
  std::shared_ptr<checkpoint::Store> store() const { return m_.restoreBinding().store; }
  uint64_t epoch() const { return m_.restoreBinding().epoch; }
  diff::Change Create(std::string path, std::string correlation) const {
    // Describes a file that does not exist yet, with "new" as its content; the before-image is
    // refused if path is already on disk.
    diff::Change c = diff::Build(path, "", "new", "create");
    c.correlation = std::move(correlation);
    return c;
  }
  // The writer's side of one edit: before-image, the write, the receipt.
  Error Edit(const diff::Change& change) {
    // Must come before the write, because the before-image is compared with what is on disk. If it
    // is refused, the file is not written.
    if (Error err = m_.snapshot(change)) return err;
    WriteFileOrDie(ws() + "/" + change.path, change.new_text);
    return m_.recordWriteReceipt(checkpoint::testing::Edit("call", "write_file", change, true));
  }

  // Declared before the manager and so destroyed after it: the directory is still there while the
  // store goes away.
  TempDir tmp_;
  CheckpointManager m_{mutation::NewLease()};
};

TEST_F(Manager, TurnNumbersAndBoundariesFollowTheJournal) {
  Bind();
  EXPECT_TRUE(m_.enabled());
  auto first = m_.beginLeaseHeld("a", 0);
  auto second = m_.beginLeaseHeld("b", 2);
  auto third = m_.beginLeaseHeld("c", 2);  // nothing was added between the two
  ASSERT_TRUE(first.opened && second.opened && third.opened);
  EXPECT_EQ((std::vector<int64_t>{first.turn, second.turn, third.turn}), (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(first.association_id, *store()->AssociationID(0));
  EXPECT_NE(first.association_id, second.association_id);
  // Turns 1 and 2 both began at index 2, and the smaller one is named.
  EXPECT_EQ(m_.turnsByMessageIndex(), (std::map<int64_t, int64_t>{{0, 0}, {2, 1}}));
  // Asked by number, turn 2 still has its own boundary, although the map above names only turn 1
  // for that index.
  EXPECT_EQ(m_.boundary(2).index, 2);
  EXPECT_FALSE(m_.boundary(3).found);
  EXPECT_TRUE(m_.hasTurn(2));
  EXPECT_FALSE(m_.hasTurn(3));

  // A second store over the same journal starts where the first left off.
  Bind();
  // The number comes from the journal on disk: it holds turns 0, 1 and 2, so the next is 3.
  EXPECT_EQ(m_.nextTurnForTest(), 3);
  EXPECT_EQ(m_.turnsByMessageIndex(), (std::map<int64_t, int64_t>{{0, 0}, {2, 1}}));
  EXPECT_EQ(m_.beginLeaseHeld("d", 4).turn, 3);
  EXPECT_EQ(m_.list().size(), 4u);
}

// The cases make the second begin fail in different ways: the store cannot write, the store
// reports success but has no association id, or a truncate is prepared and unfinished. The manager
// must look the same after each.
TEST_F(Manager, RefusedBeginsChangeNothing) {
  struct Case {
    std::string name;
    std::function<void(Manager&)> setup;
  } cases[] = {
      {"journal writes fail", [](Manager& t) { t.store()->SetPersistenceOpsForTest(BrokenWrites()); }},
      {"no association id",
       [](Manager& t) {
         // Reports success without touching the store, so asking for the association id of turn 1
         // finds none.
         t.m_.setStoreStandInsForTest(
             {.begin = [](checkpoint::Store&, int64_t, std::string_view, int64_t) { return Error(); }});
       }},
      {"truncate pending",
       [](Manager& t) {
         // ASSERT_TRUE returns from the enclosing function, so a failure here ends only this
         // lambda and not the test.
         ASSERT_TRUE(t.m_.prepareTruncate(0, TranscriptIdentityOf(kFull), TranscriptIdentityOf(kCut)));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the next case would load the turns of the previous one and its first begin
    // would not be turn 0.
    std::filesystem::remove_all(dir());
    WriteFileOrDie(transcript(), std::string(kFull));
    m_.setStoreStandInsForTest({});
    Bind();
    ASSERT_TRUE(m_.beginLeaseHeld("a", 0).opened);
    auto before = m_.restoreBinding();
    c.setup(*this);
    EXPECT_FALSE(m_.beginLeaseHeld("b", 2).opened);
    EXPECT_TRUE(m_.bindingCurrent(before));
    // Only the first begin counted: it took 0, and the refused one did not use up 1.
    EXPECT_EQ(m_.nextTurnForTest(), 1);
    EXPECT_EQ(m_.turnsByMessageIndex(), (std::map<int64_t, int64_t>{{0, 0}}));
  }
}

TEST_F(Manager, WriterOutsideATurnOpensADirectWriterCheckpoint) {
  Bind();
  uint64_t before = epoch();
  ASSERT_TRUE(Edit(Create("a.txt", "c1")).ok());
  // One rise for the checkpoint that the before-image opened; neither the write nor its receipt
  // adds another.
  EXPECT_EQ(epoch(), before + 1);
  ASSERT_EQ(m_.list().size(), 1u);
  EXPECT_EQ(m_.list()[0].prompt, "direct writer");
  EXPECT_EQ(m_.boundary(0).index, 0);
  // The index alone would prove nothing, since an unknown turn also reports 0.
  EXPECT_TRUE(m_.boundary(0).found);
  // A second edit goes to the same checkpoint.
  ASSERT_TRUE(Edit(Create("b.txt", "c2")).ok());
  EXPECT_EQ(m_.list().size(), 1u);
  // Both edits were settled by their receipts, so no route is left.
  EXPECT_EQ(m_.receiptRoutesForTest(), 0u);
  auto begun = m_.beginLeaseHeld("user", 5);
  // The direct writer's checkpoint took number 0, so the user's turn gets 1.
  EXPECT_EQ(begun.turn, 1);
  EXPECT_EQ(m_.boundary(1).index, 5);
}

// The rebind happens on the same thread, inside the store's write. That works only if the manager
// has let go of its lock while the checkpoint opens; otherwise the nested rebind could hang.
TEST_F(Manager, RebindWhileADirectWriterCheckpointOpens) {
  Bind();
  // The store's first journal write of the opening binds another journal.
  checkpoint::PersistenceOps ops = checkpoint::testing::FastOps();
  bool rebound = false;
  auto rebind_once = [&] {
    // The flag is set before the rebind starts, so further writes of the old store go straight
    // through and the journal is switched once.
    if (!std::exchange(rebound, true)) m_.rebind(dir("other"), ws(), "");
  };
  // The init capture copies the present operation before the assignment replaces it, so base is
  // the original and not this wrapper. The same wrapping is done for the state write and the
  // rename, so the test need not know which of them the store uses first.
  ops.write_file_strict = [&, base = ops.write_file_strict](const std::string& path, std::string_view data,
                                                            mode_t mode) {
    rebind_once();
    return base(path, data, mode);
  };
  ops.write_file_strict_state = [&, base = ops.write_file_strict_state](const std::string& path,
                                                                        std::string_view data, mode_t mode) {
    rebind_once();
    return base(path, data, mode);
  };
  ops.rename_durable = [&, base = ops.rename_durable](const std::string& from, const std::string& to) {
    rebind_once();
    return base(from, to);
  };
  // Set on the store bound at this moment; the one bound during the write has its own operations
  // and does not trigger the hook.
  store()->SetPersistenceOpsForTest(ops);
  EXPECT_EQ(m_.snapshot(Create("a.txt", "c1")).Text(),
            "checkpoint store changed while opening direct-writer checkpoint");
  EXPECT_TRUE(rebound);
  EXPECT_EQ(m_.receiptRoutesForTest(), 0u);
  // The journal bound in the middle is empty, and the failed opening must not have advanced its
  // number or left a boundary in it.
  EXPECT_EQ(m_.nextTurnForTest(), 0);
  EXPECT_TRUE(m_.turnsByMessageIndex().empty());
}

// The epoch rises exactly at a binding, a begin, a direct-writer open, a trimming
// truncate and cleared bounds; a binding captured before anything else stays current.
TEST_F(Manager, EpochRisesOnlyWhenTheBindingMoves) {
  WriteFileOrDie(transcript(), std::string(kFull));
  // Exists before the first step, so it can be modified in a turn, and a create aimed at it is
  // refused.
  WriteFileOrDie(ws() + "/kept.txt", "v1");
  // The steps run in order on one manager and build on each other: the direct writer takes turn 0,
  // the first begin turn 1 and the second begin turn 2. Moving a step changes the numbers that the
  // later ones expect.
  struct Step {
    std::string name;
    std::function<void(Manager&)> act;
    // How much the epoch must grow in this step; 0 also means that a binding captured before the
    // step stays current.
    int rise;
  } steps[] = {
      {"rebind", [](Manager& t) { t.Bind(); }, 1},
      {"direct writer", [](Manager& t) { EXPECT_TRUE(t.Edit(t.Create("d.txt", "d")).ok()); }, 1},
      {"begin", [](Manager& t) { EXPECT_TRUE(t.m_.beginLeaseHeld("a", 2).opened); }, 1},
      {"edit in a turn",
       [](Manager& t) {
         diff::Change c = diff::Build("kept.txt", "v1", "v2", "modify");
         c.correlation = "k";
         EXPECT_TRUE(t.Edit(c).ok());
       },
       0},
      {"refused edit", [](Manager& t) { EXPECT_FALSE(t.m_.snapshot(t.Create("kept.txt", "x")).ok()); }, 0},
      {"reads",
       [](Manager& t) {
         t.m_.list();
         t.m_.journal();
         t.m_.turnsByMessageIndex();
         t.m_.boundary(1);
         t.m_.hasTurn(1);
         EXPECT_TRUE(t.m_.provenanceSnapshot().Current);
         // Turn 1 and not 0, because the direct writer's checkpoint took the first number.
         EXPECT_EQ(*t.m_.currentReceiptTurn(), 1);
       },
       0},
      {"code restore",
       [](Manager& t) {
         // Called on the store directly. It puts back the content from before turn 1, so "v2"
         // becomes "v1" again, and the manager's epoch has no part in it.
         auto restored = t.store()->RestoreCode(1);
         EXPECT_TRUE(restored.err.ok()) << restored.err.Text();
         EXPECT_EQ(fileutil::testing::ReadFileOrDie(t.ws() + "/kept.txt"), "v1");
       },
       0},
      {"failed begin",
       [](Manager& t) {
         t.store()->SetPersistenceOpsForTest(BrokenWrites());
         EXPECT_FALSE(t.m_.beginLeaseHeld("b", 4).opened);
         // Working operations are put back because the next step begins a turn on the same store.
         t.store()->SetPersistenceOpsForTest(checkpoint::testing::FastOps());
       },
       0},
      {"second begin", [](Manager& t) { EXPECT_TRUE(t.m_.beginLeaseHeld("b", 4).opened); }, 1},
      {"truncate left unchanged",
       [](Manager& t) {
         // The transcript still holds the full text and no commit was marked, so the store reports
         // its journal unchanged and the manager keeps turn 2.
         auto prep = *t.m_.prepareTruncate(2, TranscriptIdentityOf(kFull), TranscriptIdentityOf(kCut));
         EXPECT_EQ(checkpoint::TruncateAuthorityOf(t.m_.truncatePrepared(prep)),
                   checkpoint::kTruncateUnchanged);
         // Withdraws the preparation, so that the later committed truncate can prepare its own.
         EXPECT_TRUE(t.m_.abortPreparedTruncate(prep).ok());
       },
       0},
      {"stale clear",
       [](Manager& t) {
         // The store is the bound one and only the epoch is one behind, so this proves that the
         // epoch is compared too.
         EXPECT_FALSE(t.m_.clearBoundsForBinding({t.store(), t.epoch() - 1}));
       },
       0},
      {"committed truncate",
       [](Manager& t) {
         auto prep = *t.m_.prepareTruncate(2, TranscriptIdentityOf(kFull), TranscriptIdentityOf(kCut));
         // The order matters: prepare, rewrite the transcript, mark it committed, then finish.
         // Turn 2 began at index 4, and the cut text has exactly the four lines before it.
         WriteFileOrDie(t.transcript(), std::string(kCut));
         EXPECT_TRUE(t.m_.markTruncateTranscriptCommitted(prep).ok());
         EXPECT_TRUE(t.m_.truncatePrepared(prep).ok());
       },
       1},
      {"clear", [](Manager& t) { EXPECT_TRUE(t.m_.clearBoundsForBinding(t.m_.restoreBinding())); }, 1},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto before = m_.restoreBinding();
    s.act(*this);
    EXPECT_EQ(epoch(), before.epoch + s.rise);
    EXPECT_EQ(m_.bindingCurrent(before), s.rise == 0);
  }
  EXPECT_EQ(m_.turnsByMessageIndex(), (std::map<int64_t, int64_t>{}));
  // Three numbers had been given out; the truncate from turn 2 set the next one back to 2, and
  // clearing the boundaries left it there.
  EXPECT_EQ(m_.nextTurnForTest(), 2);
}

TEST_F(Manager, StaleBindingsReadNothingAndClearNothing) {
  Bind();
  ASSERT_TRUE(m_.beginLeaseHeld("a", 3).opened);
  auto captured = m_.restoreBinding();
  EXPECT_EQ(m_.boundaryForBinding(captured, 0).index, 3);
  // Raises the epoch with the same store still bound, which is enough to make the captured binding
  // stale.
  ASSERT_TRUE(m_.beginLeaseHeld("b", 5).opened);
  auto stale = m_.boundaryForBinding(captured, 0);
  // Turn 0 still has a boundary, but a stale binding is not told about it: both flags are false.
  EXPECT_FALSE(stale.found || stale.current);
  EXPECT_FALSE(m_.clearBoundsForBinding(captured));
  EXPECT_EQ(m_.turnsByMessageIndex().size(), 2u);
  // Another store bound over the same epoch count is not the captured binding either.
  auto now = m_.restoreBinding();
  EXPECT_FALSE(m_.bindingCurrent({nullptr, now.epoch}));
}

TEST_F(Manager, ProvenanceSnapshotSaysWhetherTheBindingHeld) {
  Bind();
  ASSERT_TRUE(m_.beginLeaseHeld("a", 0).opened);
  auto quiet = m_.provenanceSnapshot();
  EXPECT_TRUE(quiet.Current);
  EXPECT_EQ(quiet.ControllerEpoch, epoch());
  EXPECT_EQ(quiet.Journal.turns.size(), 1u);
  // A turn begins while the journal is being read.
  m_.setStoreStandInsForTest({.journal = [&](const checkpoint::Store& s) {
    EXPECT_TRUE(m_.beginLeaseHeld("b", 2).opened);
    return s.Journal();
  }});
  uint64_t at_start = epoch();
  auto raced = m_.provenanceSnapshot();
  EXPECT_FALSE(raced.Current);
  // The begin has raised the live epoch by one, yet the snapshot reports the value from before the
  // read, matching the binding it started from.
  EXPECT_EQ(raced.ControllerEpoch, at_start);
}

// With checkpoints off, reads come back empty and the truncate steps succeed with nothing to do,
// but the receipt calls fail, because their callers need a store to answer.
TEST_F(Manager, WithoutAStore) {
  EXPECT_FALSE(m_.enabled());
  // Even an empty correlation is accepted here; with a store bound it is an error.
  EXPECT_TRUE(m_.snapshot(Create("a.txt", "")).ok());
  EXPECT_FALSE(m_.beginLeaseHeld("a", 0).opened);
  EXPECT_TRUE(m_.list().empty());
  EXPECT_FALSE(m_.hasTurn(0));
  auto snap = m_.provenanceSnapshot();
  EXPECT_TRUE(snap.Current);
  EXPECT_TRUE(snap.Journal.turns.empty() && snap.Journal.receipts.empty());
  EXPECT_EQ(m_.recordUserAuthorizedReceipt({}).err.Text(),
            "record user-authorized receipt: no active checkpoint store");
  EXPECT_EQ(m_.currentReceiptTurn().error().Text(), "current receipt turn: no active checkpoint store");
  auto lookup = m_.lookupReceipt("receipt-1");
  EXPECT_EQ(lookup.err.Text(), "lookup receipt: no active checkpoint store");
  EXPECT_TRUE(lookup.receipt.receipt_id.empty());
  auto prep = m_.prepareTruncate(1, TranscriptIdentityOf(kFull), TranscriptIdentityOf(kCut));
  ASSERT_TRUE(prep);
  // The empty preparation is still passed through the remaining steps, as a caller that does not
  // check for checkpoints would do.
  EXPECT_TRUE(prep->id.empty());
  EXPECT_TRUE(m_.markTruncateTranscriptCommitted(*prep).ok());
  EXPECT_TRUE(m_.abortPreparedTruncate(*prep).ok());
  uint64_t before = epoch();
  EXPECT_TRUE(m_.truncatePrepared(*prep).ok());
  // The bookkeeping is trimmed even without a store, so the epoch rises here as well.
  EXPECT_EQ(epoch(), before + 1);
}

TEST_F(Manager, RouteCapacityIsBounded) {
  Bind();
  ASSERT_TRUE(m_.beginLeaseHeld("a", 0).opened);
  for (size_t i = 0; i < kMaxCheckpointReceiptRoutes; ++i) {
    // Each before-image with a correlation of its own takes up a route until its receipt arrives,
    // and none arrives in this loop.
    ASSERT_TRUE(m_.snapshot(Create("f" + std::to_string(i), "c" + std::to_string(i))).ok()) << i;
  }
  EXPECT_EQ(m_.snapshot(Create("late", "late")).Text(), "checkpoint writer route capacity 1024 reached");
  WriteFileOrDie(ws() + "/f0", "new");
  ASSERT_TRUE(
      m_.recordWriteReceipt(checkpoint::testing::Edit("call", "write_file", Create("f0", "c0"), true)).ok());
  // Settling c0 brings the count from 1024 to 1023, which makes room for exactly one more.
  EXPECT_EQ(m_.receiptRoutesForTest(), kMaxCheckpointReceiptRoutes - 1);
  // The same correlation was refused above. That it is accepted now shows that the refusal did not
  // leave it registered.
  EXPECT_TRUE(m_.snapshot(Create("late", "late")).ok());
}

TEST_F(Manager, RoutesLiveUntilTheReceiptSettles) {
  Bind();
  ASSERT_TRUE(m_.beginLeaseHeld("a", 0).opened);
  diff::Change change = Create("a.txt", "c1");
  ASSERT_TRUE(m_.snapshot(change).ok());
  // One correlation can have one edit in flight; a second before-image under it would leave
  // unclear which edit the receipt belongs to.
  EXPECT_EQ(m_.snapshot(change).Text(), "checkpoint writer correlation \"c1\" is already routed");
  WriteFileOrDie(ws() + "/a.txt", "new");
  auto edit = checkpoint::testing::Edit("call", "write_file", change, true);
  // A receipt the store could not keep is not settled: the route stays.
  store()->SetPersistenceOpsForTest(BrokenWrites());
  EXPECT_FALSE(m_.recordWriteReceipt(edit).ok());
  EXPECT_EQ(m_.receiptRoutesForTest(), 1u);
  EXPECT_EQ(m_.snapshot(change).Text(), "checkpoint writer correlation \"c1\" is already routed");
  store()->SetPersistenceOpsForTest(checkpoint::testing::FastOps());
  // The same receipt is accepted on a second try, which is what keeping the route after the
  // failure is for.
  EXPECT_TRUE(m_.recordWriteReceipt(edit).ok());
  EXPECT_EQ(m_.receiptRoutesForTest(), 0u);
  // Once settled, the route is gone, so a repeated receipt finds no store and is not recorded
  // twice.
  EXPECT_EQ(m_.recordWriteReceipt(edit).Text(),
            "record write receipt: no store route for correlation \"c1\"");

  struct Case {
    diff::Change change;
    std::string want;
  } refused[] = {
      {Create("b.txt", ""), "checkpoint writer snapshot is missing correlation"},
      {Create("a.txt", "c2"),
       "snapshot writer \"a.txt\": preview before-state mismatch: create target now exists"},
  };
  for (const auto& c : refused) EXPECT_EQ(m_.snapshot(c.change).Text(), c.want);
  EXPECT_EQ(m_.receiptRoutesForTest(), 0u);  // a refused before-image leaves no route
  EXPECT_EQ(m_.recordWriteReceipt(checkpoint::testing::Edit("call", "write_file", Create("b.txt", ""), true))
                .Text(),
            "record write receipt: missing writer correlation");
}

TEST_F(Manager, ReceiptFollowsItsBeforeImageAcrossARebind) {
  Bind("old");
  ASSERT_TRUE(m_.beginLeaseHeld("a", 0).opened);
  // Held so that the old journal can still be read after the rebind.
  auto old_store = store();
  diff::Change change = Create("a.txt", "c1");
  ASSERT_TRUE(m_.snapshot(change).ok());
  Bind("new");
  // Gives the new store an open turn too, so that a receipt sent to the wrong store would have a
  // place to land and the last check would catch it.
  ASSERT_TRUE(m_.beginLeaseHeld("b", 0).opened);
  WriteFileOrDie(ws() + "/a.txt", "new");
  ASSERT_TRUE(m_.recordWriteReceipt(checkpoint::testing::Edit("call", "write_file", change, true)).ok());
  ASSERT_EQ(old_store->Journal().turns.back().receipts.size(), 1u);
  EXPECT_EQ(old_store->Journal().turns.back().receipts[0].path, "a.txt");
  EXPECT_TRUE(store()->Journal().turns.back().receipts.empty());
}

// Two edits use correlation c1 one after the other, with the second registered before the first
// call has finished. The first call must then leave the second's route alone, although the key is
// the same.
TEST_F(Manager, SettledReceiptRemovesOnlyItsOwnRoute) {
  Bind();
  ASSERT_TRUE(m_.beginLeaseHeld("a", 0).opened);
  diff::Change first = Create("a.txt", "c1");
  ASSERT_TRUE(m_.snapshot(first).ok());
  WriteFileOrDie(ws() + "/a.txt", "new");
  // Starts from "new", the content the first edit wrote, because the before-image is checked
  // against the disk.
  diff::Change again = diff::Build("a.txt", "new", "newer", "modify");
  again.correlation = "c1";
  // While the first receipt is with the store, another writer settles the same
  // correlation and registers it anew.
  bool nested = false;
  m_.setStoreStandInsForTest({.resolve_receipt = [&](checkpoint::Store& s, const checkpoint::EditReceipt& r) {
    if (nested) return s.ResolveWriteReceipt(r);
    nested = true;
    EXPECT_TRUE(m_.recordWriteReceipt(r).ok());
    EXPECT_TRUE(m_.snapshot(again).ok());
    return checkpoint::RecordResult{true, {}};  // the store has it from the nested call
  }});
  m_.recordWriteReceipt(checkpoint::testing::Edit("call", "write_file", first, true));
  // The outer call also settles c1 after the nested one did. Removing by correlation alone would
  // leave 0 routes here.
  EXPECT_EQ(m_.receiptRoutesForTest(), 1u);
  m_.setStoreStandInsForTest({});
  WriteFileOrDie(ws() + "/a.txt", "newer");
  Error err = m_.recordWriteReceipt(checkpoint::testing::Edit("call2", "write_file", again, true));
  EXPECT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(store()->Journal().turns.back().receipts.size(), 2u);
}

// Each case leaves the transcript in a different state when the truncate finishes, and the
// authority in the result decides whether turns 2 and 3 are forgotten or kept.
TEST_F(Manager, TruncatePreparedByAuthority) {
  auto failing_removes = [] {
    checkpoint::PersistenceOps ops = checkpoint::testing::FastOps();
    // Only removal fails and the writes still work, so the truncate can be committed while its
    // files cannot be cleaned up.
    ops.remove_durable = [](const std::string&) {
      fileutil::RemoveResult r;
      r.err = Error::New("disk broken");
      return r;
    };
    return ops;
  };
  struct Case {
    std::string name;
    std::string transcript;  // what the conversation holds when the truncate finishes
    bool mark_committed;
    bool broken_removes;
    std::string_view want_authority;
    // Whether the manager drops the turns from 2 on: true for the committed and indeterminate
    // results, false for the unchanged one.
    bool trimmed;
  } cases[] = {
      {"unchanged", std::string(kFull), false, false, checkpoint::kTruncateUnchanged, false},
      {"committed", std::string(kCut), true, false, checkpoint::kTruncateCommitted, true},
      {"committed, files left", std::string(kCut), true, true, checkpoint::kTruncateCommitted, true},
      {"indeterminate", "m0\nmX\n", false, false, checkpoint::kTruncateIndeterminate, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir());
    WriteFileOrDie(transcript(), std::string(kFull));
    Bind();
    // Boundaries at 0, 2, 4 and 6, so cutting from turn 2 means keeping four lines of the
    // transcript.
    for (int64_t i = 0; i < 4; ++i) ASSERT_TRUE(m_.beginLeaseHeld("p", 2 * i).opened);
    auto prep = m_.prepareTruncate(2, TranscriptIdentityOf(kFull), TranscriptIdentityOf(kCut));
    ASSERT_TRUE(prep) << prep.error().Text();
    // In the indeterminate case this text matches neither the before nor the after identity given
    // to the preparation.
    WriteFileOrDie(transcript(), c.transcript);
    if (c.mark_committed) {
      ASSERT_TRUE(m_.markTruncateTranscriptCommitted(*prep).ok());
    }
    // Set only now, so that preparing and marking still run with working removals.
    if (c.broken_removes) store()->SetPersistenceOpsForTest(failing_removes());
    auto before = m_.restoreBinding();
    Error err = m_.truncatePrepared(*prep);
    // No error also reads as committed, so the clean case can be compared in the same way as the
    // failing ones.
    EXPECT_EQ(checkpoint::TruncateAuthorityOf(err), c.want_authority) << err.Text();
    // Committed with files left still returns an error, although the turns are forgotten just as
    // in the clean case.
    EXPECT_EQ(err.ok(), c.name == "committed");
    auto want_bounds = c.trimmed ? std::map<int64_t, int64_t>{{0, 0}, {1, 2}}
                                 : std::map<int64_t, int64_t>{{0, 0}, {1, 2}, {2, 4}, {3, 6}};
    // Turns 0 to 3 were begun, so the next is 4 when nothing is trimmed and 2 when the truncate
    // starts at turn 2.
    EXPECT_EQ(m_.nextTurnForTest(), c.trimmed ? 2 : 4);
    EXPECT_EQ(m_.turnsByMessageIndex().size(), want_bounds.size());
    EXPECT_EQ(epoch(), before.epoch + (c.trimmed ? 1 : 0));
  }
}

TEST_F(Manager, RebindDuringACommittedTruncate) {
  WriteFileOrDie(transcript(), std::string(kFull));
  Bind();
  for (int64_t i = 0; i < 4; ++i) ASSERT_TRUE(m_.beginLeaseHeld("p", 2 * i).opened);
  auto prep = *m_.prepareTruncate(2, TranscriptIdentityOf(kFull), TranscriptIdentityOf(kCut));
  WriteFileOrDie(transcript(), std::string(kCut));
  ASSERT_TRUE(m_.markTruncateTranscriptCommitted(prep).ok());
  m_.setStoreStandInsForTest(
      {.truncate = [&](checkpoint::Store& s, const checkpoint::TruncatePreparation& p) {
        // The real truncate runs first, so the old journal is already committed when the other one
        // is bound.
        Error err = s.TruncatePrepared(p);
        Bind("other");
        return err;
      }});
  Error err = m_.truncatePrepared(prep);
  // The store reported no error, so this one comes from the manager, which found another binding
  // when it came to trim.
  EXPECT_EQ(err.Text(), "checkpoint store changed after committed truncate");
  EXPECT_EQ(checkpoint::TruncateAuthorityOf(err), checkpoint::kTruncateCommitted);
  EXPECT_EQ(err.As<checkpoint::TruncateError>()->authority, checkpoint::kTruncateCommitted);
  // The newly bound journal is left as it was bound.
  EXPECT_EQ(m_.nextTurnForTest(), 0);
  EXPECT_TRUE(m_.provenanceSnapshot().Current);
}

}  // namespace
}  // namespace kestrune::control
