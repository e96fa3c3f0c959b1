// A tool call the model service cut at the output limit, streamed as a service sends
// it to the OpenAI-style client on loopback, against a real file-writing tool.
#include <gtest/gtest.h>

#include "agent/agent_steps.h"
#include "agent/gate.h"
#include "agent/test_util.h"
#include "base/strings.h"
#include "fileutil/test_util.h"
#include "provider/openai/client.h"
#include "provider/openai/sse_server_test.h"
#include "tool/builtin/text_writers.h"

namespace kestrune::agent {
namespace {

using fileutil::testing::Exists;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::TempDir;
using provider::testing::Data;
using provider::testing::Reply;
using provider::testing::SSEServer;

TEST(CutToolCall, AnsweredWithAnErrorAndNeverRun) {
  SSEServer server;
  Reply cut;
  cut.pieces = {provider::testing::FixtureBytes(std::string(KESTRUNE_OPENAI_TESTDATA) +
                                                "/tool_call_cut_at_length.sse")};
  ASSERT_FALSE(cut.pieces[0].empty());
  server.Push(cut);
  server.PushStream(
      {Data(R"({"choices":[{"delta":{"content":"done"},"finish_reason":"stop"}]})"), "data: [DONE]\n\n"});

  TempDir ws;
  auto registry = std::make_shared<tool::Registry>();
  registry->Add(tool::builtin::NewWriteFile({ws.path(), {ws.path()}, {}}));
  provider::Config c = provider::testing::ClientConfig(server);
  AgentOptions opts;
  opts.gate = AllowAllGate();
  auto session = NewSession("sys");
  auto agent = NewTurnEngine(*provider::openai::NewClient(c), registry, session,
                   std::make_shared<testing::RecordingSink>(), opts);
  ASSERT_FALSE(agent->Run(Context::Background(), "write both files"));

  // The whole call ran; the cut one left no file, not even one its repaired
  // arguments would name.
  EXPECT_EQ(ReadFileOrDie(ws.Join("first.txt")), "whole");
  EXPECT_FALSE(Exists(ws.Join("mark.txt")));

  auto requests = server.received();
  ASSERT_EQ(requests.size(), 2u);
  Json sent = *ParseJson(requests[1].body);
  std::map<std::string, std::string> results;
  for (const Json& m : sent["messages"]) {
    if (m.value("role", "") == "tool") results[m.value("tool_call_id", "")] = m.value("content", "");
  }
  EXPECT_EQ(results["call_b"], "error: tool call arguments were cut at the output limit");
  EXPECT_NE(results["call_a"], results["call_b"]);
  EXPECT_FALSE(strings::HasPrefix(results["call_a"], "error")) << results["call_a"];
}

}  // namespace
}  // namespace kestrune::agent
