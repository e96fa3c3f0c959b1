// The hooks' waiting texts alone: what a prompt takes, and nothing lost or taken twice
// while hooks add texts from other threads.
#include "control/hook_contexts.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::control {
namespace {

// The empty and blank texts vanish, the other three keep their order across two Enqueue calls, and
// one Drain takes them all.
TEST(HookContextsOwner, APromptTakesTheTrimmedTextsOnceInOrder) {
  HookContexts waiting;
  EXPECT_TRUE(waiting.Drain().empty());
  waiting.Enqueue({"  first  ", "", " \n\t", "second"});
  waiting.Enqueue({"third\n"});
  EXPECT_EQ(waiting.Drain(), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_TRUE(waiting.Drain().empty());
}

TEST(HookContextsOwner, TextsAddedWhilePromptsTakeThemAreEachShownOnce) {
  HookContexts waiting;
  constexpr int kWriters = 4, kEach = 500;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) waiting.Enqueue({std::to_string(w) + ":" + std::to_string(i)});
    });
  }
  std::multiset<std::string> shown;
  // These drains may end while writers still run, so the Drain after the joins collects the rest.
  // shown needs no lock, because the main thread touches it only once this thread is joined.
  std::thread prompts([&] {
    for (int i = 0; i < 200; ++i)
      for (auto& text : waiting.Drain()) shown.insert(std::move(text));
  });
  for (auto& t : writers) t.join();
  prompts.join();
  for (auto& text : waiting.Drain()) shown.insert(std::move(text));
  EXPECT_EQ(shown.size(), static_cast<size_t>(kWriters * kEach));
  // A lost text and a doubled one would cancel out in the count of 4 * 500 = 2000, so the distinct
  // texts are counted too.
  EXPECT_EQ(std::set<std::string>(shown.begin(), shown.end()).size(), shown.size());
}

}  // namespace
}  // namespace kestrune::control
