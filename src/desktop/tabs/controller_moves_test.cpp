// The follow-ups of a controller's own moves: one is queued per tab at a time, and a
// follower that could not follow yet and gave its mark back leaves the next move a
// follow-up of its own.
#include "desktop/tabs/controller_moves.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestrune::desktop {
namespace {

// The tabs' tasks, run when the test says so.
struct Tasks {
  std::vector<std::function<void()>> queued;
  ControllerMoves::Go Go() {
    return [this](std::string, std::function<void()> fn) { queued.push_back(std::move(fn)); };
  }
  void RunAll() {
    auto now = std::move(queued);
    queued.clear();
    for (auto& fn : now) fn();
  }
};

TEST(ControllerMovesTest, AMoveAfterAMarkGivenBackStillGetsAFollowUp) {
  Tasks tasks;
  auto moves = std::make_shared<ControllerMoves>(tasks.Go());
  std::vector<std::string> followed;
  bool ready = false;  // the tab's build under way: the follower gives the mark back
  moves->Open([&](const std::string& id, bool held) {
    EXPECT_FALSE(held);
    if (!moves->TakeMark(id)) return;
    if (!ready) {
      moves->KeepMarked(id);
      return;
    }
    followed.push_back(id);
  });

  moves->Moved("t1");
  moves->Moved("t1");  // one follow-up queued for both
  EXPECT_EQ(tasks.queued.size(), 1u);
  tasks.RunAll();
  EXPECT_TRUE(followed.empty());
  EXPECT_TRUE(moves->Due("t1")) << "the mark was given back";

  ready = true;
  moves->Moved("t1");  // a real move after it
  ASSERT_EQ(tasks.queued.size(), 1u) << "the move must be followed, not left to the next call into the tab";
  tasks.RunAll();
  EXPECT_EQ(followed, std::vector<std::string>{"t1"});
  EXPECT_FALSE(moves->Due("t1"));

  moves->Close();
  moves->Moved("t2");  // closed: marked, nothing queued
  EXPECT_TRUE(tasks.queued.empty());
}

}  // namespace
}  // namespace kestrune::desktop
