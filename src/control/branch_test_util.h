// Helpers of the branch and summary tests: a controller bound to a session file in a
// session directory of its own, with a real executor over a model service on
// loopback, and fakes of the goal and guardian parts that record what they were told.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/store/branch_meta.h"
#include "agent/store/session_store.h"
#include "control/test_util.h"
#include "fileutil/test_util.h"

namespace kestrune::control::testing {

inline std::vector<std::string> Contents(const std::vector<provider::Message>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.content);
  return out;
}

inline std::vector<std::string> FileContents(const std::string& path) {
  auto loaded = agent::LoadSession(path);
  EXPECT_TRUE(loaded) << path;
  return loaded ? Contents((*loaded)->Snapshot()) : std::vector<std::string>{};
}

inline agent::BranchMeta Meta(const std::string& path) {
  auto loaded = agent::LoadBranchMeta(path);
  EXPECT_TRUE(loaded && loaded->found) << path;
  return loaded ? loaded->meta : agent::BranchMeta{};
}

inline size_t Transcripts(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) n += e.path().extension() == ".jsonl";
  return n;
}

// The warn notices emitted so far.
inline std::vector<std::string> Warnings(const CheckingSink& sink) {
  std::vector<std::string> out;
  for (const auto& e : sink.of(event::Kind::kNotice)) {
    if (e.level == event::Level::kWarn) out.push_back(e.text);
  }
  return out;
}

struct FakeGuardian : GuardianSession {
  void ResetTurn() override {}
  Error Load(std::string_view path) override {
    loaded.emplace_back(path);
    return {};
  }
  void Reset() override { resets++; }
  std::vector<std::string> loaded;
  int resets = 0;
};

struct FakeGoals : GoalBinding {
  void SetStatePath(std::string_view path) override { state_path = path; }
  void StopActive() override {}
  void RestoreFromState() override { running_restores++; }
  void RestoreTerminalGoalTodos() override { terminal_restores++; }
  std::string state_path;
  int running_restores = 0, terminal_restores = 0;
};

// A controller bound to main.jsonl in a session directory of its own.
struct Branching {
  fileutil::testing::TempDir dir;
  std::string main = dir.Join("20260101-000000.000000000-main.jsonl");
  std::shared_ptr<FakeGuardian> guardian = std::make_shared<FakeGuardian>();
  std::shared_ptr<FakeGoals> goals = std::make_shared<FakeGoals>();
  std::unique_ptr<Fixture> f;

  explicit Branching(bool with_dir = true, std::shared_ptr<SessionCommands> commands = nullptr,
                     bool own_moves = true) {
    ControllerOptions opts;
    opts.FrontDoor.session = std::move(commands);
    opts.FrontDoor.own_session_moves = own_moves;
    if (with_dir) opts.SessionDir = dir.path();
    opts.SessionPath = main;
    opts.SystemPrompt = "sys";
    opts.Label = "main";
    opts.Guardian = guardian;
    opts.Goals = goals;
    f = std::make_unique<Fixture>(std::move(opts));
  }
  // Runs n user turns q0.. through the model, each answered "done".
  void Turns(int n) {
    for (int i = 0; i < n; ++i) ASSERT_FALSE(f->ctl->RunTurn(Context::Background(), "q" + std::to_string(i)));
  }
  // The model answers the next `turns` requests "done" and every later one with reply.
  void Script(int turns, const provider::testing::Reply& reply) {
    for (int i = 1; i < turns; ++i) f->server.PushStream({Answer("done")});
    f->server.Push(reply);
  }
  Controller& ctl() const { return *f->ctl; }
};

}  // namespace kestrune::control::testing
