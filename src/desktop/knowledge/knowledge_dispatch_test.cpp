// The context dispatch into a tab's next turn over the real store, the real tab
// controller and the model service on loopback, through the page's bound methods:
// what the model receives is exactly what was prepared, once, and only for the tab,
// session and project the receipt was made for.
#include "desktop/knowledge/knowledge_dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include "control/controller.h"
#include "desktop/knowledge/knowledge_tab_testing.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_steps.h"
#include "desktop/tabs/tab_turns.h"
#include "event/event.h"
#include "i18n/messages.h"
#include "i18n/shown.h"
#include "i18n/testing.h"
#include "knowledge/govern/knowledge_sets.h"
#include "knowledge/govern/receipts.h"
#include "knowledge/govern/set_evaluation.h"
#include "knowledge/search/search.h"
#include "knowledge/service_test_world.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop {
namespace {

using testing::KnowledgeTabWorld;

constexpr std::string_view kAnswer = "部署步骤：先构建镜像，再用 systemd 部署服务。";
// The service's refusal of bytes other than the prepared ones.
const std::string kNotPrepared = "knowledge context submission bytes do not match the trusted prepared payload";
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

  server_.Script({boot::testing::TextReply("按 [K1] 部署即可。")});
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

  // A second send of the same dispatch, even unchanged, reaches nothing. The page
  // knows the refusal by its kind; its words are in the interface's language.
  const size_t requests = server_.count();
  for (const i18n::Messages* language : {&i18n::English(), &i18n::SimplifiedChinese(), &i18n::TraditionalChinese()}) {
    i18n::testing::ScopedInterface in(*language);
    auto again = Call("KnowledgeSubmitPreparedContextToTab", Json::array({SubmitOf(*prepared, "sub-2")}));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Text(), i18n::Say(i18n::text::kRefusedContextDispatchConsumed)) << i18n::ActiveLanguage();
    const auto* kind = again.error().As<shell::ReplyKind>();
    ASSERT_NE(kind, nullptr) << i18n::ActiveLanguage();
    EXPECT_EQ(kind->kind, kContextSpentReply);
  }
  EXPECT_EQ(std::string(i18n::text::kRefusedContextDispatchConsumed.en), "knowledge context dispatch token has already been consumed")
      << "the library's own words, which its callers compare";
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

// What assembly found is shown in the interface's language: a claim the library made
// from the kept answer names its predicate in the reader's words beside the stored
// content the model receives, each block says why it was found in them, and a
// receipt made in English reads in Chinese once the interface changes. A refusal at
// the send says its own words and the policy's stored reason in the reader's language.
TEST_F(KnowledgeDispatchTest, WhatWasAssembledAndWhyIsShownInTheInterfacesLanguage) {
  namespace text = i18n::text;
  Json assembled = Assemble();
  const std::string receipt = assembled["receipt"]["id"];
  ASSERT_FALSE(receipt.empty()) << assembled.dump();
  bool claim = false;
  for (const Json& b : assembled["blocks"]) {
    EXPECT_FALSE(b["reasons"].empty()) << b;
    for (const Json& r : b["reasons"]) EXPECT_TRUE(std::regex_match(r.get<std::string>(), std::regex("[a-z ]+"))) << b;
    if (b["objectType"] != "claim") continue;
    claim = true;
    const std::string content = b["content"];
    EXPECT_NE(content.find(text::kPredicateFromSource.zh), std::string::npos) << b;
    const std::string shown = b.value("shownContent", "");
    std::string want = content;
    want.replace(want.find(text::kPredicateFromSource.zh), text::kPredicateFromSource.zh.size(), text::kPredicateFromSource.en);
    EXPECT_EQ(shown, want) << b;
  }
  EXPECT_TRUE(claim) << "the kept answer was made into claims: " << assembled.dump();

  // The receipt's reasons, as the workbench lists it.
  auto retrieved = [&] {
    auto wb = Call("KnowledgeWorkbench", Json::array());
    EXPECT_TRUE(wb) << wb.error().Text();
    std::vector<std::string> out;
    for (const Json& r : wb.value_or(Json::object()).value("receipts", Json::array()))
      if (r.value("id", "") == receipt)
        for (const Json& e : r.value("entries", Json::array()))
          if (e.value("stage", "") == "retrieved") out.push_back(e.value("reason", ""));
    return out;
  };
  std::vector<std::string> english = retrieved();
  ASSERT_FALSE(english.empty());
  for (const i18n::Messages* language : {&i18n::SimplifiedChinese(), &i18n::TraditionalChinese()}) {
    i18n::testing::ScopedInterface in(*language);
    std::vector<std::string> said = retrieved();
    ASSERT_EQ(said.size(), english.size());
    for (size_t i = 0; i < said.size(); ++i) {
      // Said again part by part, in the reader's words joined the reader's way.
      std::string want = english[i];
      for (const i18n::Text* t : {&text::kReasonTitleMatch, &text::kReasonBodyMatch, &text::kReasonTopicClose,
                                  &text::kReasonTagOrSource, &text::kReasonCurrentProject,
                                  &text::kReasonUserConfirmed, &text::kReasonManySources})
        for (auto at = want.find(t->en); at != std::string::npos; at = want.find(t->en)) want.replace(at, t->en.size(), i18n::Say(*t));
      for (auto at = want.find(", "); at != std::string::npos; at = want.find(", ")) want.replace(at, 2, "、");
      EXPECT_EQ(said[i], want);
      EXPECT_FALSE(std::regex_search(said[i], std::regex("[A-Za-z]"))) << said[i];
    }
    // A reason made now is in the reader's words from the start.
    Json again = Assemble();
    for (const Json& b : again["blocks"])
      for (const Json& r : b["reasons"]) EXPECT_FALSE(std::regex_search(r.get<std::string>(), std::regex("[A-Za-z]"))) << b;
  }

  // Refused at the send because its source stopped: the library's words and the
  // policy's stored reason, in each language; nothing reaches the model.
  auto ready = Prepare(receipt);
  ASSERT_TRUE(ready) << ready.error().Text();
  std::string source;
  const knowledge::ContextReceipt kept = Receipt(receipt);
  for (const auto& e : knowledge::govern::receiptEntries(kept))
    if (source.empty()) source = e.source_id;
  ASSERT_TRUE(Call("KnowledgeSetSourceAuthorization", Json::array({source, false})));
  const size_t requests = server_.count();
  const struct {
    const i18n::Messages& language;
    const char* said;
  } refusals[] = {
      {i18n::SimplifiedChinese(), "知识上下文在发送前的检查中被拒绝：来源已停止使用或不可读取"},
      {i18n::TraditionalChinese(), "知識上下文在傳送前的檢查中被拒絕：來源已停止使用或無法讀取"},
  };
  int n = 0;
  for (const auto& r : refusals) {
    i18n::testing::ScopedInterface in(r.language);
    EXPECT_EQ(CallError("KnowledgeSubmitPreparedContextToTab", Json::array({SubmitOf(*ready, "sub-r" + std::to_string(++n))})),
              r.said);
  }
  EXPECT_EQ(server_.count(), requests);
}

// The reasons a dispatch stores (its decision's, its sent and cited entries') are the
// library's fixed Chinese bytes, which peers and replays compare; the page is shown
// each in the interface's language, also at the end of a refusal, and the prepared
// bytes the page hands back are left alone, so the submission still goes through.
TEST_F(KnowledgeDispatchTest, TheDispatchsReasonsAreShownInTheInterfacesLanguage) {
  Json assembled = Assemble();
  const std::string receipt = assembled["receipt"]["id"];
  ASSERT_FALSE(receipt.empty()) << assembled.dump();
  auto prepared = Prepare(receipt);
  ASSERT_TRUE(prepared) << prepared.error().Text();
  EXPECT_EQ((*prepared)["decision"]["reason"], "Allowed by a grant you gave");
  EXPECT_EQ((*prepared)["display"], "部署相关的资料");

  server_.Script({boot::testing::TextReply("按 [K1] 部署即可。")});
  const size_t done = TurnsDone();
  auto sent = Call("KnowledgeSubmitPreparedContextToTab", Json::array({SubmitOf(*prepared)}));
  ASSERT_TRUE(sent) << sent.error().Text();
  WaitTurnEnded(done);
  const std::string object = assembled["blocks"][0]["objectId"];
  auto cited = Call("KnowledgeRecordContextCited",
                    Json::array({Json{{"receiptId", receipt}, {"objectIds", Json::array({object})}}}));
  ASSERT_TRUE(cited) << cited.error().Text();

  // The reason of each stage's entries, as the page is shown them.
  auto reasons = [](const Json& r, std::string_view stage) {
    std::vector<std::string> out;
    for (const Json& e : r.value("entries", Json::array()))
      if (e.value("stage", "") == stage) out.push_back(e.value("reason", ""));
    return out;
  };
  auto listed = [&](std::string_view id) {
    auto wb = Call("KnowledgeWorkbench", Json::array());
    EXPECT_TRUE(wb) << wb.error().Text();
    for (const Json& r : wb.value_or(Json::object()).value("receipts", Json::array()))
      if (r.value("id", "") == id) return r;
    return Json::object();
  };
  struct Stage {
    std::string_view stage, stored, en, zh, tw;
  };
  const Stage stages[] = {
      {"sent", "已按授权发送", "Sent as allowed", "已按授权发送", "已按授權傳送"},
      {"cited", "回答已引用", "Cited in the answer", "回答已引用", "回答已引用"},
  };
  const knowledge::ContextReceipt stored = Receipt(receipt);
  for (const Stage& s : stages) {
    std::vector<std::string> kept;
    for (const auto& e : knowledge::govern::receiptEntries(stored))
      if (e.stage == s.stage) kept.push_back(e.reason);
    EXPECT_EQ(kept, std::vector<std::string>{std::string(s.stored)}) << s.stage;
    EXPECT_EQ(reasons(*cited, s.stage), std::vector<std::string>{std::string(s.en)}) << s.stage;
    EXPECT_EQ(reasons(listed(receipt), s.stage), std::vector<std::string>{std::string(s.en)}) << s.stage;
  }
  {
    i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
    const Json r = listed(receipt);
    for (const Stage& s : stages)
      EXPECT_EQ(reasons(r, s.stage), std::vector<std::string>{std::string(s.zh)}) << s.stage;
  }
  {
    i18n::testing::ScopedInterface chinese(i18n::TraditionalChinese());
    const Json r = listed(receipt);
    for (const Stage& s : stages)
      EXPECT_EQ(reasons(r, s.stage), std::vector<std::string>{std::string(s.tw)}) << s.stage;
  }
  // A refusal ends with the decision's reason, which the page reads in English too.
  Json again = Assemble();
  const std::string second = again["receipt"]["id"];
  auto ready = Prepare(second);
  ASSERT_TRUE(ready) << ready.error().Text();
  std::string source;
  const knowledge::ContextReceipt prepared_second = Receipt(second);
  for (const auto& e : knowledge::govern::receiptEntries(prepared_second))
    if (source.empty()) source = e.source_id;
  ASSERT_FALSE(source.empty());
  ASSERT_TRUE(Call("KnowledgeSetSourceAuthorization", Json::array({source, false})));
  EXPECT_EQ(CallError("KnowledgeSubmitPreparedContextToTab", Json::array({SubmitOf(*ready, "sub-2")})),
            "knowledge context submission denied at dispatch barrier: A source is no longer used or cannot be read");
}

// Each refusal happens before the service spends the receipt, and nothing reaches
// the controller; the dispatch as prepared still goes through afterwards.
TEST_F(KnowledgeDispatchTest, RefusedSubmissionsReachNothingAndSpendNothing) {
  Json assembled = Assemble();
  auto prepared = Prepare(assembled["receipt"]["id"]);
  ASSERT_TRUE(prepared) << prepared.error().Text();
  const std::string input = (*prepared)["input"];
  std::string changed = input;
  changed[changed.size() - 2] ^= 1;  // inside the closing tag: one byte
  struct Case {
    std::string name;
    std::function<void(Json&)> edit;
    std::string want;
  } cases[] = {
      {"blank submission id", [](Json& r) { r["submissionId"] = "  "; }, "submission ID is required"},
      {"a local command", [](Json& r) { r["input"] = "/help"; }, "prepared knowledge context requires a model submission"},
      {"a shell command", [](Json& r) { r["input"] = "  !ls"; }, "prepared knowledge context requires a model submission"},
      {"blank input", [](Json& r) { r["input"] = " \n "; }, "prepared knowledge context requires a model submission"},
      {"an authorization no one issued", [](Json& r) { r["sensitiveAuthorization"] = "forged"; },
       kErrSensitiveAuthorization.Text()},
      {"no such tab", [](Json& r) { r["tabId"] = "tab_none"; }, "workspace is still starting"},
      {"blank session", [](Json& r) { r["sessionPath"] = ""; },
       "prepared knowledge context requires the exact current sessionPath"},
      {"another session", [this](Json& r) { r["sessionPath"] = SessionPath() + ".other.jsonl"; },
       "prepared knowledge context requires the exact current sessionPath"},
      {"one byte of the input changed", [&](Json& r) { r["input"] = changed; }, kNotPrepared},
      {"the context without its display", [&](Json& r) { r["input"] = input.substr(input.find("<orvel")); },
       kNotPrepared},
      {"an edited display", [](Json& r) { r["display"] = "部署相关的资料 "; }, kNotPrepared},
      {"an empty display stands for the input", [](Json& r) { r["display"] = ""; }, kNotPrepared},
      {"a forged decision", [](Json& r) { r["policyDecisionId"] = "decision-forged"; },
       "knowledge context submission requires its prepared policy decision"},
  };
  const size_t requests = server_.count();
  for (const Case& c : cases) {
    Json request = SubmitOf(*prepared);
    c.edit(request);
    EXPECT_EQ(CallError("KnowledgeSubmitPreparedContextToTab", Json::array({request})), c.want) << c.name;
  }
  {
    std::unique_lock lock(tab_->controller_mu);
    tab_->read_only = true;
  }
  EXPECT_EQ(CallError("KnowledgeSubmitPreparedContextToTab", Json::array({SubmitOf(*prepared)})),
            "channel session is read-only");
  {
    // Said in the interface's language, as the session's other refusals of a channel are.
    i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
    EXPECT_EQ(CallError("KnowledgeSubmitPreparedContextToTab", Json::array({SubmitOf(*prepared)})),
              "频道会话是只读的");
  }
  {
    std::unique_lock lock(tab_->controller_mu);
    tab_->read_only = false;
  }
  EXPECT_EQ(server_.count(), requests);
  for (const std::string& c : Changes()) EXPECT_FALSE(c.starts_with("context_sent")) << c;

  server_.Script({boot::testing::TextReply("好的。")});
  const size_t done = TurnsDone();
  ASSERT_EQ(CallError("KnowledgeSubmitPreparedContextToTab", Json::array({SubmitOf(*prepared)})), "");
  WaitTurnEnded(done);
}

// A receipt is good only in the tab session and project it was assembled for.
TEST_F(KnowledgeDispatchTest, AReceiptIsBoundToItsTabsSessionAndProject) {
  const std::string receipt = Assemble()["receipt"]["id"];
  ASSERT_FALSE(receipt.empty());
  fileutil::testing::TempDir elsewhere;
  auto add = [&](const std::string& id, const std::string& root, const std::string& session) {
    auto tab = std::make_shared<WorkspaceTab>();
    tab->id = id;
    tab->place.scope = root.empty() ? "global" : "project";
    tab->place.workspace_root = root;
    tab->session_path = session;
    tab->settings.model = "loop/m";
    app_->tab_steps().AddTab(tab);
  };
  add("tab_session", work_.path(), home_.Join("sessions/other.jsonl"));
  add("tab_project", elsewhere.path(), SessionPath());
  add("tab_global", "", SessionPath());
  for (const char* tab : {"tab_session", "tab_project", "tab_global"}) {
    auto refused = Prepare(receipt, "部署", tab);
    EXPECT_EQ(refused ? "" : refused.error().Text(), "knowledge receipt is not bound to the trusted current tab intent")
        << tab;
  }
  // The page may not name the session either: it must be the tab's own.
  auto foreign = Prepare(receipt, "部署", "tab_k", home_.Join("sessions/other.jsonl"));
  EXPECT_EQ(foreign ? "" : foreign.error().Text(), "knowledge capture requires the active exact sessionPath");
  EXPECT_EQ(CallError("KnowledgePrepareTabContextDispatch",
                      Json::array({Json{{"tabId", "tab_none"}, {"receiptId", receipt}, {"purpose", "answer"}}})),
            "knowledge capture tab is unavailable");
  for (const std::string& c : Changes()) EXPECT_FALSE(c.starts_with("context_prepared")) << c;
  EXPECT_TRUE(Prepare(receipt));
}

// A receipt that names a set which no longer belongs to the tab's project is refused.
TEST_F(KnowledgeDispatchTest, AReceiptNamingASetOfAnotherProjectIsRefused) {
  auto service = Bridge().OrvelKnowledge();
  ASSERT_TRUE(service);
  auto project = Bridge().KnowledgeProjectIDForTab("tab_k");
  ASSERT_TRUE(project && !project->empty());
  auto set = knowledge::govern::SaveKnowledgeSet(
      Context::Background(), **service,
      {.name = "部署", .project_id = *project, .retrieval_scope = "current_project", .query = "部署",
       .continuous_sync = true});
  ASSERT_TRUE(set) << set.error().Text();
  ASSERT_TRUE(knowledge::govern::EvaluateKnowledgeSet(Context::Background(), **service, set->id));
  Json assembled = Assemble();
  ASSERT_EQ(assembled["receipt"]["knowledgeSetIds"], Json::array({set->id})) << assembled["receipt"].dump();
  // The set moves to another project after the assembly.
  auto moved = knowledge::govern::SaveKnowledgeSet(
      Context::Background(), **service,
      {.id = set->id, .name = "部署", .project_id = "project-elsewhere", .retrieval_scope = "current_project",
       .query = "部署", .continuous_sync = true});
  ASSERT_TRUE(moved) << moved.error().Text();
  auto refused = Prepare(assembled["receipt"]["id"]);
  EXPECT_EQ(refused ? "" : refused.error().Text(),
            "knowledge receipt references a set outside the trusted current project");
}

// The controller refuses a turn while one runs: its error comes back, and the
// receipt stays spent, so the page must assemble again.
TEST_F(KnowledgeDispatchTest, ATurnTheControllerRefusesLeavesTheReceiptSpent) {
  Json assembled = Assemble();
  auto prepared = Prepare(assembled["receipt"]["id"]);
  ASSERT_TRUE(prepared) << prepared.error().Text();

  provider::testing::Reply held = boot::testing::TextReply("still thinking");
  held.end = provider::testing::Reply::End::kHold;
  server_.Script({held});
  const size_t done = TurnsDone();
  const size_t asked = server_.count();
  ASSERT_FALSE(app_->turns().SubmitDisplayToTab(tab_->id, "a long question", "a long question"));
  // The model has the running turn's request and holds its answer.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       server_.count() == asked && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_GT(server_.count(), asked) << "the running turn never reached the model";
  ASSERT_TRUE(tab_->ctrl->Running());
  const size_t requests = server_.count();
  {
    // Refused as busy, so the page knows it by its kind, and said in the interface's
    // language; a receipt already spent is refused as spent, not as busy.
    i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
    auto refused = Call("KnowledgeSubmitPreparedContextToTab", Json::array({SubmitOf(*prepared)}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "已有回合在进行");
    EXPECT_TRUE(refused.error().Is(control::kErrTurnRunning));
    const auto* kind = refused.error().As<shell::ReplyKind>();
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(kind->kind, shell::kBusyReply);
    auto spent = Call("KnowledgeSubmitPreparedContextToTab", Json::array({SubmitOf(*prepared, "sub-1b")}));
    ASSERT_FALSE(spent);
    const auto* spent_kind = spent.error().As<shell::ReplyKind>();
    ASSERT_NE(spent_kind, nullptr);
    EXPECT_EQ(spent_kind->kind, kContextSpentReply);
  }
  EXPECT_EQ(CallError("KnowledgeSubmitPreparedContextToTab", Json::array({SubmitOf(*prepared, "sub-2")})),
            "knowledge context dispatch token has already been consumed");
  server_.Release();
  WaitTurnEnded(done);
  EXPECT_EQ(server_.count(), requests);
  for (const std::string& c : Changes()) EXPECT_FALSE(c.starts_with("context_sent")) << c;
  EXPECT_EQ(Receipt(assembled["receipt"]["id"]).request_id, "sub-1");

  // Assembling again gives a new receipt that goes through.
  Json again = Assemble();
  auto reprepared = Prepare(again["receipt"]["id"]);
  ASSERT_TRUE(reprepared) << reprepared.error().Text();
  EXPECT_NE(again["receipt"]["id"], assembled["receipt"]["id"]);
  server_.Script({boot::testing::TextReply("好的。")});
  const size_t before = TurnsDone();
  ASSERT_EQ(CallError("KnowledgeSubmitPreparedContextToTab", Json::array({SubmitOf(*reprepared, "sub-3")})), "");
  WaitTurnEnded(before);
}

// Intents of other kinds never assemble context.
TEST_F(KnowledgeDispatchTest, OnlyAUseThisTurnRequestAssembles) {
  auto refused = Call("KnowledgeAssembleTabContext",
                      Json::array({Json{{"tabId", "tab_k"}, {"query", "只搜索知识库里的部署文档"}}}));
  EXPECT_EQ(refused ? "" : refused.error().Text(), "knowledge intent search_only does not authorize model context");
  EXPECT_EQ(CallError("KnowledgeAssembleTabContext", Json::array({Json{{"tabId", "tab_none"}, {"query", "x"}}})),
            "knowledge capture tab is unavailable");
  EXPECT_EQ(CallError("KnowledgeAssembleTabContext", Json::array({"not a record"})),
            "argument 1 must be a knowledge context request");
}

// The display the user typed may name files ("@notes.md"), as any message may; the
// turn must still carry exactly the approved text, without the file it names.
TEST_F(KnowledgeDispatchTest, AReferenceInsideTheContextPullsInNoFile) {
  boot::testing::WriteFile(work_.Join("notes.md"), "FILE-BYTES-NOT-APPROVED");
  Json assembled = Assemble();
  auto prepared = Prepare(assembled["receipt"]["id"], "部署前请阅读 @notes.md 和 @./notes.md");
  ASSERT_TRUE(prepared) << prepared.error().Text();
  const std::string input = (*prepared)["input"];
  ASSERT_NE(input.find("@notes.md"), std::string::npos) << input;
  server_.Script({boot::testing::TextReply("好的。")});
  const size_t done = TurnsDone();
  ASSERT_EQ(CallError("KnowledgeSubmitPreparedContextToTab", Json::array({SubmitOf(*prepared)})), "");
  WaitTurnEnded(done);
  std::vector<std::string> sent = UserTextsSent(server_);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().find("FILE-BYTES-NOT-APPROVED"), std::string::npos) << sent.back();
  EXPECT_TRUE(sent.back().ends_with(input)) << sent.back();
}


// Another writer commits inside the assembly's searches, between their two watermark
// reads, as the workbench's backfill does when the panel first loads right after start.
class KnowledgeAssembleRaceTest : public KnowledgeTabWorld {
 protected:
  KnowledgeAssembleRaceTest() {
    EXPECT_FALSE(Bridge().ReplaceSeamsForTesting({.assemble_between_watermarks = [this] {
      const int n = ++searches_;
      if (during_) during_(n);
    }}));
    Turn("部署文档在哪里", std::string(kAnswer));
    EXPECT_FALSE(KeepAnswer(std::string(kAnswer)).empty());
  }

  knowledge::Service& Service() {
    auto service = Bridge().OrvelKnowledge();
    EXPECT_TRUE(service) << service.error().Text();
    return **service;
  }
  // A new item about deploying of the tab's project, from a source of its own.
  void CommitDeployItem(const std::string& id) {
    auto project = Bridge().KnowledgeProjectIDForTab("tab_k");
    ASSERT_TRUE(project) << project.error().Text();
    knowledge::Source source = knowledge::testing::WorldSource("source-" + id, {"read", "index"}, "file");
    knowledge::KnowledgeItem item = knowledge::testing::WorldItem("knowledge-" + id, {source.id}, {});
    item.title = "部署检查";
    item.body = "部署服务前检查磁盘空间。";
    item.project_ids = {*project};
    item.valid_to.reset();
    std::vector<knowledge::CommitValue> values;
    for (auto v : {knowledge::MakeCommitValue("source", source.id, source),
                   knowledge::MakeCommitValue("knowledge_item", item.id, item)}) {
      ASSERT_TRUE(v) << v.error().Text();
      values.push_back(*v);
    }
    ASSERT_TRUE(knowledge::commitValues(Context::Background(), Service().store(), "", "other writer", values));
  }
  // A knowledge event, which no search reads.
  void CommitEvent(const std::string& id) {
    knowledge::KnowledgeEvent e;
    e.id = id;
    e.kind = "query";
    e.summary = "looked";
    e.created_at = knowledge::testing::WorldTime(9);
    auto v = knowledge::MakeCommitValue("knowledge_event", e.id, e);
    ASSERT_TRUE(v) << v.error().Text();
    const std::vector<knowledge::CommitValue> values = {*v};
    ASSERT_TRUE(knowledge::commitValues(Context::Background(), Service().store(), "", "other writer", values));
  }
  size_t Receipts() {
    auto stored = Service().store().List("context_receipt");
    EXPECT_TRUE(stored) << stored.error().Text();
    return stored ? stored->size() : 0;
  }

  std::atomic<int> searches_ = 0;
  std::function<void(int)> during_;
};

// A commit of searchable knowledge during the search makes the assembly search again
// against the state that followed, and the answer is that state's; knowledge that
// changes during every search still ends in the search's refusal, with nothing
// recorded; a commit no search reads changes nothing.
TEST_F(KnowledgeAssembleRaceTest, ACommitDuringTheSearchIsMetBySearchingAgain) {
  struct Case {
    const char* name;
    std::function<void(int)> during;
    int searches;
    bool assembled;
    std::vector<std::string> new_items;  // of the committed items, those the blocks show
  };
  const Case cases[] = {
      {"an event", [&](int n) { CommitEvent("event-race-" + std::to_string(n)); }, 1, true, {}},
      {"one item in the first search",
       [&](int n) {
         if (n == 1) CommitDeployItem("krace-once");
       },
       2, true, {"knowledge-krace-once"}},
      {"an item in every search", [&](int n) { CommitDeployItem("krace-" + std::to_string(n)); }, 4, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t receipts = Receipts();
    searches_ = 0;
    during_ = c.during;
    auto got = KnowledgeAssembleTabContext(Bridge(), {.tab_id = "tab_k", .query = std::string(kUseThisTurn)});
    during_ = nullptr;
    EXPECT_EQ(searches_.load(), c.searches);
    if (!c.assembled) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(knowledge::search::kErrSearchCorpusChanged)) << got.error().Text();
      EXPECT_EQ(Receipts(), receipts) << "nothing is recorded of a refused assembly";
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_FALSE(got->blocks.empty());
    EXPECT_FALSE(got->receipt.id.empty());
    EXPECT_EQ(Receipts(), receipts + 1) << "one receipt, of the answer given";
    std::vector<std::string> shown;
    for (const auto& b : got->blocks)
      if (b.knowledge_id.starts_with("knowledge-krace")) shown.push_back(b.knowledge_id);
    EXPECT_EQ(shown, c.new_items);
  }
}

}  // namespace
}  // namespace kestrune::desktop
