#include "boot/build.h"

#include <gtest/gtest.h>

#include "boot/test_util.h"
#include "control/controller.h"

namespace kestrune::boot {
namespace {

using namespace testing;

std::vector<event::Kind> TurnKinds(const std::vector<event::Event>& events) {
  std::vector<event::Kind> out;
  for (const auto& e : events) {
    switch (e.kind) {
      case event::Kind::kTurnStarted:
      case event::Kind::kToolDispatch:
      case event::Kind::kToolResult:
      case event::Kind::kText:
      case event::Kind::kTurnDone:
        if (out.empty() || out.back() != e.kind) out.push_back(e.kind);
        break;
      default:
        break;
    }
  }
  return out;
}

class BuildTest : public BootTest {};

TEST_F(BuildTest, OneTurnStreamsTextAndRunsABuiltinTool) {
  WriteUserConfig();
  WriteFile(work_.Join("notes.txt"), "the secret word is plover\n");
  server_.Push(ToolCallReply("call-1", "read_file", Json{{"path", "notes.txt"}}));
  server_.Push(TextReply("the word is plover"));

  Options opts;
  opts.WorkspaceRoot = work_.path();
  opts.SessionDir = home_.Join("sessions");
  opts.Sink = sink_;
  auto built = Build(Context::Background(), std::move(opts));
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  auto ctl = *built;
  ctl->Submit("what does notes.txt say?");
  ASSERT_TRUE(sink_->WaitFor(event::Kind::kTurnDone));
  ctl->Close();

  auto events = sink_->events();
  using K = event::Kind;
  EXPECT_EQ(TurnKinds(events),
            (std::vector<K>{K::kTurnStarted, K::kToolDispatch, K::kToolResult, K::kText, K::kTurnDone}));
  int done = 0;
  for (const auto& e : events) {
    done += e.kind == K::kTurnDone;
    if (e.kind == K::kToolResult) {
      EXPECT_EQ(e.tool.name, "read_file");
      EXPECT_NE(e.tool.output.find("plover"), std::string::npos) << e.tool.output;
    }
  }
  EXPECT_EQ(done, 1);
  auto got = server_.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer sk-loop");
  EXPECT_NE(got[1].body.find("plover"), std::string::npos);  // the tool's result went back to the model
}

}  // namespace
}  // namespace kestrune::boot
