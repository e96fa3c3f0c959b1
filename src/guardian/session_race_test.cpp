// Reviews of calls the agent runs in parallel, against saves, resets and new turns:
// each review sees the cursor the one before left, and nothing tears.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/json.h"
#include "fileutil/test_util.h"
#include "guardian/policy.h"
#include "guardian/session.h"
#include "provider/openai/client.h"
#include "provider/openai/sse_server_test.h"

namespace kestrune::guardian {
namespace {

using provider::testing::Data;

TEST(SessionRace, ParallelReviewsSavesAndResets) {
  provider::testing::SSEServer server;
  server.PushStream(
      {Data(R"({"choices":[{"delta":{"content":"{\"outcome\":\"allow\"}"},"finish_reason":"stop"}]})"),
       "data: [DONE]\n\n"});
  provider::Config c;
  c.name = "g";
  c.base_url = server.url() + "/v1";
  c.model = "m";
  c.api_key = "sk-1";
  auto g = NewSession(*provider::openai::NewClient(c), nullptr, PolicyPrompt(), "m", nullptr, 0, nullptr);
  auto main = agent::NewSession("sys");
  fileutil::testing::TempDir dir;
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; i++) {
        provider::Message m;
        m.role = "user";
        m.content = "step " + std::to_string(t) + "." + std::to_string(i);
        main->Add(m);
        allowed += g->Review(Context::Background(), "bash", R"({"command":"ls"})", main).allowed;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 6; i++) {
      g->ResetTurn();
      EXPECT_FALSE(g->Save(dir.Join("s.guardian.jsonl")));
      if (i == 3) g->Reset();
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(allowed.load(), 12);
  EXPECT_LE(g->cursor().EntryCount, 12);
}

}  // namespace
}  // namespace kestrune::guardian
