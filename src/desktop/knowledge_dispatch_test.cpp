// The context dispatch into a tab's next turn over the real store, the real tab
// controller and the model service on loopback, through the page's bound methods:
// what the model receives is exactly what was prepared, once, and only for the tab,
// session and project the receipt was made for.
#include "desktop/knowledge_dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "desktop/knowledge_tab_testing.h"
#include "knowledge/govern/receipts.h"

namespace kestrune::desktop {
namespace {

using testing::KnowledgeTabWorld;

constexpr std::string_view kAnswer = "部署步骤：先构建镜像，再用 systemd 部署服务。";
constexpr std::string_view kUseThisTurn = "帮我检索知识库里跟部署相关的资料";

// The texts of the user messages of the last request the model service was sent.
std::vector<std::string> UserTextsSent(const provider::testing::SSEServer& server) {
  std::vector<std::string> out;
  auto received = server.received();
  if (received.empty()) return out;
  Json body = Json::parse(received.back().body, nullptr, false);
  if (!body.is_object() || !body.contains("messages")) return out;
  for (const Json& m : body["messages"]) {
    if (m.value("role", "") != "user") continue;
    const Json& content = m["content"];
    if (content.is_string()) {
      out.push_back(content.get<std::string>());
      continue;
    }
    std::string text;
    for (const Json& part : content) text += part.value("text", "");
    out.push_back(text);
  }
  return out;
}

class KnowledgeDispatchTest : public KnowledgeTabWorld {
 protected:
  KnowledgeDispatchTest() {
    Turn("部署文档在哪里", std::string(kAnswer));
    knowledge_id_ = KeepAnswer(std::string(kAnswer));
  }

  Json Assemble(const std::string& tab = "tab_k", const std::string& path = "") {
    auto r = Call("KnowledgeAssembleTabContext",
                  Json::array({Json{{"tabId", tab}, {"sessionPath", path}, {"query", kUseThisTurn}}}));
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : Json::object();
  }
  Result<Json> Prepare(const std::string& receipt, const std::string& display = "部署相关的资料",
                       const std::string& tab = "tab_k", const std::string& path = "") {
    return Call("KnowledgePrepareTabContextDispatch",
                Json::array({Json{{"tabId", tab},
                                  {"sessionPath", path},
                                  {"receiptId", receipt},
                                  {"purpose", "answer"},
                                  {"display", display}}}));
  }
  // The page's submission of a prepared dispatch, unchanged.
  Json SubmitOf(const Json& prepared, const std::string& submission = "sub-1") {
    return Json{{"tabId", "tab_k"},
                {"sessionPath", SessionPath()},
                {"receiptId", prepared["receipt"]["id"]},
                {"policyDecisionId", prepared["decision"]["id"]},
                {"submissionId", submission},
                {"display", prepared["display"]},
                {"input", prepared["input"]}};
  }
  knowledge::ContextReceipt Receipt(const std::string& id) {
    auto service = Bridge().OrvelKnowledge();
    EXPECT_TRUE(service);
    auto r = knowledge::govern::GetContextReceipt(**service, id);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : knowledge::ContextReceipt{};
  }
  std::vector<std::string> EntryKinds(const std::string& id) {
    std::vector<std::string> out;
    const knowledge::ContextReceipt receipt = Receipt(id);
    for (const auto& e : knowledge::govern::receiptEntries(receipt)) out.push_back(e.stage);
    return out;
  }

  std::string knowledge_id_;
};

TEST_F(KnowledgeDispatchTest, ThePreparedInputIsWhatTheModelReceivesOnce) {
  Json assembled = Assemble();
  ASSERT_FALSE(assembled["blocks"].empty()) << assembled.dump();
  const std::string receipt = assembled["receipt"]["id"];
  ASSERT_FALSE(receipt.empty());
  EXPECT_EQ(assembled["receipt"]["trustedOrigin"], "trusted_tab_intent");

  auto prepared = Prepare(receipt);
  ASSERT_TRUE(prepared) << prepared.error().Text();
  const std::string input = (*prepared)["input"];
  EXPECT_EQ((*prepared)["display"], "部署相关的资料");
  EXPECT_TRUE(input.starts_with("部署相关的资料\n\n")) << input;
  EXPECT_NE(input.find(kAnswer.substr(0, 12)), std::string::npos) << input;

  server_.Push(boot::testing::TextReply("按 [K1] 部署即可。"));
  const size_t done = TurnsDone();
  auto sent = Call("KnowledgeSubmitPreparedContextToTab", Json::array({SubmitOf(*prepared)}));
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_EQ(sent->dump(), R"({"submissionId":"sub-1","status":"accepted"})");
  WaitTurnEnded(done);
  // Every user turn reaches the model behind the same preamble of the agent; after
  // it comes the prepared input, byte for byte.
  std::vector<std::string> sent_texts = UserTextsSent(server_);
  ASSERT_EQ(sent_texts.size(), 2u);
  ASSERT_TRUE(sent_texts[0].ends_with("部署文档在哪里")) << sent_texts[0];
  const std::string preamble = sent_texts[0].substr(0, sent_texts[0].size() - std::string("部署文档在哪里").size());
  EXPECT_EQ(sent_texts[1], preamble + input);
  // The transcript shows the display; the model had the context.
  auto shown = CollectAuthoritativeKnowledgeMessages(Bridge(), "tab_k", "");
  ASSERT_TRUE(shown) << shown.error().Text();
  shown->hold.Release();
  ASSERT_GE(shown->messages.size(), 2u);
  EXPECT_EQ(shown->messages[shown->messages.size() - 2].content, "部署相关的资料");

  // A second send of the same dispatch, even unchanged, reaches nothing.
  const size_t requests = server_.count();
  EXPECT_EQ(CallError("KnowledgeSubmitPreparedContextToTab", Json::array({SubmitOf(*prepared, "sub-2")})),
            "knowledge context dispatch token has already been consumed");
  EXPECT_EQ(server_.count(), requests);

  const std::string object = assembled["blocks"][0]["objectId"];
  auto cited = Call("KnowledgeRecordContextCited",
                    Json::array({Json{{"receiptId", receipt}, {"objectIds", Json::array({object})}}}));
  ASSERT_TRUE(cited) << cited.error().Text();
  std::vector<std::string> kinds = EntryKinds(receipt);
  EXPECT_NE(std::ranges::find(kinds, "sent"), kinds.end());
  EXPECT_NE(std::ranges::find(kinds, "cited"), kinds.end());
  EXPECT_EQ(Receipt(receipt).request_id, "sub-1");
  ASSERT_TRUE(AwaitChange("context_cited " + receipt));
  std::vector<std::string> changes = Changes();
  std::erase_if(changes, [](const std::string& c) { return !c.starts_with("context_"); });
  EXPECT_EQ(changes, (std::vector<std::string>{"context_prepared " + receipt, "context_sent " + receipt,
                                               "context_cited " + receipt}));
}

}  // namespace
}  // namespace kestrune::desktop
