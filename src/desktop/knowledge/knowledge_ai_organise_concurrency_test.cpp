// AI organisation beside other knowledge work of the same App, under
// ThreadSanitizer: the model call holds the knowledge service while it runs, and
// two organisations of one tab at once both end, each run in a final state.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "desktop/knowledge/knowledge_ai_testing.h"
#include "desktop/tabs/tab.h"
#include "event/event.h"

namespace kestrune::desktop {
namespace {

using boot::testing::TextReply;

class KnowledgeOrganiseRaceTest : public testing::KnowledgeOrganiseWorld {
 protected:
  KnowledgeOrganiseRaceTest() { memory_keyring_ = true; }
  // An answer whose end the service holds back until Release.
  static boot::testing::Reply HeldAnswer(const std::string& text) {
    boot::testing::Reply r;
    r.pieces = {provider::testing::Data(MustMarshal(Json{
                    {"choices", Json::array({Json{{"delta", Json{{"content", text}}}, {"finish_reason", nullptr}}})}})),
                provider::testing::Data(MustMarshal(Json{
                    {"choices", Json::array({Json{{"delta", Json::object()}, {"finish_reason", "stop"}}})}})) +
                    "data: [DONE]\n\n"};
    r.end = boot::testing::Reply::End::kHold;
    return r;
  }
  // Waits until the model service has been asked more than calls times.
  bool AwaitModelCall(size_t calls) {
    using namespace std::chrono_literals;
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      if (server_.count() > calls) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
};

TEST_F(KnowledgeOrganiseRaceTest, ACaptureStartedDuringTheModelCallLandsAfterIt) {
  const std::string fact = "The freeze starts on the Monday before a release.";
  Turn(fact, "Noted.");
  auto prepared = PrepareKnowledgeMessageCapture(Bridge(), {.role = "user", .content = fact});
  ASSERT_TRUE(prepared) << prepared.error().Text();
  prepared->hold.Release();
  Json preview = Preview();
  server_.Script({HeldAnswer(ValidAnswer(preview))});
  const size_t calls = server_.count();
  auto organised = std::async(std::launch::async, [&] { return Organise(preview["previewManifestHash"]); });
  ASSERT_TRUE(AwaitModelCall(calls)) << "the model was never called";
  auto captured = std::async(std::launch::async, [&] {
    return knowledge::capture::Capture(Context::Background(), Service(), prepared->request);
  });
  // The capture needs the knowledge service, which the model call holds until its
  // answer is in.
  EXPECT_NE(captured.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  server_.Release();
  auto got = organised.get();
  auto kept = captured.get();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ((*got)["runState"], "committed");
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_TRUE(Service().GetSource(kept->source_id));
}

// Each may commit, or be refused when the other's commits made its preview stale;
// none leaves its run open.
TEST_F(KnowledgeOrganiseRaceTest, TwoOrganisationsOfOneTabAtOnceLeaveNoRunOpen) {
  Json preview = Preview();
  server_.Script({TextReply(ValidAnswer(preview, "Release train")), TextReply(ValidAnswer(preview, "Train times"))});
  auto organise = [&] { return Organise(preview["previewManifestHash"]); };
  auto first = std::async(std::launch::async, organise);
  auto second = std::async(std::launch::async, organise);
  size_t succeeded = 0;
  std::vector<std::string> errors;
  for (auto* call : {&first, &second}) {
    auto got = call->get();
    if (got) {
      ++succeeded;
      EXPECT_EQ((*got)["runState"], "committed");
    } else {
      errors.push_back(got.error().Text());
    }
  }
  EXPECT_GE(succeeded, 1u) << ::testing::PrintToString(errors);
  size_t committed = 0;
  auto runs = Stored<knowledge::KnowledgeCompilationRun>("compilation_run");
  EXPECT_GE(runs.size(), 1u);
  for (const auto& run : runs) {
    EXPECT_TRUE(run.state == "committed" || run.state == "failed") << run.id << " stays " << run.state << "; " << ::testing::PrintToString(errors);
    committed += run.state == "committed";
  }
  EXPECT_EQ(committed, succeeded);
}

}  // namespace
}  // namespace kestrune::desktop
