// The management words built alone: over a real slash catalog of a real workspace, a
// real MCP manager without servers, a real memory manager and a private settings
// home, with an agent that only records what its memory compiler is switched to.
#include "control/management_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/load_test_util.h"
#include "control/command_catalog.h"
#include "control/management.h"
#include "control/mcp_manager.h"
#include "control/mcp_servers.h"
#include "control/memory_manager.h"
#include "control/owner_doubles_test_util.h"
#include "control/test_util.h"
#include "tool/registry.h"

namespace kestrune::control {
namespace {

// The settings file's bytes, or "<none>" while there is none.
std::string ManagedSettingsText(const std::string& path) {
  // Binary mode keeps line endings untranslated, so two readings compare byte for byte.
  std::ifstream in(path, std::ios::binary);
  // A missing file must differ from an empty one, or a test could not tell that a settings file
  // had been created.
  if (!in) return "<none>";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

skill::Skill ManagedSkill(std::string name, std::string description) {
  skill::Skill s;
  s.name = std::move(name);
  s.description = std::move(description);
  return s;
}

// Holds the real collaborators that every ManagementCommands from Make shares. Two objects made in
// one test therefore write to the same sink and see the same catalog and running flag.
class ManagementCommandsAlone : public ::testing::Test {
 protected:
  void SetUp() override {
    SessionSkills skills;
    skills.enabled = {ManagedSkill("review", "Review the change")};
    skills.all = skills.enabled;
    // The catalog starts with no custom commands, so whatever Commands() holds later in a test
    // came from a reload.
    catalog_ = std::make_shared<SlashCatalog>(home_.Root(), skills, std::vector<command::Command>{},
                                              SlashCatalog::Prompts{}, registry_);
    // A null set stands for a session without memory, which is why "/memory" is expected to match
    // memoryListText(nullptr).
    memory_->replace(nullptr);
  }

  // Leaves parts.hooks null, so "/hooks" takes the path without a hook runner and answers with the
  // empty list.
  ManagementCommands Make(std::shared_ptr<testing::RecordingCompilerAgent> agent) {
    ManagementCommands::Parts parts;
    parts.workspace_root = home_.Root();
    parts.label = "m1";
    parts.model_ref = "p/m1";
    parts.mcp = mcp_;
    parts.servers = std::make_unique<MCPServers>(mcp_, home_.Root());
    parts.catalog = catalog_;
    parts.memory = memory_;
    // Reads the fixture's flag at each call, so a test can start or end a turn after the object is
    // built. It captures the fixture, which must outlive the object.
    parts.turn_running = [this] { return running_.load(); };
    parts.agent = std::move(agent);
    parts.sink = sink_;
    // Must stay a direct return of the new object: its const Parts holds a unique_ptr, so it can
    // be neither copied nor moved, and only guaranteed elision lets it be returned by value.
    return ManagementCommands(std::move(parts));
  }

  // The notice a line was answered with; nullopt when the line was not handled, and
  // then no notice went out.
  std::optional<std::string> Answer(ManagementCommands& management, std::string_view line) {
    // Counts the notices around the call to check both sides of the contract: a handled line adds
    // exactly one, an unhandled line adds none. The sink is shared, so this works only while no
    // other thread answers lines.
    const size_t before = testing::NoticeTexts(*sink_).size();
    const bool handled = management.Answer(line);
    std::vector<std::string> notices = testing::NoticeTexts(*sink_);
    if (!handled) {
      EXPECT_EQ(notices.size(), before) << line;
      return std::nullopt;
    }
    EXPECT_EQ(notices.size(), before + 1) << line;
    return notices.empty() ? std::string() : notices.back();
  }

  config::testing::LoadHome home_;
  // Declared before mcp_ because members are initialised in order of declaration and the MCP
  // manager is built with this registry.
  std::shared_ptr<tool::Registry> registry_ = std::make_shared<tool::Registry>();
  std::shared_ptr<MCPManager> mcp_ = std::make_shared<MCPManager>(nullptr, registry_, Context::Background());
  std::shared_ptr<SlashCatalog> catalog_;
  std::shared_ptr<MemoryManager> memory_ = std::make_shared<MemoryManager>();
  std::shared_ptr<testing::CheckingSink> sink_ = std::make_shared<testing::CheckingSink>();
  // Atomic because the threaded test writes it while other threads read it through turn_running.
  std::atomic<bool> running_{false};
};

TEST_F(ManagementCommandsAlone, EachWordIsAnsweredWithOneNoticeAndAnyOtherLineWithNone) {
  auto agent = std::make_shared<testing::RecordingCompilerAgent>(true);
  ManagementCommands management = Make(agent);
  config::testing::LoadHome::Write(home_.InRoot(".kestrune/commands/deploy.md"), "Deploy $1\n");
  struct Row {
    std::string line;
    std::optional<std::string> answer;  // nullopt: not a management word
  };
  // Rows run in order against one object. "/deploy prod" is unhandled although deploy.md exists,
  // because Answer knows only the management words. "/reload-cmd" then finds that one file and
  // reports 1.
  const std::vector<Row> rows = {
      {"", std::nullopt},
      {"hello /mcp", std::nullopt},
      {"/mcpx", std::nullopt},
      {"/deploy prod", std::nullopt},
      {"/mcp", mcpListText({}, {})},
      {"/hooks", hookListText({})},
      {"/hooks nonsense", "unknown /hooks subcommand nonsense — try: /hooks, /hooks trust"},
      {"/skills", skillListText({ManagedSkill("review", "Review the change")})},
      {"/skill", skillListText({ManagedSkill("review", "Review the change")})},
      {"/memory", memoryListText(nullptr)},
      {"/memory-v5 sometimes", "memory-v5: memory-v5 \"sometimes\": must be off|observe|compact|on|status"},
      {"/memory-v5 a b", std::string(kMemoryV5Usage)},
      {"/reload-cmd", "commands reloaded (1 available)"},
  };
  for (const Row& row : rows) {
    std::optional<std::string> answer = Answer(management, row.line);
    // An ASSERT, because the expected text is dereferenced below and must be present whenever an
    // answer is.
    ASSERT_EQ(answer.has_value(), row.answer.has_value()) << row.line;
    if (!answer) continue;
    // Answer strips line feeds from the end of a notice, so the expected text is stripped the same
    // way before comparing.
    std::string want = *row.answer;
    while (!want.empty() && want.back() == '\n') want.pop_back();
    EXPECT_EQ(*answer, want) << row.line;
  }
  // A server the configuration does not name is refused in words.
  std::optional<std::string> connect = Answer(management, "/mcp connect nowhere");
  ASSERT_TRUE(connect.has_value());
  EXPECT_TRUE(connect->starts_with("mcp connect: ")) << *connect;
  // The single command is deploy, brought in by the "/reload-cmd" row.
  EXPECT_EQ(catalog_->Commands()->size(), 1u);
  // The two malformed "/memory-v5" rows must be turned down before they reach the agent.
  EXPECT_TRUE(agent->switched().empty());
}

TEST_F(ManagementCommandsAlone, WhileATurnRunsNothingIsReloadedOrSwitched) {
  auto agent = std::make_shared<testing::RecordingCompilerAgent>(true);
  ManagementCommands management = Make(agent);
  config::testing::LoadHome::Write(home_.InRoot(".kestrune/commands/deploy.md"), "Deploy $1\n");
  // Taken before any word runs, so the later comparison catches both an edited settings file and a
  // newly created one.
  const std::string settings_before = ManagedSettingsText(home_.UserPath());

  running_ = true;
  EXPECT_EQ(Answer(management, "/reload-cmd"), "wait for the current turn to finish, then retry /reload-cmd");
  EXPECT_EQ(Answer(management, "/memory-v5 compact"),
            "finish or cancel the current turn before changing memory-v5");
  // deploy.md is already on disk, so an empty list shows that the refused "/reload-cmd" did not
  // load it.
  EXPECT_TRUE(catalog_->Commands()->empty());
  EXPECT_TRUE(agent->switched().empty());
  EXPECT_TRUE(agent->verbosities().empty());
  EXPECT_EQ(ManagedSettingsText(home_.UserPath()), settings_before);

  running_ = false;
  EXPECT_EQ(Answer(management, "/memory-v5 observe"), "memory-v5 set to observe");
  EXPECT_EQ(agent->verbosities(), std::vector<std::string>{"observe"});
  // Setting a verbosity also switches the compiler, once; the refused "/memory-v5 compact" above
  // has left no entry in the record.
  ASSERT_EQ(agent->switched().size(), 1u);
  EXPECT_EQ(Answer(management, "/memory-v5 off"), "memory-v5 set to off");
  EXPECT_EQ(agent->switched().back(), false);
  EXPECT_FALSE(management.MemoryCompilerEnabled());
  // Without an argument the word reports the mode that the previous line set, followed by the
  // usage.
  EXPECT_EQ(Answer(management, "/memory-v5"), "memory-v5: off (" + std::string(kMemoryV5Usage) + ")");
  // The same line that was refused during the turn now loads deploy.md, so only the running flag
  // stood in its way.
  EXPECT_EQ(Answer(management, "/reload-cmd"), "commands reloaded (1 available)");
}

TEST_F(ManagementCommandsAlone, WithoutAConversationTheCompilerIsNotSwitched) {
  auto agent = std::make_shared<testing::RecordingCompilerAgent>(false);
  ManagementCommands management = Make(agent);
  // Neither direction may reach an agent without a conversation, so the record stays empty after
  // both calls.
  management.SetMemoryCompilerEnabled(true);
  management.SetMemoryCompilerEnabled(false);
  EXPECT_TRUE(agent->switched().empty());

  auto talking = std::make_shared<testing::RecordingCompilerAgent>(true);
  ManagementCommands with_conversation = Make(talking);
  // With a conversation, switching off is passed on even though nothing was switched on before:
  // the only condition is Converses(), not the current state.
  with_conversation.SetMemoryCompilerEnabled(false);
  EXPECT_EQ(talking->switched(), std::vector<bool>{false});
}

// The words keep no state of their own: answered from several threads at once while
// a turn starts and ends, each line still gets exactly one notice.
TEST_F(ManagementCommandsAlone, WordsAnsweredFromSeveralThreadsAtOnce) {
  // One object serves all the threads; sharing it is the point of the test.
  ManagementCommands management = Make(std::make_shared<testing::RecordingCompilerAgent>(true));
  config::testing::LoadHome::Write(home_.InRoot(".kestrune/commands/deploy.md"), "Deploy $1\n");
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Thread t starts at word t and moves on by one each round: thread 1 asks "/reload-cmd",
      // "/mcp", "/memory", "/skills", then starts again. Different words therefore overlap, while
      // each thread still asks all four.
      const char* lines[] = {"/skills", "/reload-cmd", "/mcp", "/memory"};
      for (int i = 0; i < kRounds; ++i) {
        // Only thread 0 flips the flag, true in even rounds and false in odd ones. A "/reload-cmd"
        // may reload or be told to wait, but both are one notice, so the total does not depend on
        // timing.
        if (t == 0) running_ = (i % 2) == 0;
        EXPECT_TRUE(management.Answer(lines[(t + i) % 4]));
      }
    });
  }
  // Joined before counting, so that all 4 * 25 = 100 notices are in the sink.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(testing::NoticeTexts(*sink_).size(), static_cast<size_t>(kThreads * kRounds));
}

}  // namespace
}  // namespace kestrune::control
