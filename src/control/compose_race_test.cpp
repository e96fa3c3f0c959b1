// Hook contexts queued from session-start handling while the turn task composes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/strings.h"
#include "control/compose.h"
#include "control/compose_session.h"
#include "control/controller.h"
#include "control/controller_options.h"
#include "control/hook_contexts.h"
#include "event/event.h"

namespace kestrune::control {
namespace {

// No item may be lost or shown twice while three threads queue and this one drains. All 600 items
// together stay below 4800 code points, so the budget of 20000 drops none.
TEST(ComposeRace, HookContextsQueuedWhileComposing) {
  auto built = New({});
  ASSERT_TRUE(built.has_value());
  auto ctl = *built;
  constexpr int kWriters = 3;
  constexpr int kPerWriter = 200;
  std::atomic<int> writing{kWriters};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // w * 200 + i makes the ids unique, 0 to 599; the final dot keeps ctx-1 from matching inside
      // ctx-12.
      for (int i = 0; i < kPerWriter; ++i)
        ctl->Composer().HookContextQueue()->Enqueue({"ctx-" + std::to_string(w * kPerWriter + i) + "."});
      writing--;
    });
  }
  std::string shown;
  while (writing.load() > 0) {
    ctl->SetPlanMode(shown.size() % 2 == 0);
    shown += ctl->Compose("turn") + "\n";
  }
  for (auto& t : writers) t.join();
  // Picks up whatever was queued after the loop's last compose, so it must follow the joins.
  shown += ctl->Compose("last");
  for (int id = 0; id < kWriters * kPerWriter; ++id)
    EXPECT_EQ(strings::Count(shown, "ctx-" + std::to_string(id) + "."), size_t{1}) << id;
  EXPECT_EQ(ctl->Composer().DrainHookContextBlock(), "");
}

}  // namespace
}  // namespace kestrune::control
