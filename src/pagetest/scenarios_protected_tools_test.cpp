// Protected knowledge meeting the conversation, in the page against the started App
// and its real vault: a tool call waiting for approval is given one protected item
// through the native confirmation and shows the handle until it ends, and knowledge
// for this turn whose text holds a key is sent only after its own dialog, exactly as
// prepared and once.
#include <gtest/gtest.h>

#include "desktop/knowledge/knowledge_app.h"
#include "desktop/knowledge/knowledge_protected_auth.h"
#include "desktop/knowledge/knowledge_protected_testing.h"
#include "desktop/knowledge/protected_knowledge_desktop.h"
#include "desktop/tabs/tab_meta.h"
#include "event/event.h"
#include "pagetest/page_scenarios.h"
#include "i18n/testing.h"
#include "knowledge/govern/receipts.h"
#include "knowledge/service_test_world.h"
#include "knowledge/vault/protected_items_fixtures.h"
#include "platform/ownerauth/scripted.h"

namespace kestrune::frontend {
namespace {

// The back end's dialogs and messages read as the Simplified Chinese interface writes
// them, the bytes these cases press and compare.
const ::testing::Environment* const kChineseTextsScenariosProtectedTools =
    ::testing::AddGlobalTestEnvironment(new i18n::testing::ChineseInterface);

using namespace testing;  // NOLINT: the rows read as steps

const std::string kToolValue = "ghp_tool-value-0123456789abcdefABCDEF";
const std::string kKeyDisplay = "部署时用 OPENAI=sk-proj-" + std::string(24, 'w') + "Qy7 这把钥匙";

// The protected side's clock runs this far behind the page's, so that every handle
// reaches the page with 10 of its 30 seconds left and the row watches one end.
constexpr std::chrono::seconds kClockBehind{20};

class BehindClock : public Clock {
 public:
  Time Now() const override { return SystemClock().Now().Add(-kClockBehind); }
};

struct ToolsWorld {
  std::shared_ptr<desktop::testing::MemoryKeychain> keychain;
  BehindClock clock;
};
ToolsWorld* tools_world = nullptr;

void UseToolsWorld(Scenarios& s, bool behind) {
  static ToolsWorld the_world;
  tools_world = &the_world;
  tools_world->keychain = std::make_shared<desktop::testing::MemoryKeychain>();
  desktop::KnowledgeDesktopSeams seams;
  seams.protected_credential_store = [] { return tools_world->keychain; };
  seams.protected_authenticator = desktop::NewPlatformProtectedAuthenticator(
      std::make_shared<ownerauth::testing::ScriptedAuthenticator>(std::vector<int32_t>{ownerauth::kAuthenticated}));
  if (behind) seams.protected_clock = &tools_world->clock;
  Error err = s.app_.knowledge()->ReplaceSeamsForTesting(std::move(seams));
  ASSERT_FALSE(err) << err.Text();
}

void PressInTurn(Scenarios& s, std::vector<std::string> buttons) {
  shell::RecordingWindow::Answers answers;
  answers.pressed_buttons = std::move(buttons);
  answers.pressed_button = "取消";
  s.window_.SetAnswers(std::move(answers));
}

std::string TabProject(Scenarios& s) {
  auto project = s.app_.knowledge()->KnowledgeProjectIDForTab(s.GlobalID());
  EXPECT_TRUE(project) << project.error().Text();
  return project ? *project : "";
}

// An item of the tab's project in the vault, saved without the page.
void SaveToolItem(Scenarios& s) {
  auto vault = s.app_.knowledge()->protected_knowledge().ProtectedVaultForBridge();
  ASSERT_TRUE(vault) << vault.error().Text();
  auto request = knowledge::vault::testing::Request(kToolValue);
  request.project_id = TabProject(s);
  ASSERT_FALSE(request.project_id.empty()) << "the global tab has a workspace, so a project";
  knowledge::vault::ProtectedItem item;
  ASSERT_FALSE((*vault)->SaveProtected(Context::Background(), knowledge::vault::testing::Access("save"), request, &item));
}

// A plain item about deploying, of the tab's project, that knowledge for this turn finds.
void CommitPlainDeployKnowledge(Scenarios& s) {
  auto service = s.app_.knowledge()->OrvelKnowledge();
  ASSERT_TRUE(service) << service.error().Text();
  knowledge::Source source = knowledge::testing::WorldSource("source-ktools", {"read", "index"}, "file");
  knowledge::KnowledgeItem item = knowledge::testing::WorldItem("knowledge-ktools", {source.id}, {});
  item.title = "部署手册";
  item.body = "部署步骤：先构建镜像，再用 systemd 部署服务。";
  item.project_ids = {TabProject(s)};
  item.valid_to.reset();
  std::vector<knowledge::CommitValue> values;
  for (auto v : {knowledge::MakeCommitValue("source", source.id, source),
                 knowledge::MakeCommitValue("knowledge_item", item.id, item)}) {
    ASSERT_TRUE(v) << v.error().Text();
    values.push_back(*v);
  }
  ASSERT_TRUE(knowledge::commitValues(Context::Background(), (*service)->store(), "", "test", values));
}

std::vector<Json> ToolsSentTo(const BrowserRun& run, const std::string& method) {
  std::vector<Json> out;
  for (const Json& e : run.sent)
    if (e["name"] == method) out.push_back(e);
  return out;
}

std::vector<std::string> ToolsDialogs(Scenarios& s) {
  std::vector<std::string> out;
  for (const auto& d : s.window_.MessageDialogs()) out.push_back(d.message);
  return out;
}

// The user message of the model's request n, as the model received it.
std::string LastUserText(Scenarios& s, size_t n) {
  Json body = Json::parse(s.Request(n), nullptr, false);
  std::string last;
  if (!body.is_object()) return last;
  for (const Json& m : body["messages"])
    if (m.value("role", "") == "user" && m["content"].is_string()) last = m["content"];
  return last;
}

constexpr const char* kHandleShown = R"js(() => {
  const slot = document.querySelector(".protected-item .protected-handle-slot");
  return {
    words: slot.querySelector(".protected-handle-words")?.textContent ?? "",
    handle: slot.querySelector(".protected-handle-text")?.textContent ?? "",
    ended: slot.querySelector(".protected-handle-expired")?.textContent ?? "",
  };
})js";

constexpr const char* kDispatchHeld = R"js(() => ({
  refusal: document.querySelector(".knowledge-refusal")?.textContent ?? "",
  send: !!document.querySelector(".knowledge-send:not([disabled])"),
  input: document.querySelector(".knowledge-prepared-input")?.textContent ?? null,
  users: [...document.querySelectorAll(".conversation:not([hidden]) .msg-user")].map((e) => e.textContent),
}))js";

Json ToolsFill(const std::string& selector, const std::string& text) {
  return Json{{"fill", {selector, text}}};
}

// Knowledge for this turn up to its prepared texts, the display holding a key.
Json PrepareKeyDispatch() {
  return Steps({Control("Knowledge"), WaitFor(".knowledge-request"),
                ToolsFill(".knowledge-request", "帮我检索知识库里跟部署相关的资料"), Click(".knowledge-plan"),
                Click(".knowledge-assemble"), WaitFor(".knowledge-block"), ToolsFill(".knowledge-display", kKeyDisplay),
                Click(".knowledge-prepare"), WaitFor(".knowledge-prepared-input")});
}

const Scenario kToolsRows[] = {
    // The bash call waits for approval; the person lets it use the item once: the
    // dialog names the action and the item, the handle shows with its end, and at
    // its end it leaves the page. Denying the call ends the wait.
    {"AWaitingToolGetsAHandleThatEnds",
     [](Scenarios& s) {
       PressInTurn(s, {"继续", "继续"});
       SaveToolItem(s);
       s.model_.Push(ToolCall("b1", "bash", Bash("deploy --token-from-vault")));
       s.model_.Push(Answer("", {"Not deployed."}));
     },
     {Steps({Type("deploy it"), WaitFor(".card.approval"),
             Eval(R"js(() => document.querySelector(".card.approval").dataset.approval)js"), Control("Protected"), WaitFor(".protected-panel"),
             WaitText(".protected-tool-waiting", "bash (deploy --token-from-vault)"), Click(".protected-search-go"),
             WaitCount(".protected-item", 1), Click(".protected-item .protected-handle-go"), WaitFor(".protected-handle"),
             Eval(kHandleShown), WaitFor(".protected-handle-expired"), Eval(kHandleShown), AnswerCard("Deny", 1),
             WaitCount(".turn-end", 1), WaitText(".protected-tool-waiting", "No tool waits")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const auto issued = ToolsSentTo(runs[0], "KnowledgeIssueProtectedHandle");
       ASSERT_EQ(issued.size(), 1u);
       const Json& req = issued[0]["args"][0];
       const auto submitted = ToolsSentTo(runs[0], "SubmitTrackedToTab");
       ASSERT_EQ(submitted.size(), 1u);
       EXPECT_EQ(req["userRequestId"], submitted[0]["args"][1]["submissionId"]);
       EXPECT_EQ(req["tool"], "bash");
       EXPECT_EQ(req["argument"], runs[0].results[0]) << "the call waiting for approval, as its card names it";
       EXPECT_EQ(req["purpose"], "act");
       EXPECT_EQ(req["projectId"], TabProject(s));
       EXPECT_EQ(req["maxBytes"], 4096);
       EXPECT_FALSE(req["sessionId"].get<std::string>().empty());
       EXPECT_FALSE(req["runId"].get<std::string>().empty());

       const Json& shown = runs[0].results[1];
       const std::string handle = shown["handle"];
       EXPECT_EQ(handle.size(), 104u);
       EXPECT_TRUE(handle.starts_with("protected-handle:")) << handle;
       EXPECT_NE(issued[0].value("answer", "").find(handle), std::string::npos) << "the handle the back end gave";
       EXPECT_NE(shown["words"].get<std::string>().find("bash may use this item once, within"), std::string::npos) << shown;
       EXPECT_NE(shown["words"].get<std::string>().find("The value itself stays in the vault."), std::string::npos) << shown;
       const Json& ended = runs[0].results[2];
       EXPECT_EQ(ended["handle"], "") << "an ended handle leaves the page";
       EXPECT_TRUE(ended["ended"].get<std::string>().starts_with("The handle for bash ended at")) << ended;

       const auto dialogs = ToolsDialogs(s);
       ASSERT_EQ(dialogs.size(), 2u);
       EXPECT_TRUE(dialogs[1].starts_with("是否允许当前工具一次性使用这个受保护条目？")) << dialogs[1];
       EXPECT_NE(dialogs[1].find("服务：GitHub"), std::string::npos) << dialogs[1];
       for (const Json& e : runs[0].sent) EXPECT_EQ(e.value("answer", "").find(kToolValue), std::string::npos) << e["name"];
     },
     nullptr, [](Scenarios& s) { UseToolsWorld(s, true); }},
    // Without a waiting tool nothing is asked; with one, "取消" at the dialog issues
    // nothing and the page says the action was not carried out.
    {"ARefusedHandleIsNotIssued",
     [](Scenarios& s) {
       PressInTurn(s, {"继续", "取消"});
       SaveToolItem(s);
       s.model_.Push(ToolCall("b2", "bash", Bash("deploy")));
       s.model_.Push(Answer("", {"Not deployed."}));
     },
     {Steps({Control("Protected"), WaitFor(".protected-panel"), WaitText(".protected-tool-waiting", "No tool waits"),
             Click(".protected-search-go"), WaitCount(".protected-item", 1), Click(".protected-item .protected-handle-go"),
             WaitText(".protected-said", "No tool waits for your approval in this tab, so there is no tool"),
             Type("deploy it"), WaitFor(".card.approval"), WaitText(".protected-tool-waiting", "bash (deploy)"),
             Click(".protected-item .protected-handle-go"),
             WaitText(".protected-said", "Giving the item to the waiting tool was not carried out"), Eval(kHandleShown),
             AnswerCard("Deny", 1), WaitCount(".turn-end", 1)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       EXPECT_EQ(runs[0].results[0], (Json{{"words", ""}, {"handle", ""}, {"ended", ""}}));
       EXPECT_TRUE(ToolsSentTo(runs[0], "KnowledgeIssueProtectedHandle").empty());
       const auto dialogs = ToolsDialogs(s);
       ASSERT_EQ(dialogs.size(), 2u) << "the search's and the refused one";
       EXPECT_TRUE(dialogs[1].starts_with("是否允许当前工具一次性使用这个受保护条目")) << dialogs[1];
     },
     nullptr, [](Scenarios& s) { UseToolsWorld(s, false); }},
    // Opened before the page knew its tab (the listing held back), the section takes
    // the tab once the listing comes: it sees that tab's waiting tool and reads that
    // tab's project.
    {"ASectionOpenedBeforeTheListingFollowsTheTab",
     [](Scenarios& s) {
       s.page_.SetHeldCalls({"ListTabs"});
       s.model_.Push(ToolCall("b3", "bash", Bash("deploy")));
       s.model_.Push(Answer("", {"Not deployed."}));
     },
     {Steps({Control("Protected"), WaitFor(".protected-panel"), WaitText(".protected-tool-waiting", "No tool waits"),
             Json{{"release", "ListTabs"}}, WaitAnswered("ListTabs", 1), WaitAnswered("KnowledgeSensitiveSubmissionTarget", 2),
             Type("deploy it"), WaitFor(".card.approval"), WaitText(".protected-tool-waiting", "bash (deploy)"),
             AnswerCard("Deny", 1), WaitCount(".turn-end", 1), WaitText(".protected-tool-waiting", "No tool waits")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const auto targets = ToolsSentTo(runs[0], "KnowledgeSensitiveSubmissionTarget");
       ASSERT_EQ(targets.size(), 2u);
       EXPECT_EQ(targets[0]["args"][0], "") << "asked before the tab was known";
       EXPECT_EQ(targets[1]["args"][0], s.GlobalID());
     },
     nullptr, [](Scenarios& s) { UseToolsWorld(s, false); }},
    // Texts whose preparing began before the page knew its tab (the listing held
    // back) and was answered after the listing came: the panel is the tab's, and the
    // key in them is authorised after its one dialog and sent, every call naming the tab.
    {"TextsPreparedAcrossTheListingAreSentForTheTab",
     [](Scenarios& s) {
       s.page_.SetHeldCalls({"ListTabs", "KnowledgePrepareTabContextDispatch"});
       PressInTurn(s, {"继续"});
       ASSERT_TRUE(s.app_.knowledge()->protected_knowledge().ProtectedVaultForBridge());
       CommitPlainDeployKnowledge(s);
       s.model_.Push(Answer("", {"好的。"}));
     },
     {Steps({Control("Knowledge"), WaitFor(".knowledge-request"),
             ToolsFill(".knowledge-request", "帮我检索知识库里跟部署相关的资料"), Click(".knowledge-plan"),
             Click(".knowledge-assemble"), WaitFor(".knowledge-block"), ToolsFill(".knowledge-display", kKeyDisplay),
             Click(".knowledge-prepare"), Json{{"release", "ListTabs"}}, WaitFor(".tab.active"),
             Json{{"release", "KnowledgePrepareTabContextDispatch"}}, WaitFor(".knowledge-prepared-input"), Click(".knowledge-send"),
             WaitFor(".knowledge-sent"), WaitCount(".turn-end", 1)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const std::string tab = s.GlobalID();
       for (const char* method : {"KnowledgeSubmitPreparedContextToTab", "KnowledgeAuthorizeSensitiveSubmission"}) {
         const auto sent = ToolsSentTo(runs[0], method);
         EXPECT_FALSE(sent.empty()) << method;
         for (const Json& e : sent) EXPECT_EQ(e["args"][0]["tabId"], tab) << method;
       }
       EXPECT_EQ(ToolsDialogs(s).size(), 1u);
       ASSERT_EQ(s.model_.Requests().size(), 1u);
     },
     nullptr, [](Scenarios& s) { UseToolsWorld(s, false); }},
    // Knowledge for this turn whose display holds a key: the gate refuses it, the
    // dialog asks, and "继续" sends the same texts with the token; the model receives
    // exactly the prepared input, once.
    {"AContextHoldingAKeyGoesAfterItsDialog",
     [](Scenarios& s) {
       PressInTurn(s, {"继续"});
       ASSERT_TRUE(s.app_.knowledge()->protected_knowledge().ProtectedVaultForBridge());
       CommitPlainDeployKnowledge(s);
       s.model_.Push(Answer("", {"按 [K1] 部署。"}));
     },
     {Steps({PrepareKeyDispatch(), Eval(kDispatchHeld), Click(".knowledge-send"), WaitFor(".knowledge-sent"),
             WaitCount(".turn-end", 1), WaitText(".notice span", "The answer cited 1 knowledge block"),
             Eval(kDispatchHeld)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const std::string input = runs[0].results[0]["input"];
       EXPECT_NE(input.find(kKeyDisplay), std::string::npos) << input;
       const auto submitted = ToolsSentTo(runs[0], "KnowledgeSubmitPreparedContextToTab");
       ASSERT_EQ(submitted.size(), 2u);
       const Json& first = submitted[0]["args"][0];
       const Json& second = submitted[1]["args"][0];
       EXPECT_FALSE(first.contains("sensitiveAuthorization"));
       EXPECT_EQ(second["sensitiveAuthorization"].get<std::string>().size(), 43u);
       EXPECT_NE(first["submissionId"], second["submissionId"]);
       for (const char* key : {"input", "display", "receiptId", "policyDecisionId", "sessionPath"})
         EXPECT_EQ(first[key], second[key]) << key;
       EXPECT_EQ(second["input"], input);
       const auto asked = ToolsSentTo(runs[0], "KnowledgeAuthorizeSensitiveSubmission");
       ASSERT_EQ(asked.size(), 1u);
       EXPECT_EQ(asked[0]["args"][0]["input"], input);

       ASSERT_EQ(s.model_.Requests().size(), 1u);
       EXPECT_TRUE(LastUserText(s, 0).ends_with(input)) << LastUserText(s, 0);
       EXPECT_EQ(runs[0].results[1]["users"], Json::array({kKeyDisplay})) << runs[0].results[1];
       const auto dialogs = ToolsDialogs(s);
       ASSERT_EQ(dialogs.size(), 1u);
       EXPECT_TRUE(dialogs[0].starts_with("是否按当前敏感策略向当前模型发送这些敏感内容")) << dialogs[0];
       EXPECT_NE(dialogs[0].find("1 段：api_key"), std::string::npos) << dialogs[0];
     },
     "The answer cited 1 knowledge block", [](Scenarios& s) { UseToolsWorld(s, false); }},
    // "取消" first: nothing is sent, the prepared texts stay and say why; the next
    // Send asks again and, confirmed, sends them once with the one receipt.
    {"ADeclinedContextIsNotSentAndMayBeSentLater",
     [](Scenarios& s) {
       PressInTurn(s, {"取消", "继续"});
       ASSERT_TRUE(s.app_.knowledge()->protected_knowledge().ProtectedVaultForBridge());
       CommitPlainDeployKnowledge(s);
       s.model_.Push(Answer("", {"好的。"}));
     },
     {Steps({PrepareKeyDispatch(), Click(".knowledge-send"), WaitText(".knowledge-refusal", "The message was not sent"),
             Eval(kDispatchHeld), Click(".knowledge-send"), WaitFor(".knowledge-sent"), WaitCount(".turn-end", 1)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& held = runs[0].results[0];
       EXPECT_TRUE(held["send"].get<bool>()) << held;
       EXPECT_NE(held["input"], nullptr) << "the prepared texts stay";
       EXPECT_EQ(held["users"], Json::array()) << "a held-back send leaves no message";
       const auto submitted = ToolsSentTo(runs[0], "KnowledgeSubmitPreparedContextToTab");
       ASSERT_EQ(submitted.size(), 3u);
       EXPECT_FALSE(submitted[0]["args"][0].contains("sensitiveAuthorization"));
       EXPECT_FALSE(submitted[1]["args"][0].contains("sensitiveAuthorization"));
       EXPECT_TRUE(submitted[2]["args"][0].contains("sensitiveAuthorization"));
       EXPECT_EQ(submitted[0]["args"][0]["receiptId"], submitted[2]["args"][0]["receiptId"]);
       EXPECT_EQ(ToolsSentTo(runs[0], "KnowledgeAuthorizeSensitiveSubmission").size(), 2u);
       ASSERT_EQ(s.model_.Requests().size(), 1u);
       EXPECT_TRUE(LastUserText(s, 0).ends_with(submitted[2]["args"][0]["input"].get<std::string>()));
       EXPECT_EQ(ToolsDialogs(s).size(), 2u);
     },
     nullptr, [](Scenarios& s) { UseToolsWorld(s, false); }},
};

class ProtectedToolsScenarios : public Scenarios {};
TEST_P(ProtectedToolsScenarios, Run) {
  REQUIRE_BROWSER();
  RunRow(GetParam());
}
INSTANTIATE_TEST_SUITE_P(Workbench, ProtectedToolsScenarios, ::testing::ValuesIn(kToolsRows), RowName);

}  // namespace
}  // namespace kestrune::frontend
