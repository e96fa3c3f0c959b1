// Helpers of the controller's tests: a sink that records events and checks that the
// controller's state lock is free whenever one is emitted, a latch that turn bodies
// wait on, and a fixture with a real executor agent over a model service on loopback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_steps.h"
#include "base/json.h"
#include "base/test_wait.h"
#include "control/controller.h"
#include "control/controller_options.h"
#include "control/test_sinks.h"
#include "event/sink.h"
#include "i18n/messages.h"
#include "provider/openai/client.h"
#include "provider/openai/sse_server_test.h"
#include "tool/registry.h"

namespace kestrune::control::testing {


inline std::string Answer(std::string_view text) {
  using provider::testing::Data;
  return Data(MustMarshal(Json{{"choices", Json::array({Json{{"delta", Json{{"content", text}}},
                                                             {"finish_reason", nullptr}}})}})) +
         Data(MustMarshal(
             Json{{"choices", Json::array({Json{{"delta", Json::object()}, {"finish_reason", "stop"}}})}})) +
         "data: [DONE]\n\n";
}

// The model client of a test, talking to server.
inline provider::ProviderPtr LoopbackProvider(const provider::testing::SSEServer& server) {
  provider::Config c;
  c.name = "p";
  c.base_url = server.url() + "/v1";
  c.model = "m";
  c.api_key = "sk-1";
  return *provider::openai::NewClient(c);
}

// A controller over a real executor agent whose model is a service on loopback.
struct Fixture {
  provider::testing::SSEServer server;
  std::shared_ptr<CheckingSink> sink = std::make_shared<CheckingSink>();
  agent::TurnEnginePtr agent;
  std::shared_ptr<Controller> ctl;

  // The model service answers "done", or first with the given reply and then "done".
  explicit Fixture(ControllerOptions opts = {}, std::shared_ptr<mutation::Lease> agent_lease = nullptr,
                   const provider::testing::Reply* first = nullptr, std::string model = "m") {
    if (first != nullptr) server.Push(*first);
    server.PushStream({Answer("done")});
    provider::Config c;
    c.name = "p";
    c.base_url = server.url() + "/v1";
    c.model = std::move(model);
    c.api_key = "sk-1";
    agent::AgentOptions agent_opts;
    agent_opts.lease = std::move(agent_lease);
    agent = agent::NewTurnEngine(*provider::openai::NewClient(c), std::make_shared<tool::Registry>(),
                       agent::NewSession("sys"), sink, std::move(agent_opts));
    if (!opts.Runner) opts.Runner = agent;
    opts.Executor = agent;
    opts.Sink = sink;
    auto built = New(std::move(opts));
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().Text());
    if (built) ctl = *built;
  }

  // Waits until no turn runs or finishes; false when one still does after the bound.
  bool WaitIdle() const {
    auto until = std::chrono::steady_clock::now() + kBound;
    while (ctl->Running()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
};

// Session hooks that count the edges of a conversation.
struct CountingHooks : SessionHooks {
  bool Configured() const override { return true; }
  std::vector<std::string> SessionStart(const Context&) override {
    starts++;
    return {};
  }
  void SessionEnd(const Context&) override { ends++; }
  PromptVerdict PromptSubmit(const Context&, std::string_view, int64_t) override { return {}; }
  void Stop(const Context&, std::string_view, int64_t) override {}
  std::atomic<int> starts{0}, ends{0};
};

inline provider::Message Msg(std::string role, std::string content) {
  provider::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

// A refusal of the workspace's lease while recovery id blocks it with cause, as a
// person reads it in each of the interface's languages.
struct SaidBlock {
  const i18n::Messages* in;
  std::string text;
};
inline std::vector<SaidBlock> BlockedLeaseSaid(const std::string& id, const std::string& cause) {
  const std::string quoted = "\"" + id + "\"\n" + cause;
  return {
      {&i18n::English(), "workspace mutation is blocked by reject recovery: recovery " + quoted},
      {&i18n::SimplifiedChinese(), "一次未完成的拒绝正在等待恢复，工作区暂时不能更改：恢复 " + quoted},
      {&i18n::TraditionalChinese(), "一次未完成的拒絕正在等待復原，工作區暫時不能變更：復原 " + quoted},
  };
}

// The texts of the notices emitted so far.
inline std::vector<std::string> NoticeTexts(const CheckingSink& sink) {
  std::vector<std::string> out;
  for (const auto& e : sink.of(event::Kind::kNotice)) out.push_back(e.text);
  return out;
}
inline std::vector<std::string> Notices(const Fixture& f) {
  return NoticeTexts(*f.sink);
}

// A streamed reply that calls one tool with args.
inline provider::testing::Reply ToolCall(std::string_view id, std::string_view name, const Json& args) {
  Json call{{"index", 0},
            {"id", id},
            {"type", "function"},
            {"function", Json{{"name", name}, {"arguments", MustMarshal(args)}}}};
  provider::testing::Reply r;
  r.pieces = {
      provider::testing::Data(
          MustMarshal(Json{{"choices", Json::array({Json{{"delta", Json{{"tool_calls", Json::array({call})}}},
                                                         {"finish_reason", nullptr}}})}})) +
      provider::testing::Data(MustMarshal(Json{
          {"choices", Json::array({Json{{"delta", Json::object()}, {"finish_reason", "tool_calls"}}})}})) +
      "data: [DONE]\n\n"};
  return r;
}

}  // namespace kestrune::control::testing
