// Code rewind: previews with their conflicts and alias checks, applies with modes and
// undo, and the all-or-nothing guarantee across a crash at any file operation.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "checkpoint/store.h"
#include "checkpoint/test_util.h"
#include "fileutil/test_util.h"

namespace kestrune::checkpoint {
namespace {

using fileutil::testing::Exists;
using fileutil::testing::ListNames;
using fileutil::testing::ModeOf;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;
using testing::Edit;
using testing::FaultPlan;

// fn is called with the number of each workspace file's write (0 for the first) just
// before it is put in place.
void BeforeEachWrite(PersistenceOps& ops, std::function<void(int)> fn) {
  // Shared, because the counter must outlive this function and be the same one in every commit
  // closure.
  auto count = std::make_shared<int>(0);
  ops.restore_stage = [base = ops.restore_stage, fn = std::move(fn), count](
                          const fileutil::Root* root, std::string_view name, std::string_view data,
                          mode_t mode) -> Result<StagedWrite> {
    auto staged = base(root, name, data, mode);
    if (!staged) return staged;
    // Counting happens in commit, not in stage: a whole batch is staged before its first file is
    // put in place, so a count at staging would reach the last file before any had changed. Sync
    // passes through untouched.
    return StagedWrite{staged->sync, [fn, count, commit = staged->commit] {
                         fn((*count)++);
                         return commit();
                       }};
  };
}

// The workspace as a table: name -> (mode, bytes).
using Tree = std::map<std::string, std::pair<int, std::string>>;

// Workspace and journal directory sit side by side in one temporary directory, so the store's own
// files do not show up in a Snapshot of the workspace. Scenario sets both up and records before_
// and after_, the two trees the tests compare with.
class Restore : public ::testing::Test {
 protected:
  std::string ws() const { return tmp_.Join("ws"); }
  std::string dir() const { return tmp_.Join("s.ckpt"); }
  std::string at(const std::string& name) const { return ws() + "/" + name; }

  // Opening over an existing journal directory is also how the tests bring about recovery, so
  // those that reopen let go of the earlier store first.
  std::unique_ptr<Store> Open(PersistenceOps ops = testing::FastOps()) {
    StoreOptions options;
    options.ops = std::move(ops);
    return Store::NewWithTranscriptAndLease(dir(), ws(), "", nullptr, std::move(options));
  }

  // One agent write through the journal: snapshot, change the file, resolve.
  void AgentWrite(Store& store, const std::string& name, std::optional<std::string> next, std::string corr) {
    bool exists = Exists(at(name));
    std::string old_text = exists ? ReadFileOrDie(at(name)) : "";
    // A file that exists is modified when there is new text and deleted when there is none; one
    // that does not exist is created.
    diff::Change change = diff::Build(name, old_text, next.value_or(""), exists ? (next ? "modify" : "delete") : "create");
    change.correlation = std::move(corr);
    // The snapshot has to come before the file changes, or the old bytes would be lost to the
    // journal. A failing ASSERT leaves only this helper, and the calling test runs on.
    ASSERT_TRUE(store.SnapshotChecked(change).ok()) << name;
    if (next) {
      // An existing file keeps its mode, so b.sh stays 0755 and k.key 0600 after the agent's write
      // and the tests can tell a restored mode from a fixed one.
      int mode = exists ? ModeOf(at(name)) : 0644;
      WriteFileOrDie(at(name), *next, static_cast<mode_t>(mode));
    } else {
      std::filesystem::remove(at(name));
    }
    // Resolved after the file has changed, so that the receipt agrees with the disk and an
    // undisturbed preview shows no conflict.
    auto resolved = store.ResolveWriteReceipt(Edit("call-" + change.correlation, "edit_file", change, true));
    ASSERT_TRUE(resolved.recorded);
    ASSERT_TRUE(resolved.err.ok()) << resolved.err.Text();
  }

  // Before: a.txt (0644), b.sh (0755), k.key (0600), no c.txt. Turn 0 changes all
  // three and creates c.txt; the journal is left open and durable.
  std::unique_ptr<Store> Scenario(PersistenceOps ops = testing::FastOps()) {
    // Both directories are wiped so that a test can call this in a loop and start each round from
    // the same state.
    std::filesystem::remove_all(ws());
    std::filesystem::remove_all(dir());
    std::filesystem::create_directories(ws());
    WriteFileOrDie(at("a.txt"), "alpha\n", 0644);
    WriteFileOrDie(at("b.sh"), "#!/bin/sh\necho b\n", 0755);
    WriteFileOrDie(at("k.key"), "secret\n", 0600);
    before_ = Snapshot();
    auto store = Open(std::move(ops));
    // EXPECT rather than ASSERT, as ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(store->BeginLeaseHeld(0, "change things", 0).ok());
    // The order of these writes becomes the plan's order: a.txt is item 0, b.sh 1, c.txt 2 and
    // k.key 3. Tests that name the second write or the copy numbered 1 depend on it.
    AgentWrite(*store, "a.txt", "ALPHA\n", "w1");
    AgentWrite(*store, "b.sh", "#!/bin/sh\necho B\n", "w2");
    AgentWrite(*store, "c.txt", "created\n", "w3");
    AgentWrite(*store, "k.key", "rotated\n", "w4");
    after_ = Snapshot();
    return store;
  }

  Tree Snapshot() const {
    Tree tree;
    // Lists the top level and reads every name as a file, so it suits only a flat workspace. A
    // leftover temporary file would appear as an extra entry and break the comparison.
    for (const auto& name : ListNames(ws())) tree[name] = {ModeOf(at(name)), ReadFileOrDie(at(name))};
    return tree;
  }

  // An empty result means that neither an intent nor a copy was left behind in the journal
  // directory.
  std::vector<std::string> RecoveryFiles() const {
    std::vector<std::string> out;
    for (const auto& name : ListNames(dir())) {
      if (name.starts_with(".workspace-rewind-")) out.push_back(name);
    }
    return out;
  }

  TempDir tmp_;
  Tree before_, after_;
};

// With the real durable writes.
TEST_F(Restore, ApplyPutsBackBytesAndModesAndUndoReturns) {
  auto store = Scenario(defaultPersistenceOps());
  auto plan = store->PreviewRestore(0);
  ASSERT_TRUE(plan) << plan.error().Text();
  ASSERT_EQ(plan->items.size(), 4u);
  for (const auto& item : plan->items) EXPECT_EQ(item.conflict, "") << item.path;
  auto applied = store->ApplyRestoreWithUndo(plan->id, false);
  ASSERT_TRUE(applied.err.ok()) << applied.err.Text();
  // c.txt did not exist before turn 0, so it is listed under deleted and not here.
  EXPECT_EQ(applied.result.written, (std::vector<std::string>{"a.txt", "b.sh", "k.key"}));
  EXPECT_EQ(applied.result.deleted, std::vector<std::string>{"c.txt"});
  EXPECT_TRUE(applied.result.workspace_mutated);
  EXPECT_EQ(Snapshot(), before_);
  EXPECT_EQ(RecoveryFiles(), std::vector<std::string>{});
  // An apply that succeeds uses up its plan, so the same id is no longer known.
  EXPECT_TRUE(store->ApplyRestore(plan->id, false).err.Is(kErrRestorePlanNotFound));

  ASSERT_FALSE(applied.undo.id.empty());
  auto undone = store->ApplyRestore(applied.undo.id, false);
  ASSERT_TRUE(undone.err.ok()) << undone.err.Text();
  // The undo has to recreate c.txt as well as put back the agent's bytes and the modes captured
  // before the rewind.
  EXPECT_EQ(Snapshot(), after_);
}

// More files than one batch stages: every one is rewound, the copies all go, and
// nothing else is left in the workspace.
TEST_F(Restore, ARewindOfManyFilesWritesEveryBatch) {
  std::filesystem::create_directories(ws() + "/deep/er");
  // Two full batches and a short one of five, so the loop over batches runs three times and ends
  // on a partial batch.
  const size_t n = 2 * kStagedWriteBatch + 5;
  // Every third file goes into the nested directory, so a batch mixes directories and more than
  // one has to be flushed.
  auto name = [](size_t i) { return (i % 3 == 0 ? "deep/er/f" : "f") + std::to_string(i); };
  for (size_t i = 0; i < n; i++) WriteFileOrDie(at(name(i)), "old " + std::to_string(i), i % 2 ? 0644 : 0600);
  Tree before;
  // Built by hand, since Snapshot would try to read "deep" as a file.
  for (size_t i = 0; i < n; i++) before[name(i)] = {ModeOf(at(name(i))), ReadFileOrDie(at(name(i)))};
  auto store = Open(defaultPersistenceOps());
  ASSERT_TRUE(store->BeginLeaseHeld(0, "many", 0).ok());
  for (size_t i = 0; i < n; i++) AgentWrite(*store, name(i), "new " + std::to_string(i), "m" + std::to_string(i));
  auto rewound = store->RestoreCode(0);
  ASSERT_TRUE(rewound.err.ok()) << rewound.err.Text();
  EXPECT_EQ(rewound.written.size(), n);
  Tree now;
  for (size_t i = 0; i < n; i++) now[name(i)] = {ModeOf(at(name(i))), ReadFileOrDie(at(name(i)))};
  EXPECT_EQ(now, before);
  // The indices 0, 3, 6 and so on, which is n / 3 rounded up: for n = 11 they are 0, 3, 6 and 9,
  // and (11 + 2) / 3 = 4.
  const size_t deep = (n + 2) / 3;
  // Counting names, and not just checking the known files, catches temporary files left beside
  // them.
  EXPECT_EQ(ListNames(ws() + "/deep/er").size(), deep);
  EXPECT_EQ(ListNames(ws()).size(), n - deep + 1);  // and "deep"
  EXPECT_EQ(RecoveryFiles(), std::vector<std::string>{});
}

// A step of the apply that fails, with the real writes: the files before it in the
// plan are rewound and none after it, nothing else is left in the workspace, and a
// rewind that did not finish says so.
TEST_F(Restore, AFailedStepLeavesTheFilesBeforeItRewoundAndNoneAfter) {
  // A first, undisturbed apply tells how many operations there are to fail and in what order the
  // items go.
  int calls = 0;
  std::vector<std::string> order;
  {
    auto store = Scenario(defaultPersistenceOps());
    auto plan = store->PreviewRestore(0);
    ASSERT_TRUE(plan) << plan.error().Text();
    for (const auto& item : plan->items) order.push_back(item.path);
    auto counting = testing::Counting();
    store->SetPersistenceOpsForTest(testing::FaultyOps(counting, defaultPersistenceOps()));
    ASSERT_TRUE(store->ApplyRestore(plan->id, false).err.ok());
    calls = counting->calls;
  }
  // The allowed outcomes: tree number i has the first i items of the plan rewound. Four items give
  // five trees, from after_ unchanged to before_ complete; c.txt disappears from the third item
  // on.
  std::vector<Tree> prefixes;
  for (size_t done = 0; done <= order.size(); done++) {
    Tree tree = after_;
    for (size_t i = 0; i < done; i++) {
      auto was = before_.find(order[i]);
      if (was == before_.end()) {
        tree.erase(order[i]);
      } else {
        tree[order[i]] = was->second;
      }
    }
    prefixes.push_back(tree);
  }
  // The count from the trial run bounds the loop, so each operation of a full apply gets its turn
  // to fail.
  for (int k = 0; k < calls; k++) {
    SCOPED_TRACE(Sprintf("failing call %d of %d", k, calls));
    auto store = Scenario(defaultPersistenceOps());
    auto plan = store->PreviewRestore(0);
    ASSERT_TRUE(plan);
    store->SetPersistenceOpsForTest(
        testing::FaultyOps(testing::Failing(FaultPlan::Mode::kFailBefore, {k}), defaultPersistenceOps()));
    auto applied = store->ApplyRestore(plan->id, false);
    Tree now = Snapshot();
    // Any prefix will do, because the place where the apply stops depends on which operation
    // failed. A later file rewound ahead of an earlier one matches none of them.
    EXPECT_NE(std::find(prefixes.begin(), prefixes.end(), now), prefixes.end()) << ::testing::PrintToString(now);
    // Tested in one direction only: with all files rewound an error is still allowed, as the
    // directory flush or the closing intent may be what failed.
    if (now != before_) {
      EXPECT_TRUE(applied.err) << "an unfinished rewind reported success";
    }
  }
}

// The order that makes the batch durable: the copies (of the four files the turn
// left) before the intent that names them, the written files' directory flushed
// once, after the last write and before the intent says the rewind is done; a
// failed flush is reported, never success.
TEST_F(Restore, ApplyFlushesTheWrittenDirectoryOnceBeforeTheIntentCommits) {
  for (bool fail_flush : {false, true}) {
    SCOPED_TRACE(fail_flush ? "failing flush" : "flush");
    auto store = Scenario();
    auto plan = store->PreviewRestore(0);
    ASSERT_TRUE(plan) << plan.error().Text();
    std::vector<std::string> steps;
    PersistenceOps ops = testing::FastOps();
    // The init-capture copies the present operation before the assignment replaces it, so the
    // wrapper calls the old one and not itself. The wrappers below do the same.
    ops.stage_copy = [&, base = ops.stage_copy](const std::string& p, std::string_view data,
                                                mode_t mode) -> Result<StagedWrite> {
      steps.push_back("stage copy");
      auto staged = base(p, data, mode);
      if (!staged) return staged;
      // Sync and commit are separate closures, so each could be recorded; for the copies only the
      // sync is, and their commits do not appear in steps.
      return StagedWrite{[&steps, sync = staged->sync] {
                           steps.push_back("sync copy");
                           return sync();
                         },
                         staged->commit};
    };
    ops.write_file_strict_state = [&, base = ops.write_file_strict_state](const std::string& p,
                                                                         std::string_view data, mode_t mode) {
      // Recorded on both writes of the intent, the one before the files change and the one that
      // closes the rewind.
      if (p.ends_with(".intent.json")) steps.push_back("intent");
      return base(p, data, mode);
    };
    ops.restore_stage = [&, base = ops.restore_stage](const fileutil::Root* root, std::string_view name,
                                                      std::string_view data, mode_t mode) -> Result<StagedWrite> {
      steps.push_back("stage " + std::string(name));
      auto staged = base(root, name, data, mode);
      if (!staged) return staged;
      // The name arrives as a view that need not outlive this call, while the closures run later,
      // so each keeps its own string.
      return StagedWrite{[&steps, name = std::string(name), sync = staged->sync] {
                           steps.push_back("sync " + name);
                           return sync();
                         },
                         [&steps, name = std::string(name), commit = staged->commit] {
                           steps.push_back("write " + name);
                           return commit();
                         }};
    };
    // Stands in for the flush entirely and never calls the real one, which lets the test choose
    // the outcome.
    ops.restore_sync_dir = [&](const fileutil::Root*, std::string_view d) -> Error {
      steps.push_back("flush " + std::string(d));
      return fail_flush ? Error::New("disk gone") : Error();
    };
    store->SetPersistenceOpsForTest(ops);
    auto applied = store->ApplyRestore(plan->id, false);
    // Four copies but three stages: c.txt needs a copy so that its removal can be rolled back, yet
    // has nothing to write. Its removal falls between the writes of b.sh and k.key and is not
    // recorded here. All three written files lie in ".", hence a single flush.
    EXPECT_EQ(steps, (std::vector<std::string>{"stage copy", "stage copy", "stage copy", "stage copy", "sync copy",
                                               "sync copy", "sync copy", "sync copy", "intent", "stage a.txt",
                                               "stage b.sh", "stage k.key", "sync a.txt", "sync b.sh", "sync k.key",
                                               "write a.txt", "write b.sh", "write k.key", "flush .", "intent"}));
    if (fail_flush) {
      // The failed flush is reported although the files are in place: the second "intent" is still
      // written and the snapshot below still equals before_.
      EXPECT_EQ(applied.err.Text(), "flush restored directory \".\": disk gone");
    } else {
      EXPECT_TRUE(applied.err.ok()) << applied.err.Text();
    }
    EXPECT_EQ(Snapshot(), before_);
  }
}

TEST_F(Restore, PreviewConflictsAndFreshness) {
  auto store = Scenario();
  // Two changes behind the journal's back: a.txt no longer matches its receipt and b.sh is gone.
  // c.txt and k.key stay as the agent left them.
  WriteFileOrDie(at("a.txt"), "user edit\n");
  std::filesystem::remove(at("b.sh"));
  auto plan = store->PreviewRestore(0);
  ASSERT_TRUE(plan);
  std::map<std::string, std::string> conflicts;
  for (const auto& item : plan->items) conflicts[item.path] = item.conflict;
  EXPECT_EQ(conflicts, (std::map<std::string, std::string>{
                           {"a.txt", "modified"}, {"b.sh", "deleted"}, {"c.txt", ""}, {"k.key", ""}}));
  auto refused = store->ApplyRestore(plan->id, false);
  EXPECT_TRUE(refused.err.Is(kErrRestoreConflicts));
  // Only the first conflict in plan order is named, so b.sh is not mentioned.
  EXPECT_EQ(refused.err.Text(), "restore plan has workspace conflicts: \"a.txt\" is modified");
  EXPECT_TRUE(store->ValidateRestore(plan->id).ok());  // kept for a forced retry

  // Previewed before the forced apply, at the same generation, to show that the apply outdates it.
  // The first check answers stale and removes it, so the second answers not found.
  auto other = store->PreviewRestore(0);
  ASSERT_TRUE(other);
  auto forced = store->ApplyRestore(plan->id, true);
  ASSERT_TRUE(forced.err.ok()) << forced.err.Text();
  EXPECT_EQ(Snapshot(), before_);
  EXPECT_TRUE(store->ValidateRestore(other->id).Is(kErrRestorePlanStale));
  EXPECT_TRUE(store->ValidateRestore(other->id).Is(kErrRestorePlanNotFound));

  auto again = store->PreviewRestore(0);
  ASSERT_TRUE(again);
  WriteFileOrDie(at("a.txt"), "changed after preview\n");
  // Force overrides conflicts known at the preview, not changes made since: the file is compared
  // with the observed fingerprint either way, and a mismatch drops the plan.
  auto stale = store->ApplyRestore(again->id, true);
  EXPECT_EQ(stale.err.Text(), "restore plan is stale: \"a.txt\" changed after preview");
  EXPECT_TRUE(store->ValidateRestore(again->id).Is(kErrRestorePlanNotFound));
  EXPECT_EQ(store->PreviewRestore(7).error().Text(), "checkpoint turn 7 not found");
}

TEST_F(Restore, PathsThatAliasAreRefused) {
  // Each setup leads the journal or the workspace into one kind of alias; want is the whole error
  // text, which also shows which check caught it.
  struct Case {
    std::string name;
    std::function<void(Store&)> setup;
    std::string want;
  } cases[] = {
      {"case", [&](Store& s) {
         WriteFileOrDie(at("README.md"), "r");
         AgentWrite(s, "README.md", "R", "x1");
         // The second spelling comes in a later turn, so the preview from turn 0 must gather paths
         // over all turns from there on to see the clash.
         ASSERT_TRUE(s.BeginLeaseHeld(1, "p", 1).ok());
         AgentWrite(s, "readme.md", "r2", "x2");
       },
       "ambiguous checkpoint restore paths \"README.md\" and \"readme.md\""},
      {"symlinked directory", [&](Store& s) {
         std::filesystem::create_directories(at("real"));
         WriteFileOrDie(at("real/f.txt"), "f");
         AgentWrite(s, "real/f.txt", "F", "x3");
         // The directory is swapped for a link after the journal has its path. The file can still
         // be read through the link, so only the walk over the components notices.
         std::filesystem::rename(at("real"), at("moved"));
         std::filesystem::create_directory_symlink("moved", at("real"));
       },
       "ambiguous checkpoint restore path \"real/f.txt\" traverses symlink \"real\""},
      {"hard link", [&](Store& s) {
         WriteFileOrDie(at("h1"), "h");
         AgentWrite(s, "h1", "H", "x4");
         // Linked before the agent writes h2, so both names enter the journal while referring to
         // one file.
         std::filesystem::create_hard_link(at("h1"), at("h2"));
         AgentWrite(s, "h2", "HH", "x5");
       },
       "ambiguous checkpoint restore paths \"h1\" and \"h2\" refer to the same file"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(ws());
    std::filesystem::remove_all(dir());
    std::filesystem::create_directories(ws());
    auto store = Open();
    ASSERT_TRUE(store->BeginLeaseHeld(0, "p", 0).ok());
    c.setup(*store);
    auto plan = store->PreviewRestore(0);
    ASSERT_FALSE(plan) << c.name;
    EXPECT_EQ(plan.error().Text(), c.want) << c.name;
  }
}

TEST_F(Restore, CrashAtEveryFileOperationLeavesAllBeforeOrAllAfter) {
  int calls = 0;
  {
    auto store = Scenario();
    auto plan = store->PreviewRestore(0);
    auto counting = testing::Counting();
    store->SetPersistenceOpsForTest(testing::FaultyOps(counting));
    ASSERT_TRUE(store->ApplyRestore(plan->id, false).err.ok());
    calls = counting->calls;
  }
  // Guards the loop below: with hardly any operations counted, it would pass without having tried
  // much.
  ASSERT_GT(calls, 8);
  int saw_before = 0, saw_after = 0;
  // Runs one past the last call, so the final round has no crash inside the apply and covers the
  // finished rewind too.
  for (int k = 0; k <= calls; k++) {
    SCOPED_TRACE(Sprintf("crash at call %d of %d", k, calls));
    {
      auto store = Scenario();
      auto plan = store->PreviewRestore(0);
      ASSERT_TRUE(plan);
      store->SetPersistenceOpsForTest(testing::FaultyOps(testing::Crashing(k)));
      // The result is ignored on purpose; only what the reopened store makes of the disk counts.
      store->ApplyRestore(plan->id, false);
    }  // the process is gone; what is on disk is what the crash left
    // Opened with working operations, so recovery runs undisturbed and must leave the store open
    // to changes.
    auto reopened = Open();
    EXPECT_TRUE(reopened->MutationError().ok()) << reopened->MutationError().Text();
    // Before the apply the workspace holds the agent's changes (after_); a finished
    // rewind holds the state before them (before_).
    Tree now = Snapshot();
    if (now == after_) {
      saw_before++;
    } else {
      EXPECT_EQ(now, before_);
      saw_after++;
    }
    // Holds for both outcomes: a rolled back rewind and a finished one each clear away their
    // intent and copies.
    EXPECT_EQ(RecoveryFiles(), std::vector<std::string>{});
  }
  // Both outcomes must turn up, or the crash points would all have fallen on one side of the
  // moment that decides between them.
  EXPECT_GT(saw_before, 0);
  EXPECT_GT(saw_after, 0);
}

TEST_F(Restore, ChildKilledInTheMiddleOfAnApplyIsRolledBack) {
  auto store = Scenario();
  auto plan = store->PreviewRestore(0);
  ASSERT_TRUE(plan);
  // The child uses the pipe to say that it has reached the second write, so the parent kills it at
  // a known point and needs no sleep.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Write the first file for real, then wait to be killed before the second.
    PersistenceOps ops = testing::FastOps();
    BeforeEachWrite(ops, [&](int write) {
      // Write 0, a.txt, goes through; write 1 stops here, before b.sh is put in place.
      if (write == 1) {
        // The global qualifier is needed because the lambda's parameter is also called write and
        // hides the system call.
        if (::write(ready[1], "x", 1) != 1) _exit(3);
        for (;;) pause();
      }
    });
    store->SetPersistenceOpsForTest(ops);
    store->ApplyRestore(plan->id, false);
    _exit(2);  // never reached when killed
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  EXPECT_NE(Snapshot(), after_);  // the first file is already rewound
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Shows that the kill ended the child, and not one of its own exits with 2 or 3.
  EXPECT_TRUE(WIFSIGNALED(status));
  close(ready[0]);
  close(ready[1]);
  // The parent's store has to go before the directory is opened again. It knows nothing of the
  // child's apply, which changed only the child's memory and the disk.
  store.reset();
  auto reopened = Open();
  EXPECT_TRUE(reopened->MutationError().ok()) << reopened->MutationError().Text();
  // Back to after_, not on to before_: an intent that was never closed means undoing the one file
  // already rewound.
  EXPECT_EQ(Snapshot(), after_);
  EXPECT_EQ(RecoveryFiles(), std::vector<std::string>{});
}

TEST_F(Restore, RecoveryRefusesWhatItCannotTrust) {
  // Damage is done between the crash and the reopening; want is the reason that recovery gives for
  // refusing.
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string want;
  } cases[] = {
      {"changed externally", [&] { WriteFileOrDie(at("b.sh"), "someone else\n", 0755); },
       "interrupted workspace rewind path \"b.sh\" changed externally; refusing automatic recovery"},
      {"damaged copy",
       [&] {
         for (const auto& name : RecoveryFiles()) {
           // Copies are numbered by plan item, so ".1.before" belongs to b.sh.
           if (name.ends_with(".1.before")) WriteFileOrDie(dir() + "/" + name, "garbage", 0600);
         }
       },
       "workspace rewind recovery bytes for \"b.sh\" failed integrity validation"},
  };
  for (const auto& c : cases) {
    {
      auto store = Scenario();
      auto plan = store->PreviewRestore(0);
      // Crash at the second file write: the intent is in place, one file rewound.
      auto crash = testing::Crashing(1 << 30);
      PersistenceOps ops = testing::FaultyOps(crash);
      // This hook wraps the faulty operations from outside and so runs ahead of them. Setting
      // crash_at to the current count makes the next counted call crash, at the second file's
      // commit.
      BeforeEachWrite(ops, [&](int write) {
        if (write == 1) crash->crash_at = crash->calls;
      });
      store->SetPersistenceOpsForTest(ops);
      store->ApplyRestore(plan->id, false);
    }
    c.damage();
    Tree damaged = Snapshot();
    auto files = RecoveryFiles();
    auto reopened = Open();
    Error err = reopened->MutationError();
    EXPECT_TRUE(err.Is(kErrRecoveryBlocked)) << c.name;
    EXPECT_EQ(err.Text(), "checkpoint recovery blocked: recover interrupted workspace rewind: " + c.want) << c.name;
    // Refusing must change nothing: the workspace stays as the damage left it, and the intent and
    // copies stay on disk as well.
    EXPECT_EQ(Snapshot(), damaged) << c.name;
    EXPECT_EQ(RecoveryFiles(), files) << c.name;
  }
}

TEST_F(Restore, OrphanCopiesGoAndForeignNamesStay) {
  std::filesystem::create_directories(dir());
  std::filesystem::create_directories(ws());
  std::string id(48, 'a'), upper(48, 'A');
  // Indices 0 and 10 are proper copy names and, with no intent to go with them, are removed. The
  // index "01" with its leading zero and the upper-case id do not fit the naming, so those files
  // are left alone.
  for (const auto& name : {".workspace-rewind-" + id + ".0.before", ".workspace-rewind-" + id + ".10.before",
                           ".workspace-rewind-" + id + ".01.before", ".workspace-rewind-" + upper + ".intent.json"}) {
    WriteFileOrDie(dir() + "/" + name, "x", 0600);
  }
  auto store = Open();
  // The upper-case intent must not count as an interrupted rewind, or the store would open
  // blocked.
  EXPECT_TRUE(store->MutationError().ok());
  // The upper-case name comes first because "A" sorts before "a" in byte order.
  EXPECT_EQ(RecoveryFiles(), (std::vector<std::string>{".workspace-rewind-" + upper + ".intent.json",
                                                       ".workspace-rewind-" + id + ".01.before"}));
}

}  // namespace
}  // namespace kestrune::checkpoint
