#include "desktop/tabs/runtime_detach.h"

#include <gtest/gtest.h>

#include "agent/store/lease.h"
#include "base/hash.h"
#include "control/rewind_plans.h"
#include "control/service_records.h"
#include "control/session_destroy.h"
#include "desktop/sessions/session_paths.h"
#include "desktop/tabs/detached_runtimes.h"
#include "desktop/tabs/shared_host.h"
#include "desktop/tabs/tab_runtime_test_util.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_steps.h"

namespace kestrune::desktop::testing {
namespace {

TEST(DetachedRuntimeTabID, IsStableAndDistinctPerPath) {
  const std::string a = "/s/one.jsonl", b = "/s/two.jsonl";
  EXPECT_EQ(DetachedRuntimeTabID(a), DetachedRuntimeTabID(a));
  EXPECT_NE(DetachedRuntimeTabID(a), DetachedRuntimeTabID(b));
  EXPECT_EQ(DetachedRuntimeTabID(a), "detached_" + Sha256Hex(a).substr(0, 16));
}

using DetachTest = TabRuntimeTest;

// Neither form of detach files a runtime whose session is unknown; a failed
// telemetry write refuses a session switch, while a tab leaving the screen is
// detached all the same, keeping its unsaved record.
TEST_F(DetachTest, FilesNothingWithoutAPathAndOnlyRemovalSurvivesAFailedFlush) {
  boot::testing::WriteFile(work_.Join("blocker"), "a file where a folder should be");
  const std::string unwritable = work_.Join("blocker/s.jsonl");
  struct Case {
    std::string name, path;
    bool replacement, want;
  };
  const Case cases[] = {
      {"no path, switch", "", true, false},
      {"no path, removal", "", false, false},
      {"failed flush, switch", unwritable, true, false},
      {"failed flush, removal", unwritable, false, true},
  };
  for (const Case& c : cases) {
    auto tab = ProjectTab();
    tab->ctrl = std::make_shared<PathSession>(c.path);
    tab->telemetry = DirtyRecord();
    DetachedRuntimes& detached = tabs_->tab_runtimes().detached();
    bool got = c.replacement ? detached.DetachRuntimeForReplacement(tab) : detached.DetachSessionRuntime(tab);
    EXPECT_EQ(got, c.want) << c.name;
    const bool registered = tabs_->tab_registry().TabByID(tab->id) == tab;
    EXPECT_EQ(registered, !c.want) << c.name;
    EXPECT_EQ(tabs_->tab_registry().DetachedRuntime(c.path) == tab, c.want) << c.name;
    if (c.replacement) {
      EXPECT_EQ(tabs_->tab_registry().DetachedRuntime(c.path), nullptr) << c.name;
    }
    EXPECT_TRUE(tab->telemetry->PersistenceState().dirty) << c.name << ": the record is not lost";
  }
}

// Detach for a session switch: a copy under the detached id takes the controller,
// sink, lease and a copy of the record, is never read-only, and the events of the
// running controller find it.
TEST_F(DetachTest, ReplacementCopyTakesTheRuntime) {
  const std::string path = work_.Join("s.jsonl");
  auto tab = ProjectTab();
  tab->read_only = true;
  tab->ctrl = std::make_shared<PathSession>(path);
  tab->telemetry = DirtyRecord();
  auto lease = agent::TryAcquireSessionLease(path);
  ASSERT_TRUE(lease.has_value());
  agent::SessionLease* held = lease->get();
  tab->session_lease = std::move(*lease);
  auto [session_id, binding_id] = EventIdentitySnapshot(tab.get());

  ASSERT_TRUE(tabs_->tab_runtimes().detached().DetachRuntimeForReplacement(tab));
  auto copy = tabs_->tab_registry().DetachedRuntime(path);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, tab);
  EXPECT_EQ(copy->id, DetachedRuntimeTabID(path));
  EXPECT_FALSE(copy->read_only);
  EXPECT_EQ(copy->ctrl, tab->ctrl);
  EXPECT_EQ(copy->sink, tab->sink);
  EXPECT_EQ(copy->session_lease.get(), held);
  EXPECT_EQ(tab->session_lease, nullptr);
  EXPECT_EQ(EventIdentitySnapshot(copy.get()), std::pair(session_id, binding_id));
  ASSERT_NE(copy->telemetry, nullptr);
  EXPECT_NE(copy->telemetry, tab->telemetry);
  EXPECT_EQ(copy->telemetry->TelemetrySnapshot().runs.size(),
            tab->telemetry->TelemetrySnapshot().runs.size());
  EXPECT_EQ(copy->telemetry->PersistenceState().generation, tab->telemetry->PersistenceState().generation);
  EXPECT_TRUE(std::filesystem::exists(TelemetrySidecarPath(path))) << "written before the move";
  EXPECT_EQ(copy->sink->EventRouteSnapshot().tab_id, copy->id);
  EXPECT_EQ(tabs_->tab_registry().EventTabByID(copy->id), copy);
  EXPECT_EQ(tabs_->tab_registry().TabByID(tab->id), tab) << "the visible tab stays for its new session";
}

// A detached runtime whose turn ends with nothing else to do is saved and closed,
// and gives back its session's lease and its share of the workspace host, so the
// session is not locked until the program ends.
TEST_F(DetachTest, DetachedRuntimeEndsOnceItsWorkIsDone) {
  WriteUserConfig();
  const std::string path = StoredSession("s1.jsonl");
  auto busy = BusyTab(path);
  auto ctrl = busy->ctrl;
  const std::string key = busy->shared_host_key;
  ASSERT_EQ(tabs_->tab_runtimes().shared_hosts().SharedHostRefs(key), 1);
  ASSERT_TRUE(tabs_->tab_runtimes().detached().DetachSessionRuntime(busy));
  EXPECT_FALSE(agent::TryAcquireSessionLease(path).has_value()) << "held while the turn waits";

  ctrl->Cancel();
  ASSERT_TRUE(WaitUntil([&] { return tabs_->tab_registry().DetachedRuntime(path) == nullptr; }));
  tabs_->tab_steps().WaitTabTasks();
  EXPECT_EQ(busy->session_lease, nullptr);
  EXPECT_TRUE(agent::TryAcquireSessionLease(path).has_value());
  EXPECT_EQ(tabs_->tab_runtimes().shared_hosts().SharedHostRefs(key), 0);
  EXPECT_EQ(busy->shared_host_key, "");
  EXPECT_TRUE(std::filesystem::exists(TelemetrySidecarPath(path)));
}

}  // namespace
}  // namespace kestrune::desktop::testing
