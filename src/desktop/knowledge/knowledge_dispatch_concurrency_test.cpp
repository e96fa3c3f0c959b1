// One prepared receipt submitted from two threads at once: the knowledge service
// serialises the submissions, so exactly one reaches the tab's controller and the
// other finds the receipt spent.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>

#include "desktop/knowledge/knowledge_dispatch.h"
#include "desktop/knowledge/knowledge_tab_testing.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_steps.h"
#include "event/event.h"

namespace kestrune::desktop {
namespace {

class KnowledgeDispatchRaceTest : public testing::KnowledgeTabWorld {};

TEST_F(KnowledgeDispatchRaceTest, TwoSubmissionsOfOneReceiptAdmitOneTurn) {
  const std::string answer = "部署步骤：先构建镜像，再用 systemd 部署服务。";
  Turn("部署文档在哪里", answer);
  ASSERT_FALSE(KeepAnswer(answer).empty());
  auto assembled = KnowledgeAssembleTabContext(Bridge(), {.tab_id = "tab_k", .query = "帮我检索知识库里跟部署相关的资料"});
  ASSERT_TRUE(assembled) << assembled.error().Text();
  auto prepared = KnowledgePrepareTabContextDispatch(
      Bridge(), {.tab_id = "tab_k", .receipt_id = assembled->receipt.id, .purpose = "answer", .display = "部署"});
  ASSERT_TRUE(prepared) << prepared.error().Text();

  server_.Script({boot::testing::TextReply("好的。")});
  const size_t done = TurnsDone();
  // Read before the threads start, as the page sends the path it was shown: a submission
  // rebinds the tab under its lock, and reading the tab's field beside it would race.
  const std::string session_path = SessionPath();
  auto submit = [&](const std::string& id) {
    auto r = KnowledgeSubmitPreparedContextToTab(Bridge(), {.tab_id = "tab_k",
                                                            .session_path = session_path,
                                                            .receipt_id = prepared->receipt.id,
                                                            .policy_decision_id = prepared->decision.id,
                                                            .submission_id = id,
                                                            .display = prepared->display,
                                                            .input = prepared->input});
    return r ? std::string("accepted") : r.error().Text();
  };
  auto first = std::async(std::launch::async, submit, "sub-a");
  auto second = std::async(std::launch::async, submit, "sub-b");
  std::multiset<std::string> outcomes = {first.get(), second.get()};
  EXPECT_EQ(outcomes, (std::multiset<std::string>{"accepted",
                                                   "knowledge context dispatch token has already been consumed"}));
  WaitTurnEnded(done);
  app_->tab_steps().WaitTabTasks();
  EXPECT_EQ(TurnsDone(), done + 1);
}

}  // namespace
}  // namespace kestrune::desktop
