// The protected knowledge page of the settings window in Chromium against the started
// App, whose vault opened with its key in a real keyring of the test's own and whose
// device-owner check is the scripted authenticator: every read and change goes
// through the program's own confirmation dialog (the recording window's answer) and
// one capability, the page draws what each change answered, and the scope texts the
// page builds are the back end's, byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include "desktop/knowledge/knowledge_app.h"
#include "desktop/knowledge/knowledge_protected_auth.h"
#include "desktop/knowledge/knowledge_protected_scope.h"
#include "desktop/knowledge/knowledge_protected_settings.h"
#include "desktop/knowledge/protected_knowledge_desktop.h"
#include "desktop/tabs/tab_meta.h"
#include "event/event.h"
#include "pagetest/live_app.h"
#include "pagetest/test_output.h"
#include "pagetest/walk_check.h"
#include "platform/keychain/test_keyring.h"
#include "platform/ownerauth/scripted.h"
#include "proc/command.h"

namespace kestrune::frontend {
namespace {

using namespace std::chrono_literals;
using testing::LiveApp;
using testing::Steps;
using testing::WalkText;
using testing::WalkWindow;

inline Json PsClick(const std::string& selector) {
  return Json{{"click", selector}};
}
inline Json PsWaitFor(const std::string& selector) {
  return Json{{"waitFor", selector}};
}
inline Json PsFill(const std::string& label, const std::string& value) {
  return Json{{"fill", {".protected-settings [aria-label='" + label + "']", value}}};
}
inline Json PsStatus(const std::string& text) {
  return Json{{"waitText", {".protected-settings > .settings-status", text}}};
}
inline Json PsEval(const char* js, Json arg = nullptr) {
  return Json{{"eval", {js, arg}}};
}

// What the page shows: its facts, its grants, its status, and every value field.
constexpr const char* kPsShown = R"js(() => {
  const text = (s) => document.querySelector(s)?.textContent ?? "";
  return {
    status: text(".protected-settings > .settings-status"),
    level: document.querySelector(".protected-settings > .settings-status")?.dataset.level ?? "",
    clipboard: text(".protected-clipboard .protected-fact-value"),
    modelSend: text(".protected-model-send .protected-fact-value"),
    epoch: text(".protected-epoch .protected-fact-value"),
    index: text(".protected-index-state .protected-fact-value"),
    grants: [...document.querySelectorAll(".protected-grant-words")].map((e) => e.textContent),
    shown: !!document.querySelector(".protected-policy"),
    stored: localStorage.length + sessionStorage.length,
  };
})js";

// An expiry a day ahead in the field's own local time.
constexpr const char* kPsExpiry = R"js(() => {
  const e = document.querySelector(".protected-settings [aria-label='Expires']");
  const d = new Date(Date.now() + 86400000);
  d.setMinutes(d.getMinutes() - d.getTimezoneOffset());
  e.value = d.toISOString().slice(0, 16);
  return e.value !== "";
})js";

constexpr const char* kPsTick = R"js((label) => {
  const e = document.querySelector(`.protected-settings [aria-label='${label}']`);
  if (!e.checked) e.click();
  return e.checked;
})js";

class ProtectedSettingsPage : public LiveApp {
 protected:
  // The vault's key in the test's keyring and the owner's check answered "yes" as
  // often as asked; the vault opens as the knowledge service's first use opens it.
  void Open() {
    keychain::TestKeyring& keyring = keychain::TestKeyring::Shared();
    if (keyring.error()) GTEST_SKIP() << "no keyring for the test: " << keyring.error().Text();
    ASSERT_FALSE(keyring.Reset());
    desktop::KnowledgeDesktopSeams seams;
    seams.protected_authenticator = desktop::NewPlatformProtectedAuthenticator(owner_);
    ASSERT_FALSE(app_.knowledge()->ReplaceSeamsForTesting(std::move(seams)));
    for (int i = 0; i < 16; ++i) owner_->Push(ownerauth::kAuthenticated);
    ASSERT_NO_FATAL_FAILURE(Start());
    if (!first_use) {
      auto vault = app_.knowledge()->protected_knowledge().ProtectedVaultForBridge();
      ASSERT_TRUE(vault) << vault.error().Text();
      vault_ = *vault;
    }
    window_.SetAnswers({.pressed_button = "继续"});
    ASSERT_FALSE(page_.Emit("app:open-settings", Json::object()));
  }
  // Whether the page is the run's first use of knowledge: nothing opens it beforehand.
  bool first_use = false;
  knowledge::vault::ProtectedSettings Stored() {
    auto access = desktop::NewDesktopProtectedAccess("settings_read", false);
    auto s = vault_->GetProtectedSettings(Context::Background(), *access);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : knowledge::vault::ProtectedSettings{};
  }
  std::vector<std::string> DialogScopes() {
    std::vector<std::string> lines;
    for (const auto& d : window_.MessageDialogs()) {
      const size_t at = d.message.find("范围：");
      lines.push_back(at == std::string::npos ? "" : d.message.substr(at));
    }
    return lines;
  }

  std::shared_ptr<ownerauth::testing::ScriptedAuthenticator> owner_ =
      std::make_shared<ownerauth::testing::ScriptedAuthenticator>();
  std::shared_ptr<knowledge::vault::ProtectedVault> vault_;
};

// A run whose first use of knowledge is this page: the page starts the knowledge
// service, and with it protected knowledge, before it asks for the first confirmation.
TEST_F(ProtectedSettingsPage, ARunsFirstKnowledgeUseCanBeThisPage) {
  REQUIRE_BROWSER();
  first_use = true;
  ASSERT_NO_FATAL_FAILURE(Open());
  if (IsSkipped()) return;
  auto run = page_.Run(Json::array({
                           PsWaitFor("#settings:not([hidden]) .settings-nav-item"),
                           PsClick("#settings .settings-nav-item[data-page=protected-knowledge]"),
                           PsClick(".protected-settings-show"),
                           PsWaitFor(".protected-policy"),
                           PsEval(kPsShown),
                       }),
                       0, "");
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  EXPECT_EQ(run->results[0]["status"], "These are the settings now.");
  EXPECT_EQ(DialogScopes(), std::vector<std::string>{"范围：读取本机受保护知识设置"});
}

// What a change said once its calls answered turns with the language that lands while
// the page is on show: the language is chosen on the general page with its save held,
// the policy saved on this page, and then the save let go. Simplified, Traditional,
// then English, the page drawn afresh on each return to it.
TEST_F(ProtectedSettingsPage, WhatAChangeSaidTurnsWithALanguageThatLandsWhileThePageIsShown) {
  REQUIRE_BROWSER();
  ASSERT_NO_FATAL_FAILURE(Open());
  if (IsSkipped()) return;
  // The confirmation's buttons read in the back end's language of each round (Chinese,
  // as the fixture's App starts): it takes the new one once the round's save is let go.
  window_.SetAnswers({.pressed_buttons = {"继续", "继续", "继续", "继续", "繼續", "繼續"}});
  page_.SetHeldCalls({"MutateSettings"});
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> rounds{
      {"zh", "设置", "The policy was saved.", "策略已保存。"},
      {"zh-TW", "設定", "策略已保存。", "策略已儲存。"},
      {"en", "Settings", "策略已儲存。", "The policy was saved."}};
  Json steps = Json::array({PsWaitFor("#settings:not([hidden]) .settings-nav-item")});
  int held = 0;
  for (const auto& [language, heading, saved, turned] : rounds) {
    if (held > 0) steps.push_back(Json{{"hold", "MutateSettings"}});
    for (const Json& step :
         {PsClick("#settings .settings-nav-item[data-page=general]"), PsWaitFor("[data-field=general-language]"),
          PsWaitFor(".settings-status:not([data-pending])"), Json{{"select", {"[data-field=general-language]", language}}},
          Json{{"waitHeld", {"MutateSettings", ++held}}},
          PsClick("#settings .settings-nav-item[data-page=protected-knowledge]"), PsClick(".protected-settings-show"),
          PsWaitFor(".protected-policy"), PsClick(".protected-policy-save"), PsStatus(saved),
          Json{{"release", "MutateSettings"}}, Json{{"waitText", {"#settings .settings-header h1", heading}}},
          Json{{"waitAnswered", {"SetDesktopLanguage", held}}}, PsEval(kPsShown)})
      steps.push_back(step);
  }
  auto run = page_.Run(steps, 0, testing::OutputPath("settings-protected-turned.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  ASSERT_EQ(run->results.size(), rounds.size()) << run->results.dump(1);
  for (size_t i = 0; i < rounds.size(); ++i) {
    EXPECT_EQ(run->results[i]["status"], std::get<3>(rounds[i])) << i;
    EXPECT_EQ(run->results[i]["level"], "ok") << i;
  }
}

// Show, set the clipboard time to 90 seconds, create a grant whose provider and model
// hold what JSON writers disagree on, revoke it, turn the index on for two categories
// and off: each its own dialog naming the change, each view drawn from its answer.
// A clipboard time out of range asks nothing; a cancelled dialog changes nothing.
TEST_F(ProtectedSettingsPage, EachChangeIsConfirmedForWhatItChanges) {
  REQUIRE_BROWSER();
  ASSERT_NO_FATAL_FAILURE(Open());
  if (IsSkipped()) return;
  const std::string model = "m<&>\"q\\";
  auto run =
      page_.Run(Json::array({
                    PsWaitFor("#settings:not([hidden]) .settings-nav-item"),
                    PsClick("#settings .settings-nav-item[data-page=protected-knowledge]"),
                    PsClick(".protected-settings-show"),
                    PsWaitFor(".protected-policy"),
                    PsEval(kPsShown),
                    // Out of range: refused on the page, before any dialog.
                    PsFill("Clear copied values after (seconds)", "4"),
                    PsClick(".protected-policy-save"),
                    PsStatus("from 5 to 3600"),
                    PsFill("Clear copied values after (seconds)", "90"),
                    PsClick(".protected-policy-save"),
                    PsStatus("The policy was saved."),
                    PsEval(kPsShown),
                    // A grant of a category.
                    Json{{"select", {".protected-settings [aria-label='Category']", "api_key"}}},
                    PsFill("Project", "project-a"),
                    PsFill("Provider", "供应商 Ünï"),
                    PsFill("Model", model),
                    PsEval(kPsExpiry),
                    PsClick(".protected-grant-create"),
                    PsStatus("The grant was created."),
                    PsEval(kPsShown),
                    PsClick(".protected-grant-revoke"),
                    PsStatus("The grant was revoked."),
                    PsEval(kPsShown),
                    // The index for two categories, then off.
                    PsEval(kPsTick, "api_key"),
                    PsEval(kPsTick, "password"),
                    Json{{"select", {".protected-settings [aria-label='Index mode']", "local_semantic"}}},
                    PsClick(".protected-index-on"),
                    PsStatus("The secret index is on."),
                    PsEval(kPsShown),
                    PsClick(".protected-index-off"),
                    PsStatus("The secret index is off"),
                    PsEval(kPsShown),
                }),
                0, testing::OutputPath("settings-protected.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  const Json& r = run->results;
  EXPECT_EQ(r[0]["clipboard"], "60 seconds");
  EXPECT_EQ(r[0]["epoch"], "1");
  EXPECT_EQ(r[0]["status"], "These are the settings now.");
  EXPECT_EQ(r[1]["clipboard"], "90 seconds");
  EXPECT_EQ(r[1]["epoch"], "2");
  ASSERT_EQ(r[3]["grants"].size(), 1u) << r[3];
  EXPECT_NE(r[3]["grants"][0].get<std::string>().find("供应商 Ünï / " + model), std::string::npos) << r[3];
  EXPECT_EQ(r[4]["grants"], Json::array());
  EXPECT_EQ(r[7]["index"], "on (Similar wording, on this computer only) for categories api_key, password");
  EXPECT_EQ(r[8]["index"], "off");
  for (const Json& shown : r) {
    if (shown.is_object()) {
      EXPECT_EQ(shown["stored"], 0);
    }
  }

  // One dialog per action, each naming its own change; the refused time asked none.
  const std::vector<std::string> scopes = DialogScopes();
  ASSERT_EQ(scopes.size(), 6u);
  EXPECT_EQ(scopes[0], "范围：读取本机受保护知识设置");
  EXPECT_NE(scopes[1].find("剪贴板 90 秒"), std::string::npos) << scopes[1];
  EXPECT_NE(scopes[2].find("创建授权：供应商 Ünï/" + model), std::string::npos) << scopes[2];
  EXPECT_NE(scopes[3].find("撤销授权：供应商 Ünï/" + model), std::string::npos) << scopes[3];
  EXPECT_NE(scopes[4].find("类别 api_key、password"), std::string::npos) << scopes[4];
  EXPECT_EQ(scopes[5], "范围：关闭并清除秘密值索引");
  EXPECT_EQ(app_.knowledge()->protected_knowledge().clipboard().ProtectedAutoClearAfter(), 90s);
  const auto stored = Stored();
  EXPECT_EQ(stored.clipboard_timeout_seconds, 90);
  EXPECT_FALSE(stored.index.enabled);
  EXPECT_TRUE(stored.Grants().empty());
  EXPECT_EQ(owner_->Reasons().size(), 5u) << "each change, not the read";

  // "取消": nothing is read or changed, and the page says so.
  window_.SetAnswers({.pressed_button = "取消"});
  ASSERT_FALSE(page_.Emit("app:open-settings", Json::object()));
  auto cancelled = page_.Run(Json::array({
                                 PsWaitFor("#settings:not([hidden]) .settings-nav-item"),
                                 PsClick("#settings .settings-nav-item[data-page=protected-knowledge]"),
                                 PsClick(".protected-settings-show"),
                                 PsStatus("Not carried out"),
                                 PsEval(kPsShown),
                             }),
                             0, testing::OutputPath("settings-protected-cancelled.png"));
  ASSERT_TRUE(cancelled) << cancelled.error().Text();
  ExpectOnlyBoundCalls(*cancelled);
  EXPECT_FALSE(cancelled->results[0]["shown"].get<bool>());
  EXPECT_EQ(cancelled->results[0]["level"], "failed");
  EXPECT_EQ(window_.MessageDialogs().size(), 7u);
}

// The page's scope module, run by node on its own source, against the back end's
// writer and canonical check for texts that JSON writers escape differently.
// A policy the vault has no such mode for, chosen by writing into the page's own select:
// the back end refuses to confirm a change to it, before any dialog.
constexpr const char* kPsBogusMode = R"js(() => {
  const s = document.querySelector(".protected-policy-form select");
  s.add(new Option("bogus", "no-such-mode"));
  s.value = "no-such-mode";
  return s.value;
})js";

constexpr const char* kPsStatus = R"js(() => {
  const s = document.querySelector(".protected-settings > .settings-status");
  return { status: s.textContent, level: s.dataset.level ?? "", nodes: s.children.length };
})js";

// The settings page's refusals in one interface language, the text at its largest.
struct RefusalWords {
  const char* language;
  const char* go, *cancel;  // the confirmation's buttons, in the back end's language
  const char* cancelled, *notConfirmed, *ownRefusal;
};

class ProtectedSettingsRefusals : public ProtectedSettingsPage, public ::testing::WithParamInterface<RefusalWords> {
 protected:
  void SetUp() override {
    ProtectedSettingsPage::SetUp();
    testing::WalkLanguageInConfig(dir_.Join("config") + "/config.toml", GetParam().language);
  }
};

// Each refusal the page says reads in the interface's language, the back end's English
// nowhere inside it: the person's Cancel, a change the back end would not confirm,
// and the page's own check of a field. The cancelled one is walked in the smallest
// window at the largest text.
TEST_P(ProtectedSettingsRefusals, EachRefusalReadsInTheInterfacesLanguage) {
  REQUIRE_BROWSER();
  const RefusalWords& w = GetParam();
  ASSERT_NO_FATAL_FAILURE(Open());
  if (IsSkipped()) return;
  window_.SetAnswers({.pressed_buttons = {w.cancel, w.go}});
  const std::string view = std::string("protected-settings-cancelled-") + w.language;
  auto run = page_.Run(
      Steps({WalkWindow(), PsWaitFor("#settings:not([hidden]) .settings-nav-item"),
             PsClick("#settings .settings-nav-item[data-page=protected-knowledge]"), PsClick(".protected-settings-show"),
             PsWaitFor(".protected-settings > .settings-status[data-level=failed]:not([data-pending])"), PsEval(kPsStatus),
             WalkText({view, ".protected-settings > .settings-status", w.cancelled, ".settings-page",
                       ".protected-settings-show"}),
             PsClick(".protected-settings-show"), PsWaitFor(".protected-policy"), PsEval(kPsBogusMode),
             PsClick(".protected-policy-save"),
             PsWaitFor(".protected-settings > .settings-status[data-level=failed]:not([data-pending])"), PsEval(kPsStatus),
             Json{{"fill", {".protected-policy-form input[min='5']", "3"}}}, PsClick(".protected-policy-save"),
             PsEval(kPsStatus)}),
      0, testing::OutputPath(std::string("settings-protected-refusals-") + w.language + ".png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  testing::ExpectWalked(*run, 1);
  std::vector<Json> shown;
  for (const Json& r : run->results)
    if (r.is_object() && r.contains("status")) shown.push_back(r);
  ASSERT_EQ(shown.size(), 3u) << run->results.dump(1);
  const std::string want[] = {w.cancelled, w.notConfirmed, w.ownRefusal};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(shown[i]["status"], want[i]) << i;
    EXPECT_EQ(shown[i]["level"], "failed") << i;
    EXPECT_EQ(shown[i]["nodes"], 0) << i;
  }
  EXPECT_EQ(Stored().local_mode, "user_first") << "the refused policy was not stored";
}

INSTANTIATE_TEST_SUITE_P(
    Languages, ProtectedSettingsRefusals,
    ::testing::Values(
        RefusalWords{"en", "Continue", "Cancel",
                     "Not carried out: you cancelled it in the confirmation window. Nothing was shown or changed.",
                     "Not carried out: it was not confirmed, or protected knowledge is not available now (protected "
                     "knowledge is unavailable).",
                     "The clipboard time must be a whole number of seconds from 5 to 3600."},
        RefusalWords{"zh", "继续", "取消", "未执行：你在确认窗口中取消了它。没有显示或更改任何内容。",
                     "未执行：操作未获确认，或受保护知识现在不可用（受保护知识不可用）。",
                     "剪贴板时间必须是 5 到 3600 之间的整数秒。"},
        RefusalWords{"zh-TW", "繼續", "取消", "未執行：你在確認視窗中取消了它。沒有顯示或變更任何內容。",
                     "未執行：操作未獲確認，或受保護知識現在無法使用（受保護知識無法使用）。",
                     "剪貼簿時間必須是 5 到 3600 之間的整數秒。"}),
    [](const ::testing::TestParamInfo<RefusalWords>& info) {
      return std::string(info.param.language == std::string("zh-TW") ? "TraditionalChinese"
                         : info.param.language == std::string("zh")  ? "SimplifiedChinese"
                                                                      : "English");
    });

// A change the back end would not confirm: its refusal turns with a language that lands while the
// line shows: Simplified, Traditional, then English, its why in each as well.
TEST_F(ProtectedSettingsPage, ARefusalTurnsWithALanguageThatLandsWhileItShows) {
  REQUIRE_BROWSER();
  ASSERT_NO_FATAL_FAILURE(Open());
  if (IsSkipped()) return;
  // Only each round's read asks, in the back end's language of then.
  window_.SetAnswers({.pressed_buttons = {"继续", "继续", "繼續"}});
  page_.SetHeldCalls({"MutateSettings"});
  const std::string en =
      "Not carried out: it was not confirmed, or protected knowledge is not available now (protected knowledge is "
      "unavailable).";
  const std::string zh = "未执行：操作未获确认，或受保护知识现在不可用（受保护知识不可用）。";
  const std::string tw = "未執行：操作未獲確認，或受保護知識現在無法使用（受保護知識無法使用）。";
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> rounds{
      {"zh", "设置", en, zh}, {"zh-TW", "設定", zh, tw}, {"en", "Settings", tw, en}};
  Json steps = Json::array({PsWaitFor("#settings:not([hidden]) .settings-nav-item")});
  int held = 0;
  for (const auto& [language, heading, before, turned] : rounds) {
    if (held > 0) steps.push_back(Json{{"hold", "MutateSettings"}});
    for (const Json& step :
         {PsClick("#settings .settings-nav-item[data-page=general]"), PsWaitFor("[data-field=general-language]"),
          PsWaitFor(".settings-status:not([data-pending])"), Json{{"select", {"[data-field=general-language]", language}}},
          Json{{"waitHeld", {"MutateSettings", ++held}}},
          PsClick("#settings .settings-nav-item[data-page=protected-knowledge]"), PsClick(".protected-settings-show"),
          PsWaitFor(".protected-policy"), PsEval(kPsBogusMode), PsClick(".protected-policy-save"), PsStatus(before),
          Json{{"release", "MutateSettings"}}, Json{{"waitText", {"#settings .settings-header h1", heading}}},
          Json{{"waitAnswered", {"SetDesktopLanguage", held}}}, PsEval(kPsStatus)})
      steps.push_back(step);
  }
  auto run = page_.Run(steps, 0, testing::OutputPath("settings-protected-refusal-turned.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  std::vector<Json> shown;
  for (const Json& r : run->results)
    if (r.is_object() && r.contains("status")) shown.push_back(r);
  ASSERT_EQ(shown.size(), rounds.size()) << run->results.dump(1);
  for (size_t i = 0; i < rounds.size(); ++i) {
    EXPECT_EQ(shown[i]["status"], std::get<3>(rounds[i])) << i;
    EXPECT_EQ(shown[i]["level"], "failed") << i;
    EXPECT_EQ(shown[i]["nodes"], 0) << i;
  }
}

TEST(ProtectedScopesOfThePage, ThePagesTextsAreTheBackEndsByteForByte) {
  const std::vector<desktop::DesktopProtectedGrantSummary> grants = {
      {.category = "api_key",
       .project_id = "p",
       .provider = "o",
       .model = "m",
       .purpose = "send",
       .max_bytes = 1,
       .expires_at = 1},
      {.item_id = "protected-0123456789abcdef0123456789abcdef",
       .project_id = "proj \"quoted\"",
       .provider = "back\\slash",
       .model = "<&>",
       .purpose = "derive",
       .max_bytes = 1048576,
       .expires_at = 1797830097637,
       .session_id = "会话 ü\u2028x\u2029y"},
      {.category = "password",
       .project_id = "p",
       .provider = "é",
       .model = "🙂",
       .purpose = "send",
       .max_bytes = 42,
       .expires_at = 9007199254740991},
  };
  const std::vector<knowledge::vault::ProtectedIndexScope> indexes = {
      {},
      {.all_items = true},
      {.item_ids = {"protected-0123456789abcdef0123456789abcdef"},
       .categories = {"api_key", "password"},
       .project_ids = {"a<b", "c\u2028", "d\x7f"}},
  };
  Json table = Json::array();
  for (const auto& g : grants) table.push_back({{"grant", Json(g)}});
  for (const auto& s : indexes) {
    Json j = Json::object();
    if (s.all_items) j["allItems"] = true;
    if (!s.item_ids.empty()) j["itemIds"] = s.item_ids;
    if (!s.categories.empty()) j["categories"] = s.categories;
    if (!s.project_ids.empty()) j["projectIds"] = s.project_ids;
    table.push_back({{"index", j}});
  }
  // The module as the build compiles it, by the front end's own TypeScript.
  const std::string script = R"js(
    const { readFileSync } = await import("node:fs");
    const { createRequire } = await import("node:module");
    const ts = createRequire(process.argv[1])("typescript");
    const js = ts.transpileModule(readFileSync(process.argv[2], "utf8"),
      { compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2021 } }).outputText;
    const s = await import("data:text/javascript;base64," + Buffer.from(js).toString("base64"));
    const rows = JSON.parse(process.argv[3]).map((r) => r.grant
      ? [s.grantScope("create", r.grant), s.grantScope("revoke", r.grant)]
      : [s.indexEnableScope("exact", r.index)]);
    rows.push([s.settingsUpdateScope({localMode: "user_first", requireAuthenticationReveal: true,
      requireAuthenticationCopy: false, clipboardTimeoutSeconds: 90, modelSend: "scoped_grants"})]);
    process.stdout.write(JSON.stringify(rows));
  )js";
  proc::Command cmd(Context::Background(), KESTRUNE_NODE,
                    {"--input-type=module", "-e", script, KESTRUNE_FRONTEND_DIR "/package.json",
                     KESTRUNE_FRONTEND_DIR "/src/ui/knowledge/scopes.ts", table.dump()});
  auto out = cmd.Output();
  ASSERT_FALSE(out.err) << out.err.Text() << out.output;
  const Json rows = Json::parse(out.output, nullptr, false);
  ASSERT_EQ(rows.size(), grants.size() + indexes.size() + 1) << out.output;
  for (size_t i = 0; i < grants.size(); ++i) {
    EXPECT_EQ(rows[i][0], desktop::desktopProtectedGrantScope("create", grants[i])) << i;
    EXPECT_EQ(rows[i][1], desktop::desktopProtectedGrantScope("revoke", grants[i])) << i;
    EXPECT_TRUE(
        desktop::canonicalDesktopProtectedActionScope("grant_change", rows[i][0].get<std::string>()).ok)
        << i;
  }
  for (size_t i = 0; i < indexes.size(); ++i) {
    const Json& row = rows[grants.size() + i];
    const std::string expected =
        "settings:index-enable:exact:" + desktop::encodeProtectedActionScopePayload(indexes[i]) + ":v1";
    EXPECT_EQ(row[0], expected) << i;
  }
  EXPECT_EQ(rows[0].size(), 2u);
  EXPECT_EQ(rows[grants.size()][0], "settings:index-enable:exact:e30:v1");
  EXPECT_EQ(rows.back()[0], "settings:update:user_first:true:false:90:scoped_grants:v1");
}

}  // namespace
}  // namespace kestrune::frontend
