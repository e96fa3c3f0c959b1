// Search, intents and knowledge sets for a tab, through the page's bound methods of
// the real App over the real store: the tab alone decides the project, and every
// set's evaluation runs in the bridge and announces exactly one outcome.
#include "desktop/knowledge/knowledge_search.h"
#include "desktop/knowledge/knowledge_sets_app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "desktop/core/app_events.h"
#include "desktop/core/runtime_event_queue.h"
#include "desktop/knowledge/knowledge_dispatch.h"
#include "desktop/knowledge/knowledge_tab_testing.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_sink_test_util.h"
#include "desktop/tabs/tab_steps.h"
#include "event/event.h"
#include "i18n/messages.h"
#include "i18n/testing.h"

namespace kestrune::desktop {
namespace {

using testing::KnowledgeTabWorld;

constexpr std::string_view kDeployAnswer = "部署步骤：先构建镜像，再用 systemd 部署服务。";

class KnowledgeSearchSetsTest : public KnowledgeTabWorld {
 protected:
  // With knowledge in the tab's project, and a global tab without a workspace.
  void Seed() {
    Turn("部署文档在哪里", std::string(kDeployAnswer));
    item_id_ = KeepAnswer(std::string(kDeployAnswer));
    ASSERT_FALSE(item_id_.empty());
    auto project = Bridge().KnowledgeProjectIDForTab("tab_k");
    ASSERT_TRUE(project && !project->empty());
    project_ = *project;
    auto global = std::make_shared<WorkspaceTab>();
    global->id = "tab_g";
    global->place.scope = "global";
    global->session_path = home_.Join("sessions/global.jsonl");
    global->settings.model = "loop/m";
    app_->tab_steps().AddTab(global);
  }
  Json Search(const std::string& tab, Json request) {
    auto r = Call("KnowledgeSearchTab", Json::array({tab, request}));
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : Json::object();
  }
  size_t SetCount() {
    auto service = Bridge().OrvelKnowledge();
    EXPECT_TRUE(service);
    auto sets = (*service)->ListKnowledgeSets();
    EXPECT_TRUE(sets);
    return sets ? sets->size() : 0;
  }
  // The outcomes announced for the set so far.
  size_t Outcomes(const std::string& id) {
    size_t n = 0;
    for (const std::string& c : Changes())
      n += c == "set_evaluated " + id || c == "set_evaluation_failed " + id;
    return n;
  }

  std::string item_id_, project_;
};

TEST_F(KnowledgeSearchSetsTest, TheTabDecidesTheProjectOfASearch) {
  Seed();
  Json forged = Search("tab_k", {{"query", "部署"}, {"scope", "current_project"}, {"projectId", "project-forged"}});
  EXPECT_EQ(forged["plan"]["projectId"], project_);
  ASSERT_FALSE(forged["hits"].empty()) << forged.dump();
  EXPECT_EQ(forged["hits"][0]["item"]["id"], item_id_);
  // Any other scope searches without the page's project.
  Json all = Search("tab_k", {{"query", "部署"}, {"scope", "all_knowledge"}, {"projectId", "project-forged"}});
  EXPECT_EQ(all["plan"].value("projectId", ""), "");
  EXPECT_FALSE(all["hits"].empty());
  // A tab without a workspace has no project: all knowledge.
  Json global = Search("tab_g", {{"query", "部署"}, {"scope", "current_project"}, {"projectId", "project-forged"}});
  EXPECT_EQ(global["plan"]["scope"], "all_knowledge");
  EXPECT_EQ(global["plan"].value("projectId", ""), "");
  // The knowledge centre's search takes the request as it is.
  auto centre = Call("KnowledgeSearch", Json::array({Json{{"query", "部署"}, {"scope", "all_knowledge"}}}));
  ASSERT_TRUE(centre) << centre.error().Text();
  EXPECT_FALSE((*centre)["hits"].empty());

  const std::string center = forged["hits"][0]["objectId"];
  auto graph = Call("KnowledgeFocusGraphTab",
                    Json::array({"tab_k", Json{{"centerId", center}, {"scope", "current_project"},
                                               {"projectId", "project-forged"}}}));
  ASSERT_TRUE(graph) << graph.error().Text();
  EXPECT_EQ((*graph)["centerId"], center);
  EXPECT_TRUE(Call("KnowledgeFocusGraph", Json::array({Json{{"centerId", center}}})));

  EXPECT_EQ(CallError("KnowledgeSearchTab", Json::array({"tab_none", Json{{"scope", "current_project"}}})),
            "knowledge search tab is unavailable");
  EXPECT_EQ(CallError("KnowledgeSearchTab", Json::array({"tab_k", "部署"})), "argument 2 must be a knowledge search request");
}

TEST_F(KnowledgeSearchSetsTest, EachIntentDoesOnlyWhatItsPlanSays) {
  Seed();
  auto plan = Call("KnowledgePlanIntent", Json::array({"tab_k", "知识库里有没有跟部署相关的资料"}));
  ASSERT_TRUE(plan) << plan.error().Text();
  EXPECT_EQ((*plan)["action"], "search_only");
  auto hits = Call("KnowledgeSearchIntentTab", Json::array({"tab_k", "知识库里有没有跟部署相关的资料"}));
  ASSERT_TRUE(hits) << hits.error().Text();
  ASSERT_FALSE((*hits)["hits"].empty());
  EXPECT_EQ((*hits)["plan"]["projectId"], project_);

  struct Case {
    std::string method, tab, text, want;
  } cases[] = {
      {"KnowledgeSearchIntentTab", "tab_k", "帮我检索知识库里跟部署相关的资料", "knowledge intent is not search-only"},
      {"KnowledgeAttachIntentToTab", "tab_k", "知识库里有没有跟部署相关的资料",
       "knowledge intent is not a project attachment"},
      {"KnowledgeAttachIntentToTab", "tab_g", "导入以前的资料文件",
       "a persistent knowledge set requires an active project"},
      {"KnowledgePlanIntent", "tab_none", "导入以前的资料文件", "knowledge search tab is unavailable"},
  };
  for (const Case& c : cases) EXPECT_EQ(CallError(c.method, Json::array({c.tab, c.text})), c.want) << c.method;
  // The page searches what the plan it shows asked for only on the refusal of a text no
  // longer read as a search, known by its kind; the others carry none.
  for (const Case& c : cases) {
    Result<Json> reply = ParseJson(shell::Dispatch(
        methods_, Context::Background(), Json{{"name", c.method}, {"args", Json::array({c.tab, c.text})}}.dump()));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("kind", Json()), c.method == "KnowledgeSearchIntentTab" ? Json("not-search-only") : Json())
        << *reply;
  }
  EXPECT_EQ(SetCount(), 0u);

  auto attached = Call("KnowledgeAttachIntentToTab", Json::array({"tab_k", "导入以前的资料文件"}));
  ASSERT_TRUE(attached) << attached.error().Text();
  const std::string id = (*attached)["set"]["id"];
  EXPECT_EQ((*attached)["plan"]["action"], "attach_set_to_project");
  EXPECT_EQ((*attached)["set"]["projectId"], project_);
  EXPECT_EQ((*attached)["set"]["continuousSync"], true);
  EXPECT_EQ((*attached)["set"]["evaluationState"], "running");
  ASSERT_TRUE(AwaitChange("set_evaluated " + id) || AwaitChange("set_evaluation_failed " + id));
  std::vector<std::string> changes = Changes();
  auto at = [&](const std::string& c) { return std::ranges::find(changes, c) - changes.begin(); };
  EXPECT_LT(at("set_evaluating " + id), at("set_attached " + id));
  EXPECT_LT(at("set_attached " + id), static_cast<long>(changes.size()));
}

// The plan is advice only: it never opens the knowledge base, and a local command is
// refused before the knowledge base is opened.
// What a plan says it will do is the library's fixed text, which the plan keeps in
// Chinese; the page reads it in the interface's language, the action unchanged.
TEST_F(KnowledgeSearchSetsTest, APlansExplanationReadsInTheInterfacesLanguage) {
  struct Case {
    std::string text, action, en, zh, tw;
  } cases[] = {
      {"知识库里有没有跟部署相关的资料", "search_only",
       "Shows the results in the knowledge centre only; nothing is sent to the model",
       "只在知识中心展示结果，不发送给模型", "只在知識中心展示結果，不傳送給模型"},
      {"帮我检索知识库里跟部署相关的资料", "use_this_turn",
       "Assembles the matching evidence for this turn only and allows sending it", "仅为本轮装配并授权发送匹配证据",
       "僅為本輪裝配並授權傳送符合證據"},
      {"把这个会话保存到知识库", "capture_conversation",
       "Saves a snapshot of this session to knowledge; it is not kept in sync unless you ask",
       "保存当前会话快照到知识，默认不持续同步", "儲存目前工作階段快照到知識，預設不持續同步"},
      {"审计我的知识库", "audit_knowledge", "Runs the local knowledge health check; nothing is sent to a model",
       "运行本地知识健康检查，不发送给模型", "執行本機知識健康檢查，不傳送給模型"},
      {"导入网页到知识库", "import_external", "Opens the import of outside material", "打开外部资料导入",
       "開啟外部資料匯入"},
  };
  for (const Case& c : cases) {
    const struct {
      const i18n::Messages& language;
      const std::string& want;
    } languages[] = {{i18n::English(), c.en}, {i18n::SimplifiedChinese(), c.zh}, {i18n::TraditionalChinese(), c.tw}};
    for (const auto& l : languages) {
      i18n::testing::ScopedInterface in(l.language);
      auto plan = Call("KnowledgePlanIntent", Json::array({"tab_k", c.text}));
      ASSERT_TRUE(plan) << plan.error().Text();
      EXPECT_EQ((*plan)["action"], c.action) << c.text;
      EXPECT_EQ((*plan)["explanation"], l.want) << c.text;
    }
  }
}

TEST_F(KnowledgeSearchSetsTest, PlanningAndLocalCommandsNeverOpenTheKnowledgeBase) {
  std::atomic<int> opened = 0;
  ASSERT_FALSE(Bridge().ReplaceSeamsForTesting(
      {.open_service = [&](std::string_view) -> Result<std::unique_ptr<knowledge::Service>> {
        ++opened;
        return Fail(Error::New("knowledge base is out of reach"));
      }}));
  auto plan = Call("KnowledgePlanIntent", Json::array({"tab_k", "帮我检索知识库里跟部署相关的资料"}));
  ASSERT_TRUE(plan) << plan.error().Text();
  EXPECT_EQ((*plan)["action"], "use_this_turn");
  EXPECT_EQ(CallError("KnowledgeSubmitPreparedContextToTab",
                      Json::array({Json{{"tabId", "tab_k"}, {"sessionPath", SessionPath()}, {"receiptId", "r"},
                                        {"policyDecisionId", "d"}, {"submissionId", "s"}, {"display", ""},
                                        {"input", "/compact"}}})),
            "prepared knowledge context requires a model submission");
  EXPECT_EQ(opened.load(), 0);
  // Every other method returns the opener's error and announces nothing.
  for (const auto& [method, args] : std::vector<std::pair<std::string, Json>>{
           {"KnowledgeSearchTab", Json::array({"tab_k", Json{{"query", "x"}}})},
           {"KnowledgeRunLint", Json::array()},
           {"KnowledgeEvaluateSet", Json::array({"set-1"})},
           {"KnowledgeSetSourceAuthorization", Json::array({"source-1", false})}}) {
    EXPECT_EQ(CallError(method, args), "knowledge base is out of reach") << method;
  }
  EXPECT_TRUE(Changes().empty());
}

TEST_F(KnowledgeSearchSetsTest, ASetIsSavedForTheTabsProjectAndEvaluatedInTheBackground) {
  Seed();
  Json request = {{"name", " 部署 "},
                  {"projectId", "project-forged"},
                  {"retrievalScope", "all_knowledge"},
                  {"query", "部署"},
                  {"exclude", Json::array({"草稿"})},
                  {"pinnedItemIds", Json::array({item_id_})}};
  auto saved = Call("KnowledgeSaveSetForTab", Json::array({"tab_k", request}));
  ASSERT_TRUE(saved) << saved.error().Text();
  const std::string id = (*saved)["id"];
  EXPECT_EQ((*saved)["projectId"], project_);
  EXPECT_EQ((*saved)["retrievalScope"], "current_project");
  EXPECT_EQ((*saved)["evaluationState"], "running");
  ASSERT_TRUE(AwaitChange("set_evaluated " + id)) << ::testing::PrintToString(Changes());
  EXPECT_EQ(Outcomes(id), 1u);
  EXPECT_EQ(Changes().front(), "set_evaluating " + id);

  // A pin of another project, and a tab without one.
  Json foreign = request;
  foreign["pinnedItemIds"] = Json::array({"knowledge-elsewhere"});
  EXPECT_FALSE(CallError("KnowledgeSaveSetForTab", Json::array({"tab_k", foreign})).empty());
  EXPECT_EQ(CallError("KnowledgeSaveSetForTab", Json::array({"tab_g", Json{{"query", "部署"}}})),
            "project-scoped knowledge set requires a project");
  EXPECT_EQ(SetCount(), 1u);

  // An update finds the set by its padded id and changes only name, query and sync.
  auto updated = Call("KnowledgeUpdateSet", Json::array({"  " + id + " ", " 镜像 ", " 镜像 ", true}));
  ASSERT_TRUE(updated) << updated.error().Text();
  EXPECT_EQ((*updated)["id"], id);
  EXPECT_EQ((*updated)["name"], "镜像");
  EXPECT_EQ((*updated)["query"], "镜像");
  EXPECT_EQ((*updated)["continuousSync"], true);
  EXPECT_EQ((*updated)["pinnedItemIds"], Json::array({item_id_}));
  EXPECT_EQ((*updated)["exclude"], Json::array({"草稿"}));
  EXPECT_EQ((*updated)["projectId"], project_);
  EXPECT_EQ(CallError("KnowledgeUpdateSet", Json::array({"set-none", "x", "x", false})), "knowledge object not found");
  EXPECT_EQ(SetCount(), 1u);
  ASSERT_TRUE(AwaitChange("set_evaluated " + id));

  // Cancelled stays cancelled, whatever the run does afterwards; resume runs again.
  auto evaluating = Call("KnowledgeEvaluateSet", Json::array({id}));
  ASSERT_TRUE(evaluating) << evaluating.error().Text();
  auto cancelled = Call("KnowledgeCancelSetEvaluation", Json::array({id}));
  ASSERT_TRUE(cancelled) << cancelled.error().Text();
  EXPECT_EQ((*cancelled)["evaluationState"], "cancelled");
  ASSERT_TRUE(AwaitChange("knowledge_set_cancelled " + id));
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       Outcomes(id) < 3 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(Outcomes(id), 3u) << ::testing::PrintToString(Changes());
  auto service = Bridge().OrvelKnowledge();
  ASSERT_TRUE(service);
  auto sets = (*service)->ListKnowledgeSets();
  ASSERT_TRUE(sets && sets->size() == 1u);
  EXPECT_EQ(sets->front().evaluation_state, "cancelled");
  auto resumed = Call("KnowledgeResumeSetEvaluation", Json::array({id}));
  ASSERT_TRUE(resumed) << resumed.error().Text();
  EXPECT_EQ((*resumed)["evaluationState"], "running");
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       Outcomes(id) < 4 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(Outcomes(id), 4u);
}

TEST_F(KnowledgeSearchSetsTest, AStoppedSourceLeavesTheSearch) {
  Seed();
  Json found = Search("tab_k", {{"query", "部署"}, {"scope", "current_project"}});
  ASSERT_FALSE(found["hits"].empty());
  const std::string source = found["hits"][0]["item"]["sourceIds"][0];
  auto stopped = Call("KnowledgeSetSourceAuthorization", Json::array({source, false}));
  ASSERT_TRUE(stopped) << stopped.error().Text();
  EXPECT_TRUE(AwaitChange("source_authorization " + source));
  EXPECT_TRUE(Search("tab_k", {{"query", "部署"}, {"scope", "current_project"}})["hits"].empty());
  ASSERT_TRUE(Call("KnowledgeSetSourceAuthorization", Json::array({source, true})));
  EXPECT_FALSE(Search("tab_k", {{"query", "部署"}, {"scope", "current_project"}})["hits"].empty());
}

// The close joins running evaluations; nothing is announced after it, and the methods
// then fail instead of starting more.
TEST_F(KnowledgeSearchSetsTest, TheCloseJoinsEvaluationsAndNothingFollowsIt) {
  Seed();
  auto saved = Call("KnowledgeSaveSetForTab", Json::array({"tab_k", Json{{"name", "部署"}, {"query", "部署"}}}));
  ASSERT_TRUE(saved) << saved.error().Text();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(Call("KnowledgeEvaluateSet", Json::array({(*saved)["id"]})));
  Bridge().CloseProtectedKnowledge();
  // What the evaluations announced before the close reaches the page through the App's
  // queue, which may still hold it: the count is taken once the queue ran empty.
  RuntimeEventQueue& queue = app_->events().runtime_events();
  ASSERT_TRUE(testing::WaitUntil([&] { return queue.Pending() == 0 && !queue.Draining(); }));
  const size_t after_close = Changes().size();
  EXPECT_EQ(CallError("KnowledgeEvaluateSet", Json::array({(*saved)["id"]})), "knowledge service is closed");
  Bridge().StartSetEvaluation(nullptr, "set-after-close");  // refused: runs nothing
  EXPECT_EQ(Changes().size(), after_close);
}

}  // namespace
}  // namespace kestrune::desktop
