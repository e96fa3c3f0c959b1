// Change lists, snapshot drops and reject resolutions at once, over real files: of the
// runs of one tab only the one that began last publishes, and no resolution ever
// returns an authority that is not the tab's current snapshot's.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "desktop/sessions/session_stub_test.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_steps.h"
#include "desktop/workspace/review_owners_test_util.h"
#include "desktop/workspace/workspace_change_hooks.h"
#include "desktop/workspace/workspace_change_inventory.h"
#include "desktop/workspace/workspace_change_snapshots.h"
#include "desktop/workspace/workspace_change_views.h"
#include "desktop/workspace/workspace_review_page.h"
#include "fileutil/fileidentity/fileidentity.h"
#include "fileutil/test_util.h"
#include "provenance/reject_records.h"
#include "provenance/test_fixtures.h"

namespace kestrune::desktop {
namespace {

constexpr const char* kConcurrencyBefore = "one\ntwo\nthree\nfour\nfive\nsix\nseven\neight\nnine\nten\n";
constexpr const char* kConcurrencyAfter = "one\nTWO\nthree\nfour\nfive\nsix\nseven\neight\nNINE\nten\n";

// An agent session whose journal says it changed a.txt from the before text to the
// after text in turn 1.
class ConcurrencyAgentSession final : public control::stub::StubSession, public control::ProvenanceReader {
 public:
  ConcurrencyAgentSession(std::string root, std::string identity)
      : root_path_(std::move(root)), identity_(std::move(identity)) {}
  const control::ProvenanceReader* ProvenanceSnapshots() const override { return this; }
  // Builds the same binding afresh on each call and changes no member, so threads can call it
  // together and the binding itself gives no cause for a stale list.
  control::CheckpointProvenanceSnapshot CheckpointProvenanceSnapshot() const override {
    control::CheckpointProvenanceSnapshot b;
    b.Current = true;
    b.ControllerEpoch = 1;
    // The root is part of the session id, which keeps the sessions of two tabs apart.
    b.Journal.session_id = "session-" + root_path_;
    b.Journal.generation = 1;
    b.Journal.root = root_path_;
    b.Journal.root_identity = identity_;
    // The receipt's after text is also what Workspace writes to disk, so the file on disk agrees
    // with the journal.
    auto receipt = provenance::testing::AgentUpdate("a.txt", kConcurrencyAfter, 1);
    b.Journal.turns.push_back(provenance::testing::Turn(
        1, {provenance::testing::TextSnap("a.txt", kConcurrencyBefore)}, {receipt}));
    b.Journal.receipts.push_back(receipt);
    return b;
  }

 private:
  std::string root_path_, identity_;
};

class WorkspaceChangeConcurrencyTest : public ::testing::Test {
 protected:
  // Each name gets its own folder, already in the state after the agent's change.
  std::string Workspace(const std::string& name) {
    std::string dir = std::filesystem::canonical(dir_.path()).string() + "/" + name;
    std::filesystem::create_directories(dir);
    fileutil::testing::WriteFileOrDie(dir + "/a.txt", kConcurrencyAfter);
    return dir;
  }
  void AddAgentTab(const std::string& id, const std::string& root) {
    auto tab = std::make_shared<WorkspaceTab>();
    tab->id = id;
    tab->place.scope = "project";
    tab->place.workspace_root = root;
    // The identity is taken from disk here, so the folder must exist before its tab is added.
    tab->ctrl = std::make_shared<ConcurrencyAgentSession>(root, *fileutil::fileidentity::Path(root));
    app_.tab_steps().AddTab(tab);
  }
  // The snapshot and hunk ids of the first file that has hunks, or two empty strings when none
  // has; callers test for that.
  std::pair<std::string, std::string> HunkOf(const WorkspaceChangesView& v) {
    for (const auto& f : v.files)
      if (!f.hunks.empty()) return {f.hunks[0].snapshot_id, f.hunks[0].id};
    return {};
  }

  fileutil::testing::TempDir dir_;
  std::shared_ptr<WorkspaceChangeSnapshotCache> cache_ = NewWorkspaceChangeSnapshotCache();
  testing::ReviewOwners app_{{.workspace_changes = cache_}};
};

TEST_F(WorkspaceChangeConcurrencyTest, OnlyTheRunThatBeganLastPublishes) {
  AddAgentTab("t", Workspace("w"));
  std::mutex mu;
  std::condition_variable cv;
  int runs = 0;
  bool later_done = false;
  WorkspaceChangeHooks hooks;
  // The first run waits before publishing until a second, later run has finished.
  hooks.before_publish = [&] {
    std::unique_lock lock(mu);
    // Numbered under the mutex, so exactly one run is the first and waits.
    const int me = ++runs;
    cv.notify_all();
    // Waiting releases mu, which lets the second run pass through this same hook. The limit of 60
    // seconds keeps a missing signal from hanging the test.
    if (me == 1) cv.wait_for(lock, std::chrono::seconds(60), [&] { return later_done; });
  };
  app_.workspace_review().SetWorkspaceChangeHooks(hooks);
  WorkspaceChangesView first;
  std::thread early([&] { first = app_.workspace_review().WorkspaceChanges("t"); });
  {
    std::unique_lock lock(mu);
    // The second list starts only once the first has reached its hook, which fixes the order in
    // which the two began.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return runs >= 1; }));
  }
  WorkspaceChangesView second = app_.workspace_review().WorkspaceChanges("t");
  {
    std::lock_guard lock(mu);
    // Set under the mutex, so the change cannot slip in between the waiting run's check and its
    // sleep and be missed.
    later_done = true;
  }
  cv.notify_all();
  // The join also makes it valid to read first, which the other thread writes.
  early.join();
  EXPECT_FALSE(second.stale) << second.stale_reason;
  EXPECT_TRUE(first.stale);
  EXPECT_EQ(first.stale_reason, "workspace-refresh-superseded");
  EXPECT_TRUE(first.files.empty());
  auto ids = HunkOf(second);
  ASSERT_FALSE(ids.first.empty()) << Json(second);
  // The older run finished last, yet the ids of the newer one still resolve: being superseded, it
  // did not replace the published snapshot.
  EXPECT_TRUE(app_.workspace_review().ResolveRejectHunkAuthority("t", ids.first, ids.second));
}

TEST_F(WorkspaceChangeConcurrencyTest, ListsDropsAndResolutionsAtOnce) {
  const std::vector<std::string> tabs = {"t1", "t2"};
  for (const auto& id : tabs) AddAgentTab(id, Workspace(id));
  // The empty reason is that of a published list; the others are the ways a list may lose a race
  // here.
  const std::set<std::string> allowed = {"", "workspace-refresh-superseded", "tab-authority-changed"};
  const std::set<std::string> refusals = {"selective reject snapshot is stale", "selective reject hunk is stale",
                                          "selective reject snapshot is stale after root open"};
  std::atomic<bool> stop{false};
  std::atomic<int> published{0}, resolved{0};
  std::mutex ids_mu;
  std::map<std::string, std::pair<std::string, std::string>> last_ids;
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      // Lists that overlap may all be superseded, however many there are on a loaded
      // machine: the first worker goes on, alone once the others are done, until one
      // of the lists was published.
      for (int i = 0; i < 15 || (w == 0 && published.load() == 0 && i < 10000); ++i) {
        // In step i workers 0 and 2 ask for one tab and workers 1 and 3 for the other, so each tab
        // gets competing lists while both tabs are busy.
        const std::string& tab = tabs[(w + i) % 2];
        WorkspaceChangesView v = app_.workspace_review().WorkspaceChanges(tab);
        EXPECT_TRUE(allowed.contains(v.stale_reason)) << v.stale_reason;
        if (v.stale) {
          EXPECT_TRUE(v.files.empty());
          continue;
        }
        ++published;
        std::lock_guard lock(ids_mu);
        // These ids may be out of date as soon as they are stored, because another list or the
        // closer can replace or drop the snapshot; the resolver therefore accepts the known
        // refusals.
        last_ids[tab] = HunkOf(v);
      }
    });
  }
  std::thread closer([&] {
    for (int i = 0; i < 40 && !stop; ++i) {
      // Drops the tabs' snapshots in turn while lists are published and resolved.
      cache_->CloseTab(tabs[i % 2]);
      std::this_thread::yield();
    }
  });
  std::thread resolver([&] {
    while (!stop) {
      std::map<std::string, std::pair<std::string, std::string>> ids;
      {
        std::lock_guard lock(ids_mu);
        // Copied so that the resolutions below run without ids_mu, which would otherwise hold up
        // the workers and narrow the races under test.
        ids = last_ids;
      }
      for (const auto& [tab, h] : ids) {
        if (h.first.empty()) continue;
        auto a = app_.workspace_review().ResolveRejectHunkAuthority(tab, h.first, h.second);
        if (a) {
          ++resolved;
          EXPECT_EQ(a->tab_id, tab);
          // The authority must hold two separate open descriptors of the root, not one shared
          // between both uses.
          EXPECT_NE(a->root_handle.fd(), a->preview_root_handle.fd());
        } else {
          EXPECT_TRUE(refusals.contains(a.error().Text())) << a.error().Text();
        }
      }
      std::this_thread::yield();
    }
  });
  // The workers end by themselves and go first, so the resolver keeps running against them
  // throughout; it loops until stop is set, so joining it earlier would hang.
  for (auto& t : workers) t.join();
  stop = true;
  closer.join();
  resolver.join();
  EXPECT_GT(published.load(), 0);
  // Quiet again: a fresh list of each tab publishes and authorises its hunk.
  for (const auto& tab : tabs) {
    WorkspaceChangesView v = app_.workspace_review().WorkspaceChanges(tab);
    ASSERT_FALSE(v.stale) << v.stale_reason;
    auto h = HunkOf(v);
    // With the closer joined, nothing drops the snapshot between the list and this call, so a
    // refusal here is a failure and not a lost race.
    auto a = app_.workspace_review().ResolveRejectHunkAuthority(tab, h.first, h.second);
    EXPECT_TRUE(a) << (a ? "" : a.error().Text());
  }
}

}  // namespace
}  // namespace kestrune::desktop
