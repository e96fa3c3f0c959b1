// Reloads of the custom commands while other tasks look commands up, list them and
// call the slash_command tool: every reader sees one whole list, the old or the new.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "config/home_test_util.h"
#include "control/controller.h"
#include "control/controller_options.h"
#include "event/event.h"
#include "fileutil/test_util.h"
#include "tool/registry.h"

namespace kestrune::control {
namespace {

class CommandsRace : public config::testing::PrivateHomeTest {};

// Generation g writes the commands x and y, both with the body "g<g>".
void WriteGeneration(const std::string& dir, int g) {
  for (const char* name : {"x", "y"}) {
    fileutil::testing::WriteFileOrDie(dir + "/" + name + ".md", "g" + std::to_string(g));
  }
}

TEST_F(CommandsRace, ReloadWhileReadersLookUp) {
  fileutil::testing::TempDir ws;
  const std::string dir = ws.Join(".kestrune/commands");
  std::filesystem::create_directories(dir);
  WriteGeneration(dir, 0);
  auto registry = std::make_shared<tool::Registry>();
  ControllerOptions opts;
  opts.WorkspaceRoot = ws.path();
  opts.Registry = registry;
  auto ctl = *New(std::move(opts));
  ASSERT_FALSE(ctl->ReloadCommands(Context::Background()));

  constexpr int kReloads = 40;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, lookups{0};
  auto reader = [&] {
    while (!done.load()) {
      auto list = ctl->Commands();
      if (list->size() != 2 || (*list)[0].body != (*list)[1].body) ++torn;
      std::optional<std::string> x = ctl->CustomCommand("/x");
      if (!x || !x->starts_with("g")) ++torn;
      if (tool::ToolPtr t = registry->Get("slash_command")) {
        if (t->Execute(Context::Background(), R"({"command":"y"})").err) ++torn;
      }
      ++lookups;
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) readers.emplace_back(reader);
  for (int g = 1; g <= kReloads; ++g) {
    // Files change between reloads only, as a user edits them and then reloads.
    auto before = ctl->Commands();
    WriteGeneration(dir, g);
    EXPECT_FALSE(ctl->ReloadCommands(Context::Background()));
    EXPECT_EQ((*before)[0].body, "g" + std::to_string(g - 1));  // a held list never changes
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(lookups.load(), 0);
  EXPECT_EQ(ctl->CustomCommand("/x"), "g" + std::to_string(kReloads));
}

}  // namespace
}  // namespace kestrune::control
