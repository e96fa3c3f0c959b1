// The item operations across processes and under failing file steps: saves killed
// at random moments, two processes saving at once, a rollback while another process
// appends events, and each outcome of a write that fails, committed or not.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>

#include "fileutil/os_error.h"
#include "fileutil/test_children.h"
#include "fileutil/test_util.h"
#include "knowledge/vault/errors.h"
#include "knowledge/vault/protected_epoch.h"
#include "knowledge/vault/protected_items.h"
#include "knowledge/vault/protected_items_fixtures.h"

namespace kestrune::knowledge::vault {
namespace {

using fileutil::testing::Report;
using fileutil::testing::TempDir;
using testing::Access;
using testing::NumberedID;
using testing::Request;
using testing::StateWithItems;
using testing::VaultDir;
using testing::VaultKey;

// Returned by an armed step in place of its real work, so the failure needs no full disk.
Error NoSpace() {
  return fileutil::PathError("write", "vault.json", ENOSPC);
}

using Ops = fileutil::detail::RootStrictAtomicOps;

// Options whose next write fails at one step; later writes succeed.
ProtectedVaultOptions FailingOnce(const std::function<void(Ops&, std::shared_ptr<int>)>& arm) {
  // The tests rely on opening the vault without using the armed step, because the count starts
  // with the first call through these ops.
  ProtectedVaultOptions options;
  options.file_ops = Ops{};
  // The counter is held by shared_ptr because copying a std::function copies its captures; with a
  // plain int each copy would count on its own and the fault could strike more than once.
  arm(*options.file_ops, std::make_shared<int>(0));
  return options;
}

// The write of the temporary file, the rename into place, and the flush of the
// installed file (the compare-and-replace flushes the directory itself, outside the
// file table; the final flush is the step after the rename that it reaches).
struct WriteFault {
  const char* name;
  // True when the new state is already in place at the moment the step fails; the tests then
  // expect kErrProtectedCommitUnverified and find the change in the file.
  bool committed;
  std::function<void(Ops&, std::shared_ptr<int>)> arm;
};
// The order matters: other tests pick entries by position, 1 for the rename and 2 for the flush
// after it.
std::vector<WriteFault> WriteFaults() {
  return {
      {"write", false,
       [](Ops& o, std::shared_ptr<int> n) {
         // The first call returns the error without writing anything; from the second on, the data
         // goes to the real WriteAll.
         o.write = [n](fileutil::File& f, std::string_view d) { return ++*n == 1 ? NoSpace() : f.WriteAll(d); };
       }},
      {"rename", false,
       [](Ops& o, std::shared_ptr<int> n) {
         // The default rename is captured by value, so calls after the first still move the file
         // into place.
         auto real = fileutil::detail::defaultRootStrictAtomicOps().rename;
         o.rename = [n, real](const fileutil::File& dir, const std::string& from, const std::string& to) {
           return ++*n == 1 ? NoSpace() : real(dir, from, to);
         };
       }},
      {"flush after the rename", true,
       [](Ops& o, std::shared_ptr<int> n) {
         // The first flush is the temporary file's, the second the installed one's.
         o.sync_file = [n](fileutil::File& f) { return ++*n == 2 ? NoSpace() : f.Sync(); };
       }},
  };
}

// Runs the same save against each fault and compares three views of it: the error, the returned
// item and the state read back from disk.
TEST(ProtectedItemFaults, EachFailedWriteStepGivesItsOutcome) {
  for (const WriteFault& fault : WriteFaults()) {
    SCOPED_TRACE(fault.name);
    VaultDir v;
    // The starting state is planted before the armed options are in use, so planting it does not
    // use up the fault.
    ProtectedVault& vault = v.OpenWith(StateWithItems(1), FailingOnce(fault.arm));
    const std::string before = v.FileBytes();
    ProtectedItem item;
    Error err = vault.SaveProtected(Context::Background(), Access("save"), Request("sk-fault-secret"), &item);
    EXPECT_TRUE(err.Is(kErrProtectedSaveFailed)) << err.Text();
    // Both kinds of failure match kErrProtectedSaveFailed, so a caller that must know whether the
    // change was stored has to ask for kErrProtectedCommitUnverified as well.
    EXPECT_EQ(err.Is(kErrProtectedCommitUnverified), fault.committed) << err.Text();
    EXPECT_EQ(err.Text().find("ENOSPC"), std::string::npos) << "the file layer's cause leaked";
    EXPECT_FALSE(item.id.empty()) << "the item comes back with the error";
    // State() reads the vault's file again, so this tests what was stored and not what the open
    // vault remembers.
    EXPECT_EQ(v.State().items->contains(item.id), fault.committed);
    if (!fault.committed) {
      EXPECT_EQ(v.FileBytes(), before);
    }
    // The vault opens afterwards and the retry goes through.
    auto reopened = OpenProtectedVault(v.dir(), VaultKey());
    ASSERT_TRUE(reopened.has_value()) << reopened.error().Text();
    ProtectedItem again;
    // An Error is true when it holds a failure, so ASSERT_FALSE here means that the save
    // succeeded. The reopened vault gets no armed options.
    ASSERT_FALSE((*reopened)->SaveProtected(Context::Background(), Access("save"), Request("sk-fault-secret"), &again));
    EXPECT_TRUE(v.State().items->contains(again.id));
  }
}

TEST(ProtectedItemFaults, CommittedButUnverifiedIsToldApartForSaveBatchAndDelete) {
  // Reusing one arm function is fine, since FailingOnce makes a fresh counter for every vault.
  const WriteFault committed = WriteFaults()[2];
  {
    SCOPED_TRACE("batch");
    VaultDir v;
    // Starting with no items lets the checks after the compensation ask for an entirely empty
    // vault and log.
    ProtectedVault& vault = v.OpenWith(StateWithItems(0), FailingOnce(committed.arm));
    std::vector<SaveProtectedRequest> requests = {Request("sk-batch-a"), Request("sk-batch-b")};
    protectedCaptureBatch batch;
    Error err = vault.saveProtectedCaptureBatch(Context::Background(), requests, Access("save", true), &batch);
    EXPECT_TRUE(err.Is(kErrProtectedCommitUnverified)) << err.Text();
    ASSERT_EQ(batch.ItemCount(), 2u) << "a committed batch comes back for its compensation";
    EXPECT_EQ(v.State().items->size(), 2u);
    // The compensation goes through the same vault and succeeds because the single fault is
    // already spent.
    EXPECT_FALSE(compensateProtectedCapture(&vault, Access("save", true), batch));
    EXPECT_TRUE(v.State().items->empty());
    // Undoing a batch takes its save events out of the log along with its items.
    EXPECT_TRUE(v.State().access_events->empty());
  }
  {
    SCOPED_TRACE("batch not committed");
    VaultDir v;
    ProtectedVault& vault = v.OpenWith(StateWithItems(0), FailingOnce(WriteFaults()[1].arm));
    std::vector<SaveProtectedRequest> requests = {Request("sk-batch-a")};
    protectedCaptureBatch batch;
    Error err = vault.saveProtectedCaptureBatch(Context::Background(), requests, Access("save", true), &batch);
    // The second condition carries the distinction, because an unverified commit would satisfy the
    // first one too.
    EXPECT_TRUE(err.Is(kErrProtectedSaveFailed) && !err.Is(kErrProtectedCommitUnverified)) << err.Text();
    EXPECT_EQ(batch.ItemCount(), 0u) << "nothing to compensate";
  }
  {
    SCOPED_TRACE("delete with the index on");
    VaultDir v;
    protectedVaultState s = StateWithItems(2);
    s.settings->index.enabled = true;
    s.settings->index.scope.all_items = true;
    ProtectedVault& vault = v.OpenWith(s, FailingOnce(committed.arm));
    const std::string index = v.dir() + "/" + std::string(kProtectedIndexName);
    // Only the presence of this file matters to the test; its content is never looked at.
    fileutil::testing::WriteFileOrDie(index, "sealed index", 0600);
    Error err = vault.DeleteProtected(Context::Background(), Access("delete"), NumberedID(0));
    EXPECT_TRUE(err.Is(kErrProtectedCommitUnverified)) << err.Text();
    const protectedVaultState after = v.State();
    EXPECT_FALSE(after.items->contains(NumberedID(0))) << "the item is gone";
    EXPECT_FALSE(after.settings->index.enabled);
    EXPECT_FALSE(std::filesystem::exists(index)) << "a committed advance still removes the index";
  }
  {
    SCOPED_TRACE("delete not committed");
    VaultDir v;
    ProtectedVault& vault = v.OpenWith(StateWithItems(2), FailingOnce(WriteFaults()[1].arm));
    Error err = vault.DeleteProtected(Context::Background(), Access("delete"), NumberedID(0));
    EXPECT_TRUE(err.Is(kErrProtectedSaveFailed) && !err.Is(kErrProtectedCommitUnverified)) << err.Text();
    EXPECT_TRUE(v.State().items->contains(NumberedID(0))) << "the item stays";
  }
}

// A reveal also writes an access event, so it can fail after the secret has been filled in.
// Callers must therefore wipe the secret even when they get an error.
TEST(ProtectedItemFaults, AReadWhoseEventWriteFailedStillHandsOutItsResult) {
  for (const WriteFault& fault : WriteFaults()) {
    SCOPED_TRACE(fault.name);
    VaultDir v;
    ProtectedVault& vault = v.OpenWith(StateWithItems(1), FailingOnce(fault.arm));
    ProtectedSecret secret;
    Error err = vault.RevealProtected(Context::Background(), Access("reveal"), NumberedID(0), &secret);
    EXPECT_TRUE(err.Is(kErrProtectedSaveFailed)) << err.Text();
    EXPECT_EQ(err.Is(kErrProtectedCommitUnverified), fault.committed);
    EXPECT_EQ(secret.secret, "numbered-secret-0") << "the caller owns and wipes it either way";
    EXPECT_EQ(v.Events().size(), fault.committed ? 1u : 0u);
    std::vector<ProtectedItem> found;
    // The same vault object is used without reopening, which shows that a failed write does not
    // leave it unusable. The empty query finds the one item.
    EXPECT_FALSE(vault.SearchProtected(Context::Background(), Access("metadata_search"), "", &found))
        << "the fault was for one write only";
    EXPECT_EQ(found.size(), 1u);
  }
}

// "id secret" lines of a child.
std::map<std::string, std::string> Reported(const fileutil::testing::ChildOutcome& outcome) {
  // Splits at the first space: "protected-0a sk-killed-3-0" gives the key "protected-0a" and the
  // value "sk-killed-3-0". Lines without a space are skipped.
  std::map<std::string, std::string> out;
  for (const std::string& line : outcome.lines) {
    const size_t space = line.find(' ');
    if (space != std::string::npos) out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

TEST(ProtectedItemProcesses, SavesKilledAtRandomKeepEveryReportedItem) {
  TempDir tmp;
  const std::string dir = tmp.Join("protected-v1");
  // Creates the vault up front and closes it at once, so the children open an existing one.
  ASSERT_TRUE(OpenProtectedVault(dir, VaultKey()).has_value());
  // The fixed seed repeats the sequence of random draws, though the point a child has reached when
  // killed still depends on its speed.
  std::mt19937 rng(167);
  std::map<std::string, std::string> reported;
  for (int round = 0; round < 30; ++round) {
    auto outcome = fileutil::testing::RunAndKillChild(
        [&](int, int out) {
          auto vault = OpenProtectedVault(dir, VaultKey());
          if (!vault) return 1;
          // The kill comes at a random moment after the first report, so every
          // round has at least one acknowledged item however slow the machine.
          for (int i = 0;; ++i) {
            const std::string secret = "sk-killed-" + std::to_string(round) + "-" + std::to_string(i);
            ProtectedItem item;
            if ((*vault)->SaveProtected(Context::Background(), Access("save"), Request(secret), &item)) return 2;
            // Reporting comes after the save has returned, so a reported item was acknowledged. A
            // kill between the two leaves a stored item that nobody reported, which is why the
            // test checks the reported items and not the total.
            Report(out, item.id + " " + secret);
          }
        },
        40000, rng);
    // The child's loop ends by itself only when opening (1) or saving (2) fails, so any ending
    // other than the kill is an error.
    EXPECT_TRUE(outcome.killed()) << "round " << round << " status " << outcome.status;
    for (auto& [id, secret] : Reported(outcome)) reported[id] = secret;
    // Opening after each round shows that a kill in mid-write left a readable vault.
    auto vault = OpenProtectedVault(dir, VaultKey());
    ASSERT_TRUE(vault.has_value()) << "round " << round << ": " << vault.error().Text();
  }
  auto vault = OpenProtectedVault(dir, VaultKey());
  ASSERT_TRUE(vault.has_value());
  EXPECT_FALSE(reported.empty());
  // Checked after the last round, so an item from an early round must also have survived every
  // later kill.
  for (const auto& [id, secret] : reported) {
    ProtectedSecret got;
    ASSERT_FALSE((*vault)->RevealProtected(Context::Background(), Access("reveal"), id, &got)) << id;
    EXPECT_EQ(got.secret, secret);
  }
}

TEST(ProtectedItemProcesses, TwoProcessesSavingLoseNothing) {
  TempDir tmp;
  const std::string dir = tmp.Join("protected-v1");
  ASSERT_TRUE(OpenProtectedVault(dir, VaultKey()).has_value());
  auto outcomes = fileutil::testing::RunChildren(
      2,
      [&](int index, int out) {
        // Each child opens its own vault, so the two share only the directory and must coordinate
        // through it.
        auto vault = OpenProtectedVault(dir, VaultKey());
        if (!vault) return 1;
        for (int i = 0; i < 200; ++i) {
          ProtectedItem item;
          const std::string secret = "sk-two-" + std::to_string(index) + "-" + std::to_string(i);
          if ((*vault)->SaveProtected(Context::Background(), Access("save"), Request(secret), &item)) return 2;
        }
        Report(out, "done");
        return 0;
      },
      std::chrono::seconds(600));
  for (const auto& o : outcomes) EXPECT_TRUE(o.exited_zero()) << o.status;
  const protectedVaultState state = testing::ReadVaultState(dir);
  // Two children times 200 saves. If one wrote back a state it had read before the other's save,
  // that item would vanish and the count fall below 400.
  EXPECT_EQ(state.items->size(), 400u);
  size_t saved = 0;
  // Counting works only while the log keeps all 400 events, since events dropped at its front
  // would be missed.
  for (const auto& e : *state.access_events) saved += e.result == "saved" ? 1 : 0;
  EXPECT_EQ(saved, 400u);
}

TEST(ProtectedItemProcesses, RollbackKeepsWhatAnotherProcessAppendedMeanwhile) {
  VaultDir v;
  ProtectedVault& vault = v.OpenWith(StateWithItems(1));
  std::vector<SaveProtectedRequest> requests = {Request("sk-rolled-a"), Request("sk-rolled-b")};
  protectedCaptureBatch batch;
  // Saved before the children start, so both hold a copy of the batch record in memory.
  ASSERT_FALSE(vault.saveProtectedCaptureBatch(Context::Background(), requests, Access("save", true), &batch));
  const std::string dir = v.dir();
  // One child rolls the batch back (it inherited it), the other reveals meanwhile.
  auto outcomes = fileutil::testing::RunChildren(
      2,
      [&](int index, int out) {
        auto own = OpenProtectedVault(dir, VaultKey());
        if (!own) return 1;
        if (index == 0) {
          Error err = (*own)->rollbackProtectedCaptureBatch(Context::Background(), Access("save", true), batch);
          // The child exits with 0 even when the rollback fails; the error text travels back as
          // its line and breaks the comparison with "rolled back" below.
          Report(out, err ? err.Text() : "rolled back");
          return 0;
        }
        for (int i = 0; i < 40; ++i) {
          ProtectedSecret secret;
          // Item 0 is not part of the batch, so the reveals succeed whether they come before or
          // after the rollback.
          if ((*own)->RevealProtected(Context::Background(), Access("reveal"), NumberedID(0), &secret)) return 2;
          Report(out, "revealed");
        }
        return 0;
      },
      std::chrono::seconds(600));
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].lines, std::vector<std::string>{"rolled back"});
  EXPECT_EQ(outcomes[1].lines.size(), 40u);
  const protectedVaultState state = v.State();
  EXPECT_EQ(state.items->size(), 1u);
  // Two batch events plus 40 reveals, less the two rolled back, leave 40, however the two children
  // interleave.
  ASSERT_EQ(state.access_events->size(), 40u) << "the reveals are kept, the batch's events are gone";
  for (const auto& e : *state.access_events) EXPECT_EQ(e.result, "revealed");
}

}  // namespace
}  // namespace kestrune::knowledge::vault
