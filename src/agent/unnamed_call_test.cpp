// A tool call without a name, streamed by the model service or stored in the
// transcript earlier, against the OpenAI-style client and a model service on loopback.
#include <gtest/gtest.h>

#include "agent/agent_steps.h"
#include "agent/gate.h"
#include "agent/subagent/run_test_server.h"
#include "agent/turn_test_util.h"
#include "provider/history_repair.h"

namespace kestrune::agent {
namespace {

// Every tool name a request body sends: those of the assistant's calls and of the
// tool messages.
std::vector<std::string> sentToolNames(const Json& body) {
  std::vector<std::string> names;
  for (const Json& m : body.value("messages", Json::array())) {
    for (const Json& call : m.value("tool_calls", Json::array()))
      names.push_back(call["function"].value("name", "?"));
    if (m.contains("name")) names.push_back(m.value("name", "?"));
  }
  return names;
}

TEST(UnnamedToolCall, AnsweredWithAnErrorAndNeverSentBackNameless) {
  const std::string want_result =
      "error: the tool call has no tool name; call one of the offered tools by its name";
  struct Case {
    std::string name;
    bool stored;  // the nameless call is in the transcript already, else the model streams it
  } cases[] = {{"streamed", false}, {"stored earlier", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ModelServer server([&](const Json& body) -> testing::ModelReply {
      auto messages = testing::Messages(body);
      if (messages.back().role == "tool") return testing::Say("recovered");
      if (!c.stored && strings::Contains(testing::LastUser(body), "first"))
        return testing::CallTool("", "{}");
      return testing::Say("answered");
    });
    auto session = NewSession("sys");
    if (c.stored) {
      provider::Message call = testing::Msg("assistant", "");
      call.tool_calls = {testing::TC("old", "")};
      provider::Message result = testing::Msg("tool", "whatever it said");
      result.tool_call_id = "old";
      session->Add(testing::Msg("user", "earlier"));
      session->Add(call);
      session->Add(result);
    }
    auto registry = std::make_shared<tool::Registry>();
    registry->Add(std::make_shared<testing::FuncTool>("read_file", true));
    AgentOptions opts;
    opts.gate = AllowAllGate();
    auto agent = NewTurnEngine(server.Provider(), registry, session, std::make_shared<testing::RecordingSink>(), opts);
    ASSERT_FALSE(agent->Run(Context::Background(), "first"));
    ASSERT_FALSE(agent->Run(Context::Background(), "second"));

    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), c.stored ? 2u : 3u);
    for (const Json& body : requests) {
      for (const std::string& name : sentToolNames(body)) EXPECT_FALSE(name.empty()) << MustMarshal(body);
    }
    if (!c.stored) {
      auto second = testing::Messages(requests[1]);
      EXPECT_EQ(second.back().content, want_result);
      EXPECT_EQ(session->Snapshot().at(2).tool_calls.at(0).name, provider::kUnnamedToolCall);
    }
  }
}

}  // namespace
}  // namespace kestrune::agent
