// Saving a session whose load repaired its transcript, after turns the agent paused.
#include <gtest/gtest.h>

#include "agent/store/session_store.h"
#include "agent/transcript/transient_blocks.h"
#include "agent/turn_test_util.h"
#include "fileutil/test_util.h"

namespace kestrune::agent {
namespace {

using fileutil::testing::TempDir;
using namespace testing;  // NOLINT: the test doubles

SessionPtr loadedForRepair(const std::string& path) {
  auto s = LoadSession(path);
  EXPECT_TRUE(s) << s.error().Text();
  return s ? *s : NewSession("");
}

// Turns paused at the round cap leave calls without results, one with its arguments
// cut off. Loading repairs them; the repair is the session's own rewrite of the file
// it loadedForRepair, so the next turn saves over it, while a save by anyone else in between
// is still a conflict.
TEST(SessionRepairOnLoad, SavesOverTheFileItLoadedAndStillConflictsWithOthers) {
  TempDir dir;
  std::string path = dir.Join("sessions/s.jsonl");
  auto session = NewSession("sys");
  auto prov = std::make_shared<RoundsProvider>(
      std::vector<std::vector<provider::Chunk>>{{Call("c1", "read")},
                                                {Call("c2", "read", R"({"path":"a)")},
                                                {Call("c3", "read")},
                                                {Call("c4", "read", R"({"path":)")},
                                                {TextChunk("third answer")}});
  auto registry = std::make_shared<tool::Registry>();
  registry->Add(std::make_shared<FuncTool>("read", true));
  AgentOptions opts;
  opts.gate = std::make_shared<RecordingGate>();
  opts.max_steps = 1;
  auto sink = std::make_shared<RecordingSink>();
  for (std::string input : {"one", "two"}) {
    EXPECT_TRUE(New(prov, registry, session, sink, opts)->Run(Context(), input)) << "paused";
    ASSERT_FALSE(SaveSnapshot(*session, path));
  }

  auto mine = loadedForRepair(path);
  auto other = loadedForRepair(path);
  ASSERT_TRUE(mine->normalizedDirty());
  ASSERT_FALSE(New(prov, registry, mine, sink, opts)->Run(Context(), "three"));
  ASSERT_FALSE(SaveSnapshot(*mine, path));
  std::vector<std::string> users;
  for (const auto& m : loadedForRepair(path)->Snapshot()) {
    if (m.role == provider::kRoleUser && !strings::Contains(m.content, "round limit"))
      users.push_back(std::string(StripTransientUserBlocks(m.content)));
  }
  EXPECT_EQ(users, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(loadedForRepair(path)->Snapshot().back().content, "third answer");

  other->Add(Msg("user", "from another writer"));
  Error err = SaveSnapshot(*other, path);
  EXPECT_TRUE(err.Is(kErrSessionSnapshotConflict)) << err.Text();
  EXPECT_EQ(loadedForRepair(path)->Snapshot().back().content, "third answer");
}

}  // namespace
}  // namespace kestrune::agent
