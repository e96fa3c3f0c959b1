// The bed of the tests that throw hostile shell lines at the session's gate: a real
// agent whose model, a service on loopback, proposes one bash call a turn; the real
// Controller judging it under a policy; the real bash tool running what is let through
// in a workspace of the bed's own; and a person who answers every prompt from a
// thread of the bed's, letting run only what the test's decision allows.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/options/agent.h"
#include "control/test_util.h"
#include "event/event.h"
#include "fileutil/test_util.h"
#include "permission/policy.h"
#include "tool/builtin/bash_tool.h"

namespace kestrune::control::testing {

// Every file under root with its bytes; any other entry by its type.
inline std::map<std::string, std::string> WorkspaceTree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    std::string rel = std::filesystem::relative(e.path(), root).string();
    out[rel] = e.is_regular_file() ? fileutil::testing::ReadFileOrDie(e.path().string())
                                   : "<" + std::to_string(static_cast<int>(e.status().type())) + ">";
  }
  return out;
}

// The words a recording program wrote, each ended by a NUL byte, as it received them.
inline std::vector<std::string> NulEndedWords(const std::string& bytes) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t end = bytes.find('\0', at);
    if (end == std::string::npos) end = bytes.size();
    out.push_back(bytes.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

struct HostileShellBed {
  // Whether the person lets the prompt's line run, asked with mu held; a prompt they
  // refuse is recorded in asked_to_run.
  using Decision = std::function<bool(const event::Approval&)>;

  fileutil::testing::TempDir tmp;
  std::string ws = tmp.Join("ws");
  provider::testing::SSEServer server;
  std::shared_ptr<CheckingSink> sink = std::make_shared<CheckingSink>();
  std::shared_ptr<tool::Registry> registry = std::make_shared<tool::Registry>();
  agent::TurnEnginePtr agent;
  std::shared_ptr<Controller> ctl;
  std::mutex mu;
  std::vector<std::string> asked_to_run;  // the lines put to the person, refused
  std::vector<event::Approval> prompts;
  std::condition_variable cv;
  bool stop = false;
  std::thread answerer;
  int calls = 0;

  HostileShellBed() { std::filesystem::create_directories(ws); }
  HostileShellBed(const HostileShellBed&) = delete;
  HostileShellBed& operator=(const HostileShellBed&) = delete;
  ~HostileShellBed() { StopAnswering(); }

  // Ends the person's thread. A bed whose decision reads state of its own calls this
  // first in its destructor, before that state goes.
  void StopAnswering() {
    {
      std::lock_guard lock(mu);
      stop = true;
      cv.notify_all();
    }
    if (answerer.joinable()) answerer.join();
  }

  // Builds the agent, with the bash tool in the workspace, and the Controller over it
  // under policy, asking the person at every prompt.
  void Start(permission::Policy policy, Decision decide) {
    registry->Add(tool::builtin::NewBash({.work_dir = ws, .timeout = std::chrono::seconds(60)}));
    agent::AgentOptions agent_opts;
    agent_opts.workspace_root = ws;
    agent = agent::NewTurnEngine(LoopbackProvider(server), registry, agent::NewSession("sys"), sink,
                                 std::move(agent_opts));
    ControllerOptions opts;
    opts.Runner = agent;
    opts.Executor = agent;
    opts.Sink = sink;
    opts.WorkspaceRoot = ws;
    opts.Policy = std::move(policy);
    // The prompts are answered from a thread of the bed's own: the sink is called
    // with the prompt's lock held.
    sink->on_emit = [this](const event::Event& e) {
      if (e.kind != event::Kind::kApprovalRequest) return;
      std::lock_guard lock(mu);
      prompts.push_back(e.approval);
      cv.notify_all();
    };
    answerer = std::thread([this, decide = std::move(decide)] {
      std::unique_lock lock(mu);
      for (;;) {
        cv.wait(lock, [this] { return stop || !prompts.empty(); });
        if (prompts.empty()) return;
        event::Approval a = prompts.front();
        prompts.erase(prompts.begin());
        const bool allow = decide(a);
        if (!allow) asked_to_run.push_back(a.subject);
        lock.unlock();
        (void)ctl->Approve(a.id, allow, allow, false);
        lock.lock();
      }
    });
    auto built = New(std::move(opts));
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().Text());
    if (built) ctl = *built;
    if (ctl) ctl->EnableInteractiveApproval();
  }

  size_t Asked() {
    std::lock_guard lock(mu);
    return asked_to_run.size();
  }

  // The model asks to run line in one turn; what the call answered.
  std::string Turn(const std::string& line) {
    provider::testing::Reply done;
    done.pieces = {Answer("done")};
    server.Script({ToolCall("c" + std::to_string(++calls), "bash", Json{{"command", line}}), done});
    Error err = ctl->Run(Context::Background(), "look around");
    EXPECT_FALSE(err) << line << ": " << err.Text();
    std::vector<provider::Message> history = ctl->History();
    for (auto it = history.rbegin(); it != history.rend(); ++it)
      if (it->role == provider::kRoleTool) return it->content;
    return "<no tool result>";
  }
};

}  // namespace kestrune::control::testing
