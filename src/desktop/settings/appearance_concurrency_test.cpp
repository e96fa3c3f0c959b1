// The five appearance methods and per-setting writes from several threads against
// one App, with the lock-rank check on: every call answers, nothing deadlocks, and
// the files end whole, with no transition left open.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "desktop/app/app.h"
#include "desktop/settings/appearance_test_util.h"
#include "desktop/settings/desktop_appearance_page.h"
#include "desktop/settings/settings_area.h"
#include "desktop/settings/settings_writes.h"
#include "event/event.h"
#include "platform/shell/recording.h"

namespace kestrune::desktop {
namespace {

using testing::AppearanceRig;

TEST(AppearanceConcurrency, TransitionsAndSettingsWritesFromManyThreads) {
  AppearanceRig rig;
  // The comment line is a marker: it survives to the end only if every save edits the file's text
  // instead of rendering it anew.
  rig.WriteConfig("# shared by every thread\n");
  AppServices services = AppServices::Program();
  // This shared pointer keeps the service reachable after services is moved into the App. The
  // hooks go in before Startup, because the start-up recovery runs once per service.
  auto service = std::dynamic_pointer_cast<DesktopAppearanceService>(services.appearance);
  ASSERT_NE(service, nullptr);
  service->SetHooks(rig.BaseHooks());
  shell::RecordingWindow window;
  App app(std::move(services));
  app.Startup(window);
  ASSERT_EQ(app.settings().appearance().startup_err(), "");

  constexpr int kThreads = 6;
  constexpr int kRounds = 15;
  // The threads only count surprises, and the test judges the sum after the join.
  std::atomic<int> unexpected{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Threads 2 and 5 only write settings. Threads 0 and 3 commit every transition they get,
        // while 1 and 4 abort in rounds 0, 4, 8 and 12 and commit in the rest.
        if (t % 3 == 2) {
          Error err = app.settings().writes().ApplyConfigOnly([&](config::Config& cfg) {
            cfg.default_model = "w/" + std::to_string(t) + "-" + std::to_string(i);
            return Error();
          });
          // A refusal because another thread's transition is open is a proper answer here; any
          // other error is not.
          if (err && !err.Is(kErrDesktopAppearanceTransitionActive)) ++unexpected;
          continue;
        }
        Result<DesktopAppearanceView> view =
            app.settings().appearance().DesktopAppearance(AppearanceRig::Global());
        if (!view) {
          ++unexpected;
          continue;
        }
        DesktopAppearanceSnapshot target = view->persisted;
        target.theme = (i % 2) ? "dark" : "light";
        Result<DesktopAppearanceTransition> begun = app.settings().appearance().BeginDesktopAppearance(
            {AppearanceRig::Global(), view->revision, target});
        if (!begun) {
          ++unexpected;
          continue;
        }
        if (begun->status != "pending") continue;  // busy or a conflict with another thread
        // Once the status is "pending" the transition belongs to this thread, so acknowledging
        // must succeed even while others try to begin or save. A returned Error that tests true
        // means failure.
        if (app.settings().appearance().AcknowledgeDesktopAppearance(begun->token)) ++unexpected;
        if (t % 3 == 1 && i % 4 == 0) {
          if (!app.settings().appearance().AbortDesktopAppearance(begun->token)) ++unexpected;
          continue;
        }
        // "applied" and "conflict" are both accepted as outcomes; "failed" or "expired", for
        // instance, would count as unexpected.
        Result<DesktopAppearanceResult> r = app.settings().appearance().CommitDesktopAppearance(begun->token);
        if (!r) {
          ++unexpected;
        } else if (r->status != "applied" && r->status != "conflict") {
          ++unexpected;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(unexpected.load(), 0);
  // The journal on disk and the service's own state are checked separately, as either could be
  // left open without the other.
  EXPECT_FALSE(rig.JournalExists());
  EXPECT_FALSE(service->HasActiveTransition());
  Result<DesktopAppearanceConfigState> state = LoadDesktopAppearanceConfigState(rig.ConfigPath());
  ASSERT_TRUE(state.has_value()) << state.error().Text();
  EXPECT_NE(state->raw.find("# shared by every thread"), std::string::npos);
  // A write that changes nothing still has to pass the settings-write gate, so its success shows
  // the gate is open again.
  EXPECT_FALSE(app.settings().writes().ApplyConfigOnly([](config::Config&) { return Error(); }));
  // Afterwards one more change goes through from start to end.
  Result<DesktopAppearanceView> view = app.settings().appearance().DesktopAppearance(AppearanceRig::Global());
  ASSERT_TRUE(view.has_value());
  Result<DesktopAppearanceTransition> last = app.settings().appearance().BeginDesktopAppearance(
      {AppearanceRig::Global(), view->revision, AppearanceRig::Dark()});
  ASSERT_EQ(last->status, "pending");
  ASSERT_FALSE(app.settings().appearance().AcknowledgeDesktopAppearance(last->token));
  EXPECT_EQ(app.settings().appearance().CommitDesktopAppearance(last->token)->status, "applied");
}

}  // namespace
}  // namespace kestrune::desktop
