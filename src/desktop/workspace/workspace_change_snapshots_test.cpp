/*
 * Exercises the snapshot cache through its public methods with a fake clock and fake timers, so
 * expiry is reached by setting the time and not by waiting. The fixture builds snapshots over one
 * temporary folder, each with a real directory handle, and counts closes through on_close. Tests
 * publish, look a hunk up by the ids it was published with, and compare the refusal's text, the
 * order kept and the number of closes.
 */
#include "desktop/workspace/workspace_change_snapshots.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "desktop/telemetry/test_flush.h"
#include "fileutil/test_util.h"
#include "provenance/reject_fixtures.h"

namespace kestrune::desktop {
namespace {

using provenance::testing::AuthorityOf;

// Counts this process's descriptors through /proc, so it needs Linux. The directory being read is
// itself open and counted, which cancels out when two results are compared.
size_t SnapshotCacheOpenFds() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

class SnapshotCacheTest : public ::testing::Test {
 protected:
  SnapshotCacheTest() {
    cache_ = NewWorkspaceChangeSnapshotCache(
        {.clock = &clock_, .after_func = timers_.Factory(), .on_close = [this] { ++closed_; }});
  }

  // A snapshot of tab whose a.txt changed from before to after, on the test's folder.
  std::unique_ptr<WorkspaceChangeSnapshot> Snap(const std::string& tab, const std::string& id,
                                                const std::string& after = "one\nTWO\nthree\n") {
    auto s = std::make_unique<WorkspaceChangeSnapshot>();
    s->id = id;
    s->tab_id = tab;
    s->root_id = "root-0123456789abcdef0123456789abcdef";
    s->root_path = dir_.path();
    s->root_handle_identity = "unix:1:2";
    s->session_id = "session-1";
    s->controller_boot_id = "controller-1";
    s->root = *fileutil::File::Open(dir_.path(), O_RDONLY | O_DIRECTORY);
    provenance::RejectSnapshotAuthority a = AuthorityOf("one\ntwo\nthree\n", after, "a.txt", tab);
    WorkspaceChangeSnapshotFile f{"a.txt", a.before_bytes, a.current_bytes, a.file, a.hunk_result};
    for (const auto& h : a.hunk_result.hunks) s->hunks[h.id] = h;
    s->files["a.txt"] = std::move(f);
    return s;
  }
  static const provenance::Hunk& FirstHunk(const WorkspaceChangeSnapshot& s) {
    return s.files.begin()->second.hunk_result.hunks.at(0);
  }
  // Publishes a fresh snapshot for tab and gives its hunk's (snapshot id, hunk id).
  std::pair<std::string, std::string> Publish(const std::string& tab, const std::string& id,
                                              const std::string& after = "one\nTWO\nthree\n") {
    auto s = Snap(tab, id, after);
    // Read before the move, after which s is null.
    std::pair<std::string, std::string> ids{FirstHunk(*s).snapshot_id, FirstHunk(*s).id};
    auto pub = cache_->ReplaceAtRequest(std::move(s), cache_->BeginRequest(tab));
    EXPECT_TRUE(pub.published) << pub.reason;
    return ids;
  }
  std::string LookupText(const std::string& tab, const std::pair<std::string, std::string>& ids) {
    auto t = cache_->RejectAuthorityToken(tab, ids.first, ids.second);
    return t ? "ok" : t.error().Text();
  }

  fileutil::testing::TempDir dir_;
  FakeClock clock_;
  telemetry::testing::FakeTimers timers_;
  std::atomic<int> closed_{0};
  // Declared last, thus destroyed first: the cache's destructor closes held roots and calls
  // on_close, which still needs closed_.
  std::shared_ptr<WorkspaceChangeSnapshotCache> cache_;
};

TEST_F(SnapshotCacheTest, OnlyTheRunThatBeganLastPublishes) {
  auto first = cache_->BeginRequest("t");
  auto second = cache_->BeginRequest("t");
  EXPECT_EQ(cache_->ReplaceAtRequest(Snap("t", "workspace-a"), first).reason, "workspace-refresh-superseded");
  EXPECT_TRUE(cache_->ReplaceAtRequest(Snap("t", "workspace-b"), second).published);
  // However late it ends, the older run stays refused.
  EXPECT_EQ(cache_->ReplaceAtRequest(Snap("t", "workspace-c"), first).reason, "workspace-refresh-superseded");
  EXPECT_EQ(cache_->CurrentID("t"), "workspace-b");
  // The refused workspace-a and workspace-c were closed; the published workspace-b is still held.
  EXPECT_EQ(closed_, 2);
}

TEST_F(SnapshotCacheTest, AControllerChangeDuringARunRefusesIt) {
  // A tab that had no snapshot yet is guarded as well.
  auto begun = cache_->BeginRequest("fresh");
  cache_->CloseTab("fresh");
  // begun carries authority 0, and CloseTab has raised the tab's to 1.
  EXPECT_EQ(cache_->ReplaceAtRequest(Snap("fresh", "workspace-a"), begun).reason, "tab-authority-changed");

  auto ids = Publish("t", "workspace-b");
  auto run = cache_->BeginRequest("t");
  cache_->CloseTab("t");
  EXPECT_EQ(LookupText("t", ids), "selective reject snapshot is stale");
  EXPECT_EQ(cache_->ReplaceAtRequest(Snap("t", "workspace-c"), run).reason, "tab-authority-changed");
  // A new run after the change may publish.
  Publish("t", "workspace-d");
  EXPECT_EQ(cache_->CurrentID("t"), "workspace-d");
}

TEST_F(SnapshotCacheTest, InvalidSnapshotsAreRefusedAndTheirHandleClosed) {
  auto no_id = Snap("t", "");
  // Noted before the move, so that the descriptor can be queried below, where fcntl must fail with
  // -1.
  const int fd = no_id->root.fd();
  EXPECT_EQ(cache_->ReplaceAtRequest(std::move(no_id), cache_->BeginRequest("t")).reason, "invalid-snapshot");
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  // A root closed beforehand is no longer valid, which is refused although the id is good.
  auto no_root = Snap("t", "workspace-a");
  (void)no_root->root.Close();
  EXPECT_EQ(cache_->ReplaceAtRequest(std::move(no_root), cache_->BeginRequest("t")).reason, "invalid-snapshot");
  EXPECT_EQ(cache_->ReplaceAtRequest(nullptr, cache_->BeginRequest("t")).reason, "invalid-snapshot");
}

TEST_F(SnapshotCacheTest, The129thPublicationDropsTheOldestOfAnyTab) {
  auto oldest = Publish("other", "workspace-0");
  // With workspace-0 this makes 128 entries, exactly the limit, so nothing has been dropped yet.
  for (int i = 1; i < 128; ++i) Publish("t" + std::to_string(i), "workspace-" + std::to_string(i));
  EXPECT_EQ(cache_->Order().size(), 128u);
  EXPECT_EQ(LookupText("other", oldest), "ok");
  // One more makes 129, and the front of the order, workspace-0, goes, although its own tab did
  // nothing.
  Publish("last", "workspace-128");
  EXPECT_EQ(cache_->Order().size(), 128u);
  EXPECT_EQ(cache_->Order().front(), "workspace-1");
  EXPECT_EQ(cache_->CurrentID("other"), "");
  EXPECT_EQ(LookupText("other", oldest), "selective reject snapshot is stale");
}

TEST_F(SnapshotCacheTest, ASnapshotExpiringNowIsGone) {
  auto ids = Publish("t", "workspace-a");
  ASSERT_EQ(timers_.Pending(), std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(300000)});
  // One nanosecond short of the expiry the snapshot still counts; the next step of 1 ns reaches it
  // exactly.
  clock_.Set(clock_.Now().Add(std::chrono::seconds(300) - std::chrono::nanoseconds(1)));
  EXPECT_EQ(LookupText("t", ids), "ok");
  clock_.Set(clock_.Now().Add(std::chrono::nanoseconds(1)));
  // Exactly now: expired at the next lookup, though the timer has not run.
  EXPECT_EQ(LookupText("t", ids), "selective reject snapshot is stale");
  EXPECT_EQ(closed_, 1);
}

TEST_F(SnapshotCacheTest, TheTimerPurgesAndALateOneAfterShutdownDoesNothing) {
  Publish("t", "workspace-a");
  // The fake clock must reach the expiry first: Fired purges by the clock and would find nothing
  // due if the timer ran early.
  clock_.Set(clock_.Now().Add(std::chrono::seconds(300)));
  timers_.FireAll();
  EXPECT_TRUE(cache_->Order().empty());
  EXPECT_EQ(closed_, 1);

  Publish("t", "workspace-b");
  cache_->Shutdown();
  EXPECT_EQ(closed_, 2);
  clock_.Set(clock_.Now().Add(std::chrono::seconds(600)));
  timers_.FireAll();  // stopped by the shutdown; firing it anyway changes nothing
  EXPECT_TRUE(timers_.Pending().empty());
  cache_->CloseTab("t");
  // The request is new and its authority current; it is the closed cache that refuses it, with the
  // same reason as a controller change.
  EXPECT_EQ(cache_->ReplaceAtRequest(Snap("t", "workspace-c"), cache_->BeginRequest("t")).reason,
            "tab-authority-changed");
  EXPECT_TRUE(timers_.Pending().empty());
}

TEST_F(SnapshotCacheTest, LookupsHandOutDeepCopies) {
  auto ids = Publish("t", "workspace-a");
  auto token = cache_->RejectAuthorityToken("t", ids.first, ids.second);
  ASSERT_TRUE(token) << token.error().Text();
  const std::string current = token->file.current;
  // Changes to a string, to a hunk's lines and to the state's sources would show up in the second
  // lookup if the copy shared them with the cache.
  token->file.current = "changed";
  token->file.hunk_result.hunks[0].lines.push_back("+injected");
  token->file.state.sources.push_back("forged");
  auto again = cache_->RejectAuthorityToken("t", ids.first, ids.second);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->file.current, current);
  // Compares with the cached object itself, which the first token still points at.
  EXPECT_EQ(again->file.hunk_result.hunks[0].lines, token->snapshot->files.at("a.txt").hunk_result.hunks[0].lines);
  EXPECT_EQ(again->file.state.sources, std::vector<std::string>{"agent"});
  EXPECT_TRUE(cache_->RejectAuthorityTokenCurrent(*again));
}

TEST_F(SnapshotCacheTest, LookupErrors) {
  auto old_ids = Publish("t", "workspace-a", "one\nTWO\nthree\n");
  auto ids = Publish("t", "workspace-b", "ONE\ntwo\nthree\n");
  // The tab has a current snapshot, so the search starts and finds no such hunk; a tab without one
  // fails earlier, with the snapshot error below.
  EXPECT_EQ(LookupText("t", old_ids), "selective reject hunk is stale");
  EXPECT_EQ(LookupText("nobody", ids), "selective reject snapshot is stale");
  EXPECT_EQ(LookupText("t", {ids.first, "hunk-none"}), "selective reject hunk is stale");

  // The same hunk offered by two files of one snapshot.
  auto twice = Snap("u", "workspace-c");
  // Both files now carry the same snapshot id and hunk id: a.txt gives the first match, b.txt the
  // second, which ends the lookup.
  twice->files["b.txt"] = twice->files.at("a.txt");
  auto dup = std::pair{FirstHunk(*twice).snapshot_id, FirstHunk(*twice).id};
  ASSERT_TRUE(cache_->ReplaceAtRequest(std::move(twice), cache_->BeginRequest("u")).published);
  EXPECT_EQ(LookupText("u", dup), "selective reject snapshot authority is ambiguous");

  // Made while the tab had no controller.
  auto bare = Snap("v", "workspace-d");
  // A single space is trimmed to nothing and so counts as missing. Publishing does not look at
  // this field; the lookup does.
  bare->controller_boot_id = " ";
  auto bare_ids = std::pair{FirstHunk(*bare).snapshot_id, FirstHunk(*bare).id};
  ASSERT_TRUE(cache_->ReplaceAtRequest(std::move(bare), cache_->BeginRequest("v")).published);
  EXPECT_EQ(LookupText("v", bare_ids), "selective reject snapshot authority is incomplete");
}

TEST_F(SnapshotCacheTest, ATokenIsCurrentOnlyWhileItsSnapshotIs) {
  auto ids = Publish("t", "workspace-a");
  auto token = *cache_->RejectAuthorityToken("t", ids.first, ids.second);
  EXPECT_TRUE(cache_->RejectAuthorityTokenCurrent(token));
  // The same id published again is another snapshot object.
  Publish("t", "workspace-a");
  // The current id is again workspace-a, so the pointer comparison is what tells the two apart.
  EXPECT_FALSE(cache_->RejectAuthorityTokenCurrent(token));
  auto fresh = *cache_->RejectAuthorityToken("t", ids.first, ids.second);
  fresh.controller_boot_id = "controller-2";
  EXPECT_FALSE(cache_->RejectAuthorityTokenCurrent(fresh));
}

TEST_F(SnapshotCacheTest, EveryRemovalClosesItsHandle) {
  const size_t fds = SnapshotCacheOpenFds();
  Publish("a", "workspace-1");
  Publish("a", "workspace-2");  // replaces the tab's snapshot
  Publish("b", "workspace-2");  // the same id from another tab
  Publish("c", "workspace-3");
  cache_->CloseTab("c");
  Publish("d", "workspace-4");
  // Past 300 s, so the lookup purges b's workspace-2 and d's workspace-4 and fails before it looks
  // at the ids given.
  clock_.Set(clock_.Now().Add(std::chrono::seconds(301)));
  EXPECT_EQ(LookupText("d", {"x", "y"}), "selective reject snapshot is stale");
  EXPECT_TRUE(cache_->Order().empty());
  Publish("e", "workspace-5");
  cache_->Shutdown();
  // Six publications, six closes: workspace-1 by replacement, a's workspace-2 by the shared id,
  // workspace-3 by CloseTab, two by expiry and workspace-5 by the shutdown.
  EXPECT_EQ(closed_, 6);
  EXPECT_EQ(SnapshotCacheOpenFds(), fds);
}

}  // namespace
}  // namespace kestrune::desktop
