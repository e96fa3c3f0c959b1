// The change list under controllers that do not come from the build: one without the
// provenance capability, one whose session has no checkpoint store, one whose binding
// moves on every read, none at all, and roots the path rules refuse.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <tuple>

#include "base/strings.h"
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
#include "proc/command.h"
#include "provenance/reject_records.h"

namespace kestrune::desktop {
namespace {

// Lists its checkpoints only: paths of the files it snapshotted.
class BindingsListedSession final : public control::stub::StubSession {
 public:
  // One checkpoint with an ordinary path and one under .grok; the list is expected to show the
  // first only.
  std::vector<checkpoint::Meta> Checkpoints() const override {
    checkpoint::Meta m;
    m.turn = 1;
    m.time = Time::UnixMilli(5000);
    m.prompt = "listed";
    m.paths = {"x.txt", ".grok/hidden.json"};
    return {m};
  }
};

// Reads provenance; the binding it gives is the test's.
class BindingsReaderSession final : public control::stub::StubSession, public control::ProvenanceReader {
 public:
  // Run on each read, so a test can swap it between lists or let it answer differently each time.
  // It must be set before a list is built, as calling an empty std::function throws.
  std::function<control::CheckpointProvenanceSnapshot()> binding;
  const control::ProvenanceReader* ProvenanceSnapshots() const override { return this; }
  control::CheckpointProvenanceSnapshot CheckpointProvenanceSnapshot() const override { return binding(); }
};

// A temporary folder holding x.txt, which is not a Git repository, and an app whose snapshot cache
// the tests can look into.
class WorkspaceChangeBindingsTest : public ::testing::Test {
 protected:
  WorkspaceChangeBindingsTest() {
    // Links in the temporary folder's path are resolved first, so tabs and journals name the root
    // without any.
    base_ = std::filesystem::canonical(dir_.path()).string();
    Write("x.txt", "x\n");
  }
  void Write(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(base_ + "/" + rel).parent_path());
    fileutil::testing::WriteFileOrDie(base_ + "/" + rel, text);
  }
  // An empty root stands for base_.
  void AddTab(std::string id, std::shared_ptr<control::SessionAPI> ctrl, std::string root = "") {
    auto tab = std::make_shared<WorkspaceTab>();
    tab->id = std::move(id);
    tab->place.scope = "project";
    tab->place.workspace_root = root.empty() ? base_ : root;
    tab->ctrl = std::move(ctrl);
    app_.tab_steps().AddTab(tab);
  }
  // A binding that fits a tab on base_: current, with the folder's path and its identity. The test
  // cases each spoil one part of it or vary the generation. The identity is read from disk, so
  // base_ must exist.
  control::CheckpointProvenanceSnapshot Bound(uint64_t generation) {
    control::CheckpointProvenanceSnapshot b;
    b.Current = true;
    b.ControllerEpoch = 1;
    b.Journal.session_id = "s1";
    b.Journal.generation = generation;
    b.Journal.root = base_;
    b.Journal.root_identity = *fileutil::fileidentity::Path(base_);
    return b;
  }

  // Declared first and so destroyed last, after the app and cache that work on the folder; cache_
  // likewise comes before app_, whose initializer uses it.
  fileutil::testing::TempDir dir_;
  std::string base_;
  std::shared_ptr<WorkspaceChangeSnapshotCache> cache_ = NewWorkspaceChangeSnapshotCache();
  testing::ReviewOwners app_{{.workspace_changes = cache_}};
};

// This session does not override ProvenanceSnapshots, so the file and its prompt come from the
// checkpoint list alone.
TEST_F(WorkspaceChangeBindingsTest, AControllerWithoutProvenanceListsItsCheckpoints) {
  AddTab("t", std::make_shared<BindingsListedSession>());
  WorkspaceChangesView v = app_.workspace_review().WorkspaceChanges("t");
  ASSERT_FALSE(v.stale) << v.stale_reason;
  // A folder outside any repository is not a failure of Git: it stays available, and the state
  // tells the difference.
  EXPECT_TRUE(v.git_available);
  EXPECT_EQ(v.git_state, "not_repository");
  EXPECT_EQ(v.git_branch, "");
  ASSERT_EQ(v.files.size(), 1u) << Json(v);
  EXPECT_EQ(v.files[0].path, "x.txt");
  EXPECT_EQ(v.files[0].latest_prompt, "listed");
  // The snapshot of a legacy binding names the controller, but its session is made up.
  EXPECT_FALSE(cache_->CurrentID("t").empty());
}

// One tab and one reader serve all cases, with the binding swapped before each list. The steady
// case comes last and so also shows that earlier refusals do not make a good binding stale. An
// empty reason means the view is expected to be current.
TEST_F(WorkspaceChangeBindingsTest, BindingsThatDoNotFitTheRoot) {
  auto reader = std::make_shared<BindingsReaderSession>();
  AddTab("t", reader);
  struct Case {
    const char* name;
    std::function<control::CheckpointProvenanceSnapshot()> binding;
    std::string reason;
  } cases[] = {
      {"no checkpoint store", [] {
         // Claims to be current but leaves the journal's root empty, which cannot match the tab's
         // folder.
         control::CheckpointProvenanceSnapshot b;
         b.Current = true;
         return b;
       },
       "checkpoint-root-mismatch"},
      {"another root", [&] {
         auto b = Bound(1);
         // Only the path is changed; the identity is still that of base_, so a matching identity
         // alone is not enough.
         b.Journal.root = "/elsewhere";
         return b;
       },
       "checkpoint-root-mismatch"},
      {"never current", [&] {
         auto b = Bound(1);
         b.Current = false;
         return b;
       },
       "checkpoint-binding-changed"},
      {"moves on every read", [&, n = std::make_shared<std::atomic<uint64_t>>(0)] { return Bound(++*n); },
       "checkpoint-binding-changed"},
      {"steady", [&] { return Bound(7); }, ""},
  };
  for (const auto& c : cases) {
    reader->binding = c.binding;
    WorkspaceChangesView v = app_.workspace_review().WorkspaceChanges("t");
    EXPECT_EQ(v.stale, !c.reason.empty()) << c.name;
    EXPECT_EQ(v.stale_reason, c.reason) << c.name;
    // A stale view must carry no rows, so that nothing from a binding already refused is shown.
    if (v.stale) {
      EXPECT_TRUE(v.files.empty()) << c.name;
      EXPECT_TRUE(v.omitted_groups.empty()) << c.name;
    }
  }
}

TEST_F(WorkspaceChangeBindingsTest, NoTabProtectedRootsAndUnknownTabs) {
  // No tab at all: the working directory's base with no controller; its snapshot can
  // never authorise a reject.
  WorkspaceChangesView none = app_.workspace_review().WorkspaceChanges("");
  EXPECT_FALSE(none.stale) << none.stale_reason;
  EXPECT_FALSE(cache_->CurrentID("").empty());

  // The blanks around the id are trimmed before the lookup, as the quoted name in the error shows.
  WorkspaceChangesView unknown = app_.workspace_review().WorkspaceChanges(" nope ");
  EXPECT_FALSE(unknown.git_available);
  EXPECT_EQ(unknown.git_state, "unavailable");
  EXPECT_EQ(unknown.git_err, "tab \"nope\" not found");

  // The folder really exists and holds a file, so the refusal comes from the path rule and not
  // from a missing root.
  Write(".grok/ws/y.txt", "y\n");
  AddTab("g", std::make_shared<BindingsListedSession>(), base_ + "/.grok/ws");
  WorkspaceChangesView grok = app_.workspace_review().WorkspaceChanges("g");
  EXPECT_EQ(grok.git_state, "unavailable");
  EXPECT_EQ(grok.git_err, "workspace change path is protected");
  EXPECT_TRUE(grok.files.empty());
  // A refused root is an error in the Git fields, not staleness.
  EXPECT_FALSE(grok.stale);

  AddTab("gone", std::make_shared<BindingsListedSession>(), base_ + "/missing");
  WorkspaceChangesView gone = app_.workspace_review().WorkspaceChanges("gone");
  EXPECT_EQ(gone.git_state, "unavailable");
  // Only the prefix is compared, since the cause follows it.
  EXPECT_TRUE(strings::HasPrefix(gone.git_err, "open workspace root: ")) << gone.git_err;
}

TEST_F(WorkspaceChangeBindingsTest, TheRootMovingRightAfterItOpensMakesTheViewStale) {
  AddTab("t", std::make_shared<BindingsListedSession>());
  WorkspaceChangeHooks hooks;
  // Runs once the root is open. The rename leaves the opened folder under another name while a
  // new, empty one takes its path, so the path still resolves but to a different folder.
  hooks.after_root_open = [&] {
    std::filesystem::rename(base_, base_ + ".old");
    std::filesystem::create_directories(base_);
  };
  app_.workspace_review().SetWorkspaceChangeHooks(hooks);
  WorkspaceChangesView v = app_.workspace_review().WorkspaceChanges("t");
  EXPECT_TRUE(v.stale);
  EXPECT_EQ(v.stale_reason, "workspace-root-changed");
  EXPECT_TRUE(v.files.empty());
  // The renamed folder lies beside the temporary one, not inside it, and has to be removed
  // separately.
  std::filesystem::remove_all(base_ + ".old");
}

// The clock of a cache that counts how often it is read: every operation of the cache
// reads it, so a count that stays put shows the cache was not consulted.
class BindingsCountingClock final : public Clock {
 public:
  Time Now() const override {
    ++reads;
    return SystemClock().Now();
  }
  // Mutable because Now is const.
  mutable std::atomic<int> reads{0};
};

TEST(WorkspaceChangeAuthority, BlankIdentifiersNeverReachTheCache) {
  // Declared before the cache, which keeps a pointer to it.
  BindingsCountingClock clock;
  auto cache = NewWorkspaceChangeSnapshotCache({.clock = &clock, .after_func = {}, .on_close = {}});
  testing::ReviewOwners app{{.workspace_changes = cache}};
  // Each triple has one blank part, in turn the hunk, the snapshot and the tab; a space or a
  // newline counts as blank just like an empty string.
  for (auto [tab, snapshot, hunk] : {std::tuple{"t", "s", " "}, std::tuple{"t", "", "h"}, std::tuple{"\n", "s", "h"}}) {
    auto a = app.workspace_review().ResolveRejectHunkAuthority(tab, snapshot, hunk);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().Text(), "selective reject authority identifiers are incomplete");
  }
  // The count starts before the cache and the app are built, so building them must not read the
  // clock either.
  EXPECT_EQ(clock.reads, 0);
  // Complete ids do reach the cache, which holds no snapshot for them. The rising count proves
  // that the zero above was not due to a clock nobody uses.
  EXPECT_EQ(app.workspace_review().ResolveRejectHunkAuthority("t", "s", "h").error().Text(),
            "selective reject snapshot is stale");
  EXPECT_GT(clock.reads, 0);
}

}  // namespace
}  // namespace kestrune::desktop
