// Captures beside controller swaps and beside each other, over real controllers (also
// under ThreadSanitizer, make tsan).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "boot/test_util.h"
#include "desktop/knowledge/knowledge_capture.h"
#include "desktop/knowledge/knowledge_owners_test_util.h"
#include "desktop/tabs/real_tab_owners_test_util.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_turns.h"
#include "event/event.h"

namespace kestrune::desktop {
namespace {

using namespace std::chrono_literals;

class KnowledgeCaptureConcurrency : public testing::RealTabTestOver<testing::KnowledgeOwners> {
 protected:
  KnowledgeCaptureConcurrency() {
    app_ = std::make_unique<testing::KnowledgeOwners>(testing::KnowledgeOwners::Parts{.seams = ToSink({})});
    WriteUserConfig();
    for (const char* id : {"tab_one", "tab_two"}) {
      NewProjectTab(id);
      Build();
      tabs_.push_back(tab_);
    }
    for (const auto& tab : tabs_) {
      server_.Push(boot::testing::TextReply("noted"));
      size_t done = TurnsDone();
      EXPECT_FALSE(app_->turns().SubmitToTab(tab->id, "remember the harbour"));
      for (auto until = std::chrono::steady_clock::now() + 60s;
           (TurnsDone() == done || tab->ctrl->Running()) && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(5ms);
    }
  }
  std::vector<std::shared_ptr<WorkspaceTab>> tabs_;
};

// A capture keeps its tab's controller in place until it is done: the swap, which
// takes the controller lock for writing, waits for it; the other tab's capture runs
// meanwhile.
TEST_F(KnowledgeCaptureConcurrency, ASwapWaitsForTheRunningCaptureWhileOtherTabsCapture) {
  KnowledgeDesktop& bridge = *app_->knowledge();
  auto held = PrepareKnowledgeConversationCapture(bridge, {.tab_id = "tab_one"});
  ASSERT_TRUE(held) << held.error().Text();
  EXPECT_FALSE(tabs_[0]->controller_mu.try_lock());

  std::atomic<bool> swapped{false};
  std::thread swap([&] {
    std::unique_lock lock(tabs_[0]->controller_mu);
    swapped = true;
  });
  std::vector<std::thread> others;
  std::atomic<int> captured{0};
  for (int i = 0; i < 4; ++i) {
    others.emplace_back([&] {
      auto r = PrepareKnowledgeMessageCapture(bridge, {.tab_id = "tab_two", .content = "noted"});
      if (r && r->request.content == "noted") ++captured;
    });
  }
  for (auto& t : others) t.join();
  EXPECT_EQ(captured, 4);
  EXPECT_FALSE(swapped);
  held->hold.Release();
  swap.join();
  EXPECT_TRUE(swapped);
  auto again = PrepareKnowledgeMessageCapture(bridge, {.tab_id = "tab_one", .content = "remember the harbour"});
  ASSERT_TRUE(again) << again.error().Text();
}

}  // namespace
}  // namespace kestrune::desktop
