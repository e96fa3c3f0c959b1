// The settings window and its general, permissions, sandbox and updates pages, in
// Chromium against the started App: the window opens from the menu's event with the
// pages the tab may see, each change goes through the back end into config.toml, a
// refusal keeps what the person typed and says why, and an outdated page is told so
// and shows the settings as they now are.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "desktop/bound_services.h"
#include "desktop/core/build_settings.h"
#include "desktop/settings/settings_area.h"
#include "desktop/settings/settings_domains.h"
#include "desktop/settings/settings_pages.h"
#include "desktop/settings/settings_setters.h"
#include "desktop/settings/settings_snapshots.h"
#include "desktop/tabs/tab_agent_settings.h"
#include "desktop/tabs/tab_meta.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_runtimes.h"
#include "event/event.h"
#include "pagetest/layout_check.h"
#include "pagetest/own_words.h"
#include "pagetest/page_scenarios.h"

namespace kestrune::frontend {
namespace {

using namespace testing;  // NOLINT: the rows read as steps

// The pages the window lists, by id, in their order.
constexpr const char* kSgNav = R"js(() => [...document.querySelectorAll("#settings .settings-nav-item")]
    .map((b) => b.dataset.page))js";
// What the window says in its own words, and what the general page holds.
constexpr const char* kSgWords = R"js(() => {
  const q = (s) => document.querySelector(s);
  return {
    heading: q("#settings .settings-header h1")?.textContent ?? "",
    back: q("#settings .settings-back")?.textContent ?? "",
    nav: q("#settings .settings-nav-item[data-page=general]")?.textContent ?? "",
    title: q("#settings .settings-page h2")?.textContent ?? "",
    label: q("[data-field=general-language]")?.closest("label")?.querySelector(".settings-label")?.textContent ?? "",
    language: q("[data-field=general-language]")?.value ?? "",
    lang: q("#settings")?.lang ?? "",
    revision: q(".settings-general")?.dataset.revision ?? "",
    status: q(".settings-general .settings-status")?.textContent ?? "",
  };
})js";
// A page's fields by their setting, and its status line.
constexpr const char* kSgFields = R"js(() => {
  const out = {};
  for (const e of document.querySelectorAll("#settings .settings-page [data-field]"))
    out[e.dataset.field] = e.type === "checkbox" ? e.checked : (e.value ?? "");
  out.status = document.querySelector("#settings .settings-status")?.textContent ?? "";
  out.settingsHidden = document.querySelector("#settings").hidden;
  out.workbenchHidden = document.querySelector("#workbench").hidden;
  return out;
})js";
// The notices in sight, in the order they were said: their words and the close
// button's title.
constexpr const char* kSgNotices = R"js(() => [...document.querySelectorAll("#notices .notice")].map((n) => ({
    text: n.querySelector("span").textContent, close: n.querySelector(".notice-close").title })))js";
// The lines the page added to the conversation of the tab in sight: the retries and
// the phases, each with its class.
constexpr const char* kSgLines = R"js(() => [...document.querySelectorAll(".conversation:not([hidden]) .retry, .conversation:not([hidden]) .phase")]
    .map((e) => `${e.className}: ${e.textContent}`))js";
constexpr const char* kSgRules = R"js(() => Object.fromEntries(["allow", "ask", "deny"].map((l) =>
    [l, [...document.querySelectorAll(`.settings-rules[data-list=${l}] li code`)].map((c) => c.textContent)])))js";

// The domain pages in the window's order; the rest of the window's pages follow.
const std::vector<std::string> kSgDomains = {"models",  "general",    "permissions", "sandbox",
                                             "network", "appearance", "updates"};
const std::vector<std::string> kSgOrder = {
    "models",    "general",     "permissions", "sandbox",           "network", "updates", "appearance", "dynamic-island",
    "snapshots", "diagnostics", "bots",        "scheduled-prompts", "skills",  "mcp",     "hooks",      "plugins",
    "capabilities", "protected-knowledge", "overview"};

Json SgOpenFromMenu() {
  return WaitFor("#settings:not([hidden]) .settings-nav-item");
}
// Waits until nothing the page asked is still unanswered.
Json SgSettled() {
  return WaitFor("#settings .settings-status:not([data-pending])");
}
// Shows a page and waits until it has read its view.
Json SgPage(const std::string& id) {
  return Json::array(
      {Click("#settings .settings-nav-item[data-page=" + id + "]"),
       WaitFor("#settings .settings-page[data-page=" + id + "] [data-revision] > .settings-status"),
       SgSettled()});
}
Json SgSelect(const std::string& field, const std::string& value) {
  return Json{{"select", {"[data-field=" + field + "]", value}}};
}
Json SgFill(const std::string& field, const std::string& value) {
  return Json{{"fill", {"[data-field=" + field + "]", value}}};
}
std::string SgField(const std::string& field) {
  return "[data-field=" + field + "]";
}

// One page load, with the tab's turn running through all of them (its answer held
// until the last load lets it go): the language chosen on the general page with the
// save's answer held, the hooks saved on the hooks page meanwhile (the busy tab
// refuses them, and the apply button is offered), then the answer let go; the
// results are the button's words before and after the window turned.
Json SgHooksSwitch(bool first, bool last, const std::string& language, const std::string& heading) {
  Json start = first ? Steps({WaitText(".status-ready", "Ready"), Type("look around"), WaitText(".msg-assistant", "Looking.")})
                     : Json::array();
  Json end = last ? Steps({Click("#settings .settings-back"), WaitFor("#settings[hidden]"), Json{{"fetch", "$RELEASE"}},
                           WaitText(".msg-assistant", "Done.")})
                  : Json::array();
  return Steps({WaitFor("#workbench:not([hidden])"), start, Click(".open-settings"), SgOpenFromMenu(), SgPage("general"),
                SgSelect("general-language", language), WaitHeld("MutateSettings", 1),
                Click("#settings .settings-nav-item[data-page=hooks]"), WaitFor(".hooks-events .hook-event"),
                Click(".hooks-save"), WaitFor(".hooks-apply"),
                Eval("() => document.querySelector('.hooks-apply').textContent"), Json{{"release", "MutateSettings"}},
                WaitText("#settings .settings-header h1", heading),
                Eval("() => document.querySelector('.hooks-apply').textContent"), WaitAnswered("SetDesktopLanguage", 1),
                end});
}

void SgOpenSettings(Scenarios& s) {
  ASSERT_FALSE(s.page_.Emit("app:open-settings", Json()));
}

std::string SgConfig(Scenarios& s) {
  return s.Read(s.Dir("config") + "/config.toml");
}

desktop::SettingsSummaryView SgSummary(Scenarios& s) {
  auto summary = s.app_.settings().pages().SettingsSummary(desktop::SettingsScope{"global", "", ""});
  EXPECT_TRUE(summary) << summary.error().Text();
  return summary ? *summary : desktop::SettingsSummaryView{};
}

// The listed pages keep the window's order, and the pages of this file are among them.
void SgExpectListed(const Json& nav, const std::vector<std::string>& present) {
  std::vector<std::string> ids = nav.get<std::vector<std::string>>();
  size_t at = 0;
  for (const auto& id : ids) {
    auto it = std::find(kSgOrder.begin() + at, kSgOrder.end(), id);
    ASSERT_NE(it, kSgOrder.end()) << "out of order or unknown: " << id << " in " << nav;
    at = it - kSgOrder.begin() + 1;
  }
  for (const auto& id : present)
    EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id << " " << nav;
}

// How the workbench shows what the general page chose: the document's choices, the
// status row's items in their order and those shown with their text, the reasoning
// blocks' state and an entry's spacing.
constexpr const char* kSgView = R"js(() => {
  const root = document.documentElement.dataset;
  const items = [...document.querySelectorAll("#status .status-items > .status-item")];
  const msg = document.querySelector(".conversation .msg");
  return {
    displayMode: root.displayMode ?? "",
    style: root.statusBarStyle ?? "",
    order: items.map((e) => e.classList[1]),
    shown: items.filter((e) => !e.hidden).map((e) => [e.classList[1], e.textContent]),
    reasoning: [...document.querySelectorAll(".conversation .reasoning")].map((d) => d.open),
    padding: msg ? getComputedStyle(msg).paddingTop : "",
  };
})js";

const void* sg_controller_before = nullptr;
// A rule whose text is markup that would run if the page put it in as HTML.
constexpr const char* kSgHostileRule = "Bash(rm *<img src=x onerror=\"__pwned.push('rule')\">)";

// Bash modes typed by hand that are no mode: each is refused and stays in the field.
const char* const kSgHostileBash[] = {
    "enable",
    "",
    "enforce; touch /tmp/sg-pwned",
    "$(touch /tmp/sg-pwned)",
    "`id`",
    "<img src=x onerror=\"__pwned.push('bash')\">",
    "ｅｎｆｏｒｃｅ",
    "enforce\u00a0x",
    "off off",
};

// Types each hostile mode, then a known one; the notice of each refusal but the last
// is dismissed, as a person would.
Json SgBashAttempts() {
  Json steps = Steps({SgOpenFromMenu(), SgPage("sandbox")});
  const size_t n = std::size(kSgHostileBash);
  for (size_t i = 0; i < n; ++i) {
    for (const Json& a : Steps({SgFill("sandbox-bash", kSgHostileBash[i]),
                                Press(SgField("sandbox-bash"), "Enter"), SgSettled(), Eval(kSgFields)}))
      steps.push_back(a);
    if (i + 1 < n) {
      steps.push_back(Click(".notice-close"));
      steps.push_back(WaitGone(".notice"));
    }
  }
  for (const Json& a : Steps({SgFill("sandbox-bash", " Enforce "), Press(SgField("sandbox-bash"), "Enter"),
                              WaitText(".settings-status", "Saved."), SgSettled(), Eval(kSgFields)}))
    steps.push_back(a);
  return steps;
}

// The desktop settings away from how they come, each through its setter on the
// started App, as another window of it would leave them.
void SgAwayFromTheDefaults(Scenarios& s) {
  ASSERT_FALSE(s.app_.settings().setters().SetCloseBehavior("quit"));
  ASSERT_FALSE(s.app_.settings().setters().SetDisplayMode("compact"));
  ASSERT_FALSE(s.app_.settings().setters().SetStatusBarStyle("icon"));
  ASSERT_FALSE(s.app_.settings().setters().SetStatusBarItems({"model", "cost"}));
  ASSERT_FALSE(s.app_.settings().setters().SetExpandThinking(true));
  ASSERT_FALSE(s.app_.settings().setters().SetDesktopCheckUpdates(false));
}

// Values no setter takes, sent through the page's bridge: what each answered.
constexpr const char* kSgRefusedSetters = R"js(async () => {
  const said = (name, ...args) => kestrune.call(name, ...args).then(
      () => "accepted", (e) => (e instanceof Error ? e.message : String(e)));
  return {
    close: await said("SetCloseBehavior", "minimise"),
    display: await said("SetDisplayMode", "tiny"),
    style: await said("SetStatusBarStyle", "bold"),
    items: await said("SetStatusBarItems", ["model", "clock"]),
    notAList: await said("SetStatusBarItems", "model"),
    thinking: await said("SetExpandThinking", "yes"),
    updates: await said("SetDesktopCheckUpdates", 1),
  };
})js";

// Opens a change of the appearance past the page, as a second window of the same App
// would; while it is open every settings write is refused.
constexpr const char* kSgOpenAppearanceChange = R"js(async () => {
  const scope = { kind: "global" };
  const view = await kestrune.call("DesktopAppearance", scope);
  window.__sgOther = await kestrune.call("BeginDesktopAppearance",
      { scope, expectedRevision: view.revision, appearance: { ...view.persisted, theme: "dark" } });
  return window.__sgOther.status;
})js";
constexpr const char* kSgAbortAppearanceChange =
    "() => kestrune.call('AbortDesktopAppearance', window.__sgOther.token).then((r) => r.status)";

// The settings file as the first load of a row left it.
std::string sg_config_between;

// The retry line of the conversation as it reads and sits: its words, and what of it
// runs past its own box or the conversation's, or out of the window; then the
// workbench's layout faults, with the line in the middle of the view.
constexpr const char* kSgRetryLook = R"js((view) => {
  const line = document.querySelector(".conversation:not([hidden]) .retry");
  if (!line) return { words: null, faults: [`${view}: no retry line`] };
  line.scrollIntoView({ block: "center" });
  const faults = [];
  const box = line.getBoundingClientRect(), pane = line.closest(".conversation").getBoundingClientRect();
  if (box.left < pane.left - 1 || box.right > pane.right + 1) faults.push(`${view}: the line lies past the conversation's sides`);
  if (box.right > document.documentElement.clientWidth + 1) faults.push(`${view}: the line leaves the window`);
  if (line.scrollWidth > line.clientWidth + 1) faults.push(`${view}: the line is wider than its box`);
  const range = document.createRange();
  range.selectNodeContents(line);
  for (const r of range.getClientRects())
    if (r.width > 0 && (r.right > box.right + 1 || r.left < box.left - 1)) faults.push(`${view}: a line of its words runs past its box`);
  return { words: line.textContent, faults };
})js";

// The general page's choice of language, back in the workbench once the window says it.
Json SgLanguageThenBack(const std::string& language, const std::string& heading) {
  return Steps({Click(".open-settings"), SgOpenFromMenu(), SgPage("general"), SgSelect("general-language", language),
                WaitText("#settings .settings-header h1", heading), SgSettled(), Click("#settings .settings-back"),
                WaitFor("#workbench:not([hidden])")});
}

// The retry line, then the whole workbench, in the view shown now: its layout, and the
// words of the other script it shows beside what the person, the model and the back end
// wrote (in a Chinese window, Latin words; in an English one, Han).
Json SgRetryLook(const std::string& language) {
  const Json mask = Json::array({"when is the tide", "High water at noon.", "High wa", "the answer broke off", "loop/m", "loop"});
  return Steps({Eval(kSgRetryLook, "retry in " + language),
                Eval("() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))"),
                Eval(kLayoutFaults, "workbench in " + language),
                Eval(language.starts_with("zh") ? kLatinWordsShown : kHanShown, mask),
                Json{{"screenshot", OutputPath("settings-retry-line-" + language + "-small.png")}}});
}

const Scenario kGeneralRows[] = {
    {"TheMenuOpensTheWindowWithTheDomainPagesOfAStandardTab",
     SgOpenSettings,
     {Steps({SgOpenFromMenu(), Eval(kSgNav), Eval(kSgFields), SgPage("general"),
             WaitFor(SgField("general-language")), WaitFor(SgField("agent-temperature")),
             SgPage("permissions"), WaitFor(SgField("permissions-mode")), SgPage("sandbox"),
             WaitFor(SgField("sandbox-bash")), SgPage("updates"), WaitFor(SgField("updates-check-updates")),
             // Escape goes back to the workbench, as it was.
             Key("Escape"), WaitFor("#settings[hidden]"), WaitFor("#workbench:not([hidden])"),
             Eval(kSgFields)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const auto& r = runs[0].results;
       SgExpectListed(r[0], {"general", "permissions", "sandbox", "updates"});
       EXPECT_EQ(r[1]["workbenchHidden"], true) << r[1];
       EXPECT_EQ(r[2]["settingsHidden"], true) << r[2];
       EXPECT_EQ(r[2]["workbenchHidden"], false) << r[2];
       auto summary = SgSummary(s);
       EXPECT_FALSE(summary.student_mode);
       EXPECT_EQ(summary.domains, kSgDomains);
       // Every domain page the window lists is one the summary names.
       for (const auto& id : r[0].get<std::vector<std::string>>()) {
         if (std::find(kSgDomains.begin(), kSgDomains.end(), id) != kSgDomains.end()) {
           EXPECT_NE(std::find(summary.domains.begin(), summary.domains.end(), id), summary.domains.end())
               << id;
         }
       }
     }},
    {"AStudentTabIsOfferedOnlyTheStudentPages",
     [](Scenarios& s) {
       ASSERT_FALSE(s.app_.tab_agent_settings().SetStudentModeForTab(s.GlobalID(), true));
       ASSERT_TRUE(desktop::testing::WaitUntil([&] { return s.Listed(s.GlobalID()).ready; }));
       SgOpenSettings(s);
     },
     {Steps({WaitFor("#settings:not([hidden])"),
             WaitFor("#settings .settings-nav-item, #settings .settings-page > p"), Eval(kSgNav)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       for (const auto& id : runs[0].results[0].get<std::vector<std::string>>())
         EXPECT_TRUE(id == "models" || id == "skills") << runs[0].results[0];
       auto summary = SgSummary(s);
       EXPECT_TRUE(summary.student_mode);
       EXPECT_EQ(summary.domains, std::vector<std::string>{"models"});
     }},
    // Notices said before a change of language read in the new one: the page's own
    // words each time in the language chosen, with the values they were said with,
    // and the back end's reason as it came; the close button's title too.
    {"NoticesSaidBeforeAChangeOfLanguageAreSaidInTheNewOne",
     [](Scenarios&) {},
     {Steps({WaitFor("#workbench:not([hidden])"), WaitText(".status-ready", "Ready"),
             Click("#composer .use-knowledge"), WaitFor(".notice"), Click(".open-settings"), SgOpenFromMenu(),
             SgPage("sandbox"), SgFill("sandbox-bash", "enable"), Press(SgField("sandbox-bash"), "Enter"),
             WaitText(".settings-status", "sandbox bash mode is invalid"), SgSettled(), Eval(kSgNotices),
             SgPage("general"), SgSelect("general-language", "zh"),
             WaitText("#settings .settings-header h1", "设置"), SgSettled(), Eval(kSgNotices),
             SgSelect("general-language", "zh-TW"), WaitText("#settings .settings-header h1", "設定"),
             SgSettled(), Eval(kSgNotices), SgSelect("general-language", "en"),
             WaitText("#settings .settings-header h1", "Settings"), SgSettled(), Eval(kSgNotices),
             // The composer's hint is closed, so what stays is the refusal the row expects.
             Eval(R"js(() => [...document.querySelectorAll(".notice")].find((n) => n.dataset.notice === "1")
                               ?.querySelector(".notice-close").click())js")})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 5u) << r;
       const Json english = Json::array(
           {Json{{"text", "Type your message first; the knowledge base is searched for its words."}, {"close", "Dismiss"}},
            Json{{"text", "Saving the setting failed: sandbox bash mode is invalid"}, {"close", "Dismiss"}}});
       EXPECT_EQ(r[0], english) << "as said";
       EXPECT_EQ(r[1], Json::array({Json{{"text", "请先输入你的消息；知识库会按其中的词语查找。"}, {"close", "关闭"}},
                                    Json{{"text", "保存设置失败：sandbox bash mode is invalid"}, {"close", "关闭"}}}))
           << "in Simplified Chinese";
       EXPECT_EQ(r[2], Json::array({Json{{"text", "請先輸入你的訊息；知識庫會依其中的詞語查找。"}, {"close", "關閉"}},
                                    Json{{"text", "儲存設定失敗：sandbox bash mode is invalid"}, {"close", "關閉"}}}))
           << "in Traditional Chinese";
       EXPECT_EQ(r[3], english) << "in English again";
     },
     "Saving the setting failed: sandbox bash mode is invalid"},
    // What the page said with values before a change of language reads in the new
    // one: the conversation's retry with its count (the back end's reason after it as
    // it came) and the compaction with what it folded, and a failure's notice whose
    // name and reason were said first in Chinese.
    {"LinesThePageSaidBeforeAChangeOfLanguageAreSaidInTheNewOne",
     [](Scenarios& s) {
       s.model_.Push(CutAnswer({"High wa"}));
       s.model_.Push(Answer("", {"High water at noon."}));
       s.model_.Push(Answer("", {"Low water at six."}));
       s.model_.Push(Answer("", {"Summary of the tides."}));
     },
     {Steps({WaitFor("#workbench:not([hidden])"),
             WaitText(".status-ready", "Ready"),
             Type("when is the tide"),
             WaitCount(".turn-end", 1),
             Type("and low water"),
             WaitCount(".turn-end", 2),
             Control("Compact"),
             WaitText(".phase", "Compacted"),
             Eval(kSgLines),
             Click(".open-settings"),
             SgOpenFromMenu(),
             SgPage("general"),
             SgSelect("general-language", "zh"),
             WaitText("#settings .settings-header h1", "设置"),
             SgSettled(),
             Eval(kSgLines),
             Click("#settings .settings-nav-item[data-page=plugins]"),
             WaitFor(".plugin-install input[placeholder]"),
             Json{{"fill", {".plugin-install input[placeholder]", "$ROOT/no-such-package"}}},
             Click(".plugin-install button:text-is('制定安装计划')"),
             WaitFor(".plugins-status.settings-status-failed"),
             Eval(kSgNotices),
             SgPage("general"),
             SgSelect("general-language", "zh-TW"),
             WaitText("#settings .settings-header h1", "設定"),
             SgSettled(),
             Eval(kSgLines),
             Eval(kSgNotices),
             SgSelect("general-language", "en"),
             WaitText("#settings .settings-header h1", "Settings"),
             SgSettled(),
             Eval(kSgLines),
             Eval(kSgNotices)})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 7u) << r;
       const Json english = {"retry: Retrying (1/3): the answer broke off", "phase: Compacting the conversation…",
                             "phase: Compacted 2 messages."};
       EXPECT_EQ(r[0], english) << "as said";
       EXPECT_EQ(r[1], Json({"retry: 正在重试（1/3）：the answer broke off", "phase: 正在压缩对话…",
                             "phase: 已压缩 2 条消息。"}))
           << "in Simplified Chinese";
       EXPECT_EQ(r[3], Json({"retry: 正在重試（1/3）：the answer broke off", "phase: 正在壓縮對話…",
                             "phase: 已壓縮 2 則訊息。"}))
           << "in Traditional Chinese";
       EXPECT_EQ(r[5], english) << "in English again";
       // The refusal of the plan, said first in Simplified Chinese: the name of what
       // failed and the back end's reason in each language after, the source's path
       // as it was typed.
       const struct {
         const Json* notices;
         std::regex said;
       } said[] = {
           {&r[2],
            std::regex(
                R"(^规划安装失败：无法读取安装来源：来源 "[^"]*/no-such-package" 不是可读取的本地路径、URL 或支持的包名$)")},
           {&r[4],
            std::regex(
                R"(^規劃安裝失敗：無法讀取安裝來源：來源 "[^"]*/no-such-package" 不是可讀取的本機路徑、URL 或支援的套件名稱$)")},
           {&r[6],
            std::regex(
                R"(^Planning the install failed: install_source: source is not readable: source "[^"]*/no-such-package" is not a readable local path, URL, or supported package name$)")}};
       for (const auto& [notices, words] : said) {
         ASSERT_EQ(notices->size(), 1u) << *notices;
         const std::string text = (*notices)[0]["text"];
         EXPECT_TRUE(std::regex_search(text, words)) << text;
       }
       EXPECT_EQ(r[6][0]["close"], "Dismiss");
     },
     "Planning the install failed: install_source: source is not readable"},
    // The retry line in the smallest window at the largest text, drawn in English and
    // said again in Simplified and Traditional Chinese (whose full-width brackets and
    // colon take more room) and in English again: it wraps within the conversation and
    // nothing of the workbench is pushed out of place, and the workbench's own words
    // turned with it. The status row and the floating window show no count of the
    // retries.
    {"TheRetryLineFitsTheSmallestWindowAtTheLargestTextInEachLanguage",
     [](Scenarios& s) {
       s.model_.Push(CutAnswer({"High wa"}));
       s.model_.Push(Answer("", {"High water at noon."}));
     },
     {Steps(
         {Json{{"viewport", {760, 480}}}, WaitFor("#workbench:not([hidden])"),
          WaitText(".status-ready", "Ready"), Type("when is the tide"), WaitCount(".turn-end", 1),
          Eval(R"js(() => [innerWidth, innerHeight, getComputedStyle(document.documentElement).fontSize])js"),
          SgRetryLook("en"), SgLanguageThenBack("zh", "设置"), SgRetryLook("zh"),
          SgLanguageThenBack("zh-TW", "設定"), SgRetryLook("zh-TW"), SgLanguageThenBack("en", "Settings"),
          SgRetryLook("en-again")})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 17u) << r.dump(1);
       EXPECT_EQ(r[0], Json::array({760, 480, "18px"}));
       const std::vector<std::string> said = {"Retrying (1/3): the answer broke off", "正在重试（1/3）：the answer broke off",
                                              "正在重試（1/3）：the answer broke off", "Retrying (1/3): the answer broke off"};
       for (size_t i = 0; i < said.size(); ++i) {
         const Json& line = r[1 + 4 * i];
         EXPECT_EQ(line["words"], said[i]) << i;
         EXPECT_EQ(line["faults"], Json::array()) << i;
         EXPECT_EQ(r[3 + 4 * i], Json::array()) << "the layout, " << i;
         EXPECT_EQ(r[4 + 4 * i], Json::array()) << "the other script's words, " << i;
       }
     },
     nullptr,
     [](Scenarios& s) {
       // The largest text, from the start.
       const std::string path = s.Dir("config") + "/config.toml";
       std::string text = s.Read(path);
       const auto at = text.find("[desktop]\n");
       ASSERT_NE(at, std::string::npos) << text;
       std::ofstream(path, std::ios::binary) << text.insert(at + 10, "scale = \"xxlarge\"\n");
     }},
    // A language chosen on the general page may turn the window only after the person
    // went on to the hooks page (the save's answer comes late): the button offered
    // beside the status line, once the busy tab refused the hooks, is said in the new
    // language with the words before it. English, Simplified, Traditional, English,
    // each page load from the language the last one left.
    {"TheHooksApplyButtonIsSaidInALanguageThatLandsWhileItIsShown",
     [](Scenarios& s) {
       s.model_.Push(testing::HeldAnswer({"Looking. "}, {"Done."}));
       s.page_.SetHeldCalls({"MutateSettings"});
     },
     {SgHooksSwitch(true, false, "zh", "设置"), SgHooksSwitch(false, false, "zh-TW", "設定"),
      SgHooksSwitch(false, true, "en", "Settings")},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       ASSERT_EQ(runs.size(), 3u);
       const std::vector<std::pair<std::string, std::string>> said = {
           {"Apply to the active tab", "应用到当前标签页"},
           {"应用到当前标签页", "套用到目前分頁"},
           {"套用到目前分頁", "Apply to the active tab"}};
       for (size_t i = 0; i < runs.size(); ++i) {
         const Json& r = runs[i].results;
         ASSERT_EQ(r.size(), 2u) << r;
         EXPECT_EQ(r[0], said[i].first) << "before the switch, run " << i;
         EXPECT_EQ(r[1], said[i].second) << "after the switch, run " << i;
       }
     }},
    {"TheLanguageAdvancesTheRevisionAndTheWindowFollowsIt",
     SgOpenSettings,
     {Steps({SgOpenFromMenu(), SgPage("general"), Eval(kSgWords), SgSelect("general-language", "zh"),
             WaitText("#settings .settings-header h1", "设置"), SgSettled(), Eval(kSgWords)}),
      // A later page load opens the window (by its button) in the saved language.
      Steps({WaitFor("#workbench:not([hidden])"), Click(".open-settings"), SgOpenFromMenu(),
             SgPage("general"), Eval(kSgWords),
             // Traditional Chinese: the desktop keeps the variant, the agents answer in Chinese.
             SgSelect("general-language", "zh-TW"), WaitText("#settings .settings-header h1", "設定"),
             SgSettled(), Eval(kSgWords)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& before = runs[0].results[0];
       const Json& after = runs[0].results[1];
       const Json& later = runs[1].results[0];
       EXPECT_EQ(before["heading"], "Settings") << before;
       EXPECT_EQ(before["label"], "Desktop language") << before;
       EXPECT_EQ(before["revision"].get<std::string>().size(), 64u) << before;
       EXPECT_NE(after["revision"], before["revision"]);
       // The page held the revision the file had: a later load reads the same.
       EXPECT_EQ(after["revision"], later["revision"]);
       for (const Json* w : {&after, &later}) {
         EXPECT_EQ((*w)["heading"], "设置") << *w;
         EXPECT_EQ((*w)["back"], "返回工作台") << *w;
         EXPECT_EQ((*w)["nav"], "通用") << *w;
         EXPECT_EQ((*w)["title"], "通用") << *w;
         EXPECT_EQ((*w)["label"], "桌面语言") << *w;
         EXPECT_EQ((*w)["language"], "zh") << *w;
         EXPECT_EQ((*w)["lang"], "zh-CN") << *w;
       }
       EXPECT_NE(after["status"].get<std::string>().find("已保存"), std::string::npos) << after;
       const Json& traditional = runs[1].results[1];
       EXPECT_EQ(traditional["back"], "返回工作臺") << traditional;
       EXPECT_EQ(traditional["nav"], "一般") << traditional;
       EXPECT_EQ(traditional["label"], "桌面語言") << traditional;
       EXPECT_EQ(traditional["lang"], "zh-TW") << traditional;
       EXPECT_EQ(traditional["revision"], SgSummary(s).revision);
       // The desktop's language and, at the top, the agents' answer language.
       const std::string cfg = SgConfig(s);
       const auto desktop = cfg.find("[desktop]");
       ASSERT_NE(desktop, std::string::npos) << cfg;
       EXPECT_TRUE(std::regex_search(cfg.substr(desktop), std::regex(R"(\nlanguage\s*=\s*"zh-TW")"))) << cfg;
       EXPECT_TRUE(std::regex_search(cfg.substr(0, desktop), std::regex(R"((^|\n)language\s*=\s*"zh")")))
           << cfg;
     }},
    {"AnOutdatedPageIsToldAndShowsTheSettingsAsTheyAre",
     SgOpenSettings,
     {Steps({SgOpenFromMenu(), SgPage("general"),
             // Changed through the back end after the page read its view.
             Eval(R"js(() => kestrune.call("SetCloseBehavior", "quit"))js"),
             SgSelect("general-display-mode", "compact"), WaitText(".settings-status", "changed elsewhere"),
             SgSettled(), Eval(kSgFields),
             // Sent again from the reloaded page, it lands.
             SgSelect("general-display-mode", "compact"), WaitText(".settings-status", "Saved."), SgSettled(),
             Eval(kSgFields)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& told = runs[0].results[1];
       EXPECT_EQ(told["general-close-behavior"], "quit") << told;
       EXPECT_EQ(told["general-display-mode"], "standard") << told;
       const Json& saved = runs[0].results[2];
       EXPECT_EQ(saved["general-display-mode"], "compact") << saved;
       const std::string cfg = SgConfig(s);
       EXPECT_NE(cfg.find("display_mode = \"compact\""), std::string::npos) << cfg;
       EXPECT_NE(cfg.find("close_behavior = \"quit\""), std::string::npos) << cfg;
     },
     "The settings were changed elsewhere; the page was reloaded."},
    // The same in a Simplified Chinese window, where the back end says the conflict in
    // Chinese: the page knows it by its kind, reads the domain again and says so in
    // Chinese, and the change sent again lands.
    {"AnOutdatedPageInAChineseWindowIsToldInChineseAndShowsTheSettingsAsTheyAre",
     SgOpenSettings,
     {Steps({SgOpenFromMenu(), SgPage("general"),
             Eval(R"js(() => kestrune.call("SetCloseBehavior", "quit"))js"),
             SgSelect("general-display-mode", "compact"), WaitText(".settings-status", "已在别处被更改"),
             SgSettled(), Eval(kSgFields), SgSelect("general-display-mode", "compact"),
             WaitText(".settings-status", "已保存"), SgSettled(), Eval(kSgFields)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& told = runs[0].results[1];
       EXPECT_EQ(told["status"], "设置已在别处被更改；页面现在显示当前的设置。请重新进行更改。") << told;
       EXPECT_EQ(told["general-close-behavior"], "quit") << told;
       EXPECT_EQ(told["general-display-mode"], "standard") << told;
       EXPECT_EQ(runs[0].results[2]["general-display-mode"], "compact") << runs[0].results[2];
       std::vector<Json> changes;
       for (const auto& c : runs[0].sent)
         if (c["name"] == "MutateSettings")
           changes.push_back(Json::parse(c.value("answer", "{}"), nullptr, false));
       ASSERT_EQ(changes.size(), 2u) << runs[0].sent.dump(1);
       EXPECT_EQ(changes[0].value("error", ""), "设置版本冲突") << changes[0];
       EXPECT_EQ(changes[0].value("kind", ""), "revision-conflict") << changes[0];
       EXPECT_TRUE(changes[1].contains("result")) << changes[1];
       EXPECT_NE(SgConfig(s).find("display_mode = \"compact\""), std::string::npos) << SgConfig(s);
     },
     "设置已在别处被更改；页面已重新载入。",
     [](Scenarios& s) {
       const std::string path = s.Dir("config") + "/config.toml";
       std::string text = s.Read(path);
       const auto at = text.find("[desktop]\n");
       ASSERT_NE(at, std::string::npos) << text;
       std::ofstream(path, std::ios::binary) << text.insert(at + 10, "language = \"zh\"\n");
     }},
    {"RulesAddedAndRemovedOnThePermissionsPageReachTheTabAtItsReload",
     [](Scenarios& s) {
       sg_controller_before = s.GlobalTab()->ctrl.get();
       SgOpenSettings(s);
     },
     {Steps({SgOpenFromMenu(), SgPage("permissions"), SgFill("permissions-allow-new", "Bash(git status)"),
             Click(SgField("permissions-allow-add")),
             WaitText(".settings-rules[data-list=allow] code", "Bash(git status)"), SgSettled(),
             SgFill("permissions-deny-new", kSgHostileRule), Press(SgField("permissions-deny-new"), "Enter"),
             WaitText(".settings-rules[data-list=deny] code", "Bash(rm"), SgSettled(), Eval(kSgFields),
             Click(".settings-rules[data-list=allow] li:has-text('Bash(git status)') .settings-rule-remove"),
             WaitGone(".settings-rules[data-list=allow] li"), SgSettled(),
             Click(SgField("permissions-reload")), WaitText(".settings-status", "The active tab now runs"),
             SgSettled(), Eval(kSgRules)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       // Each change also rebuilt the active tab on it, which the page says.
       const Json& added = runs[0].results[0];
       EXPECT_NE(added["status"].get<std::string>().find("The active tab now runs on it"), std::string::npos) << added;
       EXPECT_EQ(
           runs[0].results[1],
           (Json{{"allow", Json::array()}, {"ask", Json::array()}, {"deny", Json::array({kSgHostileRule})}}));
       // Shown as text: its markup never ran.
       EXPECT_EQ(runs[0].observed["pwned"], Json::array()) << runs[0].observed["pwned"];
       const std::string cfg = SgConfig(s);
       EXPECT_NE(cfg.find("Bash(rm *<img"), std::string::npos) << cfg;
       EXPECT_EQ(cfg.find("Bash(git status)"), std::string::npos) << cfg;
       // The reload built the tab anew, on the saved rules.
       auto tab = s.GlobalTab();
       EXPECT_TRUE(s.Listed(tab->id).ready);
       EXPECT_NE(tab->ctrl.get(), sg_controller_before);
       // Each change was preceded by a snapshot that can undo it.
       auto snaps = s.app_.settings().pages().ListSettingsSnapshots(desktop::SettingsScope{"global", "", ""});
       ASSERT_TRUE(snaps) << snaps.error().Text();
       EXPECT_EQ(snaps->size(), 3u);
       for (const auto& snap : *snaps) EXPECT_EQ(snap.reason, "before-permissions-change");
     }},
    {"AnAllowRuleReloadedIntoTheTabLetsItsCommandRunUnasked",
     [](Scenarios& s) {
       s.model_.Push(ToolCall("p1", "bash", Bash("mkdir sg-allowed")));
       s.model_.Push(Answer("", {"Made it."}));
       SgOpenSettings(s);
     },
     {Steps({SgOpenFromMenu(), SgPage("permissions"), SgFill("permissions-allow-new", "Bash(mkdir:*)"),
             Click(SgField("permissions-allow-add")),
             WaitText(".settings-rules[data-list=allow] code", "Bash(mkdir:*)"), SgSettled(),
             Click(SgField("permissions-reload")), WaitText(".settings-status", "The active tab now runs"),
             SgSettled(), Click("#settings .settings-back"), WaitFor("#workbench:not([hidden])"),
             WaitText(".status-ready", "Ready"), Type("make the folder"), WaitCount(".turn-end", 1)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       // No approval was asked: the rebuilt tab runs on the rule.
       EXPECT_EQ(runs[0].observed["cards"], Json::array()) << runs[0].observed["cards"];
       EXPECT_TRUE(std::filesystem::is_directory(s.Root() + "/sg-allowed"));
       EXPECT_EQ(runs[0].observed["answers"], Json::array({"Made it."}));
     }},
    {"ARuleNoSnapshotCouldUndoIsNotMadeAndSaidSo",
     [](Scenarios& s) {
       // A rule naming a home folder, written by hand: the snapshots hold no paths, so
       // no snapshot could bring this list back.
       std::ofstream(s.Dir("config") + "/config.toml", std::ios::app)
           << "\n[permissions]\nallow = [\"Read(/home/me/notes/**)\"]\n";
       SgOpenSettings(s);
     },
     {Steps({SgOpenFromMenu(), SgPage("permissions"), SgFill("permissions-allow-new", "Bash(ls)"),
             Click(SgField("permissions-allow-add")), WaitText(".settings-status", "could not be undone"),
             SgSettled(), Eval(kSgFields), Eval(kSgRules)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const std::string status = runs[0].results[0]["status"];
       EXPECT_NE(status.find("This change was not made"), std::string::npos) << status;
       EXPECT_NE(status.find("settings change cannot be safely recovered"), std::string::npos) << status;
       // What was typed stays to be mended.
       EXPECT_EQ(runs[0].results[0]["permissions-allow-new"], "Bash(ls)") << runs[0].results[0];
       EXPECT_EQ(runs[0].results[1]["allow"], Json::array({"Read(/home/me/notes/**)"}));
       EXPECT_EQ(SgConfig(s).find("Bash(ls)"), std::string::npos);
       auto snaps = s.app_.settings().pages().ListSettingsSnapshots(desktop::SettingsScope{"global", "", ""});
       ASSERT_TRUE(snaps) << snaps.error().Text();
       EXPECT_TRUE(snaps->empty());
     },
     "Saving the setting failed: settings change cannot be safely recovered"},
    // The same in a Simplified Chinese window, where the back end says the refusal in
    // Chinese: the page knows it by its kind and says what it means in Chinese, with
    // the back end's reason beside it; nothing is made.
    {"ARuleNoSnapshotCouldUndoIsSaidInChineseInAChineseWindow",
     [](Scenarios& s) {
       std::ofstream(s.Dir("config") + "/config.toml", std::ios::app)
           << "\n[permissions]\nallow = [\"Read(/home/me/notes/**)\"]\n";
       SgOpenSettings(s);
     },
     {Steps({SgOpenFromMenu(), SgPage("permissions"), SgFill("permissions-allow-new", "Bash(ls)"),
             Click(SgField("permissions-allow-add")), WaitText(".settings-status", "未进行此更改"),
             SgSettled(), Eval(kSgFields), Eval(kSgRules)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       EXPECT_EQ(runs[0].results[0]["status"],
                 "未进行此更改：更改前拍摄的快照无法恢复它，因此以后无法撤销。 (无法安全地撤销这项设置更改)")
           << runs[0].results[0];
       EXPECT_EQ(runs[0].results[0]["permissions-allow-new"], "Bash(ls)") << runs[0].results[0];
       EXPECT_EQ(runs[0].results[1]["allow"], Json::array({"Read(/home/me/notes/**)"}));
       std::vector<Json> changes;
       for (const auto& c : runs[0].sent)
         if (c["name"] == "MutateSettings")
           changes.push_back(Json::parse(c.value("answer", "{}"), nullptr, false));
       ASSERT_EQ(changes.size(), 1u) << runs[0].sent.dump(1);
       EXPECT_EQ(changes[0].value("error", ""), "无法安全地撤销这项设置更改") << changes[0];
       EXPECT_EQ(changes[0].value("kind", ""), "not-recoverable") << changes[0];
       EXPECT_EQ(SgConfig(s).find("Bash(ls)"), std::string::npos);
       auto snaps = s.app_.settings().pages().ListSettingsSnapshots(desktop::SettingsScope{"global", "", ""});
       ASSERT_TRUE(snaps) << snaps.error().Text();
       EXPECT_TRUE(snaps->empty());
     },
     "保存设置失败：无法安全地撤销这项设置更改",
     [](Scenarios& s) {
       const std::string path = s.Dir("config") + "/config.toml";
       std::string text = s.Read(path);
       const auto at = text.find("[desktop]\n");
       ASSERT_NE(at, std::string::npos) << text;
       std::ofstream(path, std::ios::binary) << text.insert(at + 10, "language = \"zh\"\n");
     }},
    {"ABashModeTypedByHandIsRefusedAndStaysInTheForm",
     SgOpenSettings,
     {Steps({SgOpenFromMenu(), SgPage("sandbox"), SgFill("sandbox-bash", "enable"),
             Press(SgField("sandbox-bash"), "Enter"),
             WaitText(".settings-status", "sandbox bash mode is invalid"), SgSettled(), Eval(kSgFields),
             SgFill("sandbox-workspace-root", "$ROOT/ws"),
             SgFill("sandbox-allow-write", "/srv/out\n\n  /srv/logs "),
             Click(SgField("sandbox-save-folders")), WaitText(".settings-status", "Saved."), SgSettled(),
             Eval(kSgFields), SgFill("sandbox-bash", "enforce"), Press(SgField("sandbox-bash"), "Enter"),
             WaitText(".settings-status", "Saved."), SgSettled(), Eval(kSgFields)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& refused = runs[0].results[0];
       EXPECT_EQ(refused["sandbox-bash"], "enable") << refused;
       // The folders went through the setter, cleaned, and the page shows them read back.
       const Json& folders = runs[0].results[1];
       EXPECT_EQ(folders["sandbox-workspace-root"], s.Dir("ws")) << folders;
       EXPECT_EQ(folders["sandbox-allow-write"], "/srv/out\n/srv/logs") << folders;
       const Json& saved = runs[0].results[2];
       EXPECT_EQ(saved["sandbox-bash"], "enforce") << saved;
       const std::string cfg = SgConfig(s);
       EXPECT_EQ(cfg.find("enable"), std::string::npos) << cfg;
       EXPECT_TRUE(std::regex_search(cfg, std::regex(R"(\nbash\s*=\s*"enforce")"))) << cfg;
       EXPECT_NE(cfg.find("allow_write = [\"/srv/out\", \"/srv/logs\"]"), std::string::npos) << cfg;
     },
     "Saving the setting failed: sandbox bash mode is invalid"},
    {"HostileBashModesAreRefusedAsTextAndOnlyAKnownModeIsStored",
     SgOpenSettings,
     {SgBashAttempts()},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const auto& r = runs[0].results;
       ASSERT_EQ(r.size(), std::size(kSgHostileBash) + 1);
       for (size_t i = 0; i < std::size(kSgHostileBash); ++i) {
         EXPECT_EQ(r[i]["sandbox-bash"], kSgHostileBash[i]) << i;
         EXPECT_EQ(r[i]["status"], "sandbox bash mode is invalid") << i << " " << r[i];
       }
       // A known mode in another case and with blanks is stored as the mode itself.
       EXPECT_NE(r.back()["status"].get<std::string>().find("Saved."), std::string::npos) << r.back();
       EXPECT_EQ(runs[0].observed["pwned"], Json::array());
       const std::string cfg = SgConfig(s);
       EXPECT_TRUE(std::regex_search(cfg, std::regex(R"(\nbash\s*=\s*"enforce"\n)"))) << cfg;
       for (const char* hostile : {"touch", "img", "ｅ", "$(", "`"})
         EXPECT_EQ(cfg.find(hostile), std::string::npos) << hostile;
       auto snaps = s.app_.settings().pages().ListSettingsSnapshots(desktop::SettingsScope{"global", "", ""});
       ASSERT_TRUE(snaps) << snaps.error().Text();
       EXPECT_EQ(snaps->size(), 1u) << "a refused change takes no snapshot";
     },
     "Saving the setting failed: sandbox bash mode is invalid"},
    {"TheUpdatesSwitchLandsInTheSettingsFile",
     SgOpenSettings,
     {Steps({SgOpenFromMenu(), SgPage("updates"), Eval(kSgFields), Click(SgField("updates-check-updates")),
             WaitText(".settings-status", "Saved."), SgSettled(), Eval(kSgFields)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       EXPECT_EQ(runs[0].results[0]["updates-check-updates"], true) << runs[0].results[0];
       EXPECT_EQ(runs[0].results[1]["updates-check-updates"], false) << runs[0].results[1];
       const std::string cfg = SgConfig(s);
       EXPECT_NE(cfg.find("check_updates = false"), std::string::npos) << cfg;
     }},
    // The updates page says which version runs and, asked to check now, what this build
    // does: one built here is on no release channel and asks no one.
    {"TheUpdatesPageTellsTheVersionAndWhatACheckFound",
     SgOpenSettings,
     {Steps({SgOpenFromMenu(), SgPage("updates"), WaitText(".update-version", "This is version"),
             Click(".update-check"), WaitText(".update-found", "does not look for updates"),
             Eval("() => [document.querySelector('.update-version').textContent, "
                  "document.querySelector('.update-found').textContent]")})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results[0];
       EXPECT_EQ(r[0], "This is version " + std::string(desktop::Version()) + ".") << r;
       EXPECT_EQ(r[1], "This build does not look for updates: it was built here, not published on a release channel") << r;
     }},
    {"AChangeTheHistoryCouldNotRecordIsSavedAndSaysSo",
     [](Scenarios& s) {
       // The change history's file cannot be written: a folder stands in its place.
       s.Dir("config/settings-changes.json");
       SgOpenSettings(s);
     },
     {Steps({SgOpenFromMenu(), SgPage("updates"), Click(SgField("updates-check-updates")),
             WaitText(".settings-status", "Saved."), SgSettled(), Eval(kSgFields)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const std::string status = runs[0].results[0]["status"];
       EXPECT_NE(status.find("could not record it"), std::string::npos) << status;
       EXPECT_NE(SgConfig(s).find("check_updates = false"), std::string::npos);
     }},
    {"TheAgentParametersGoThroughTheirSetterAndTheTypedFormStaysCurrent",
     SgOpenSettings,
     {Steps({SgOpenFromMenu(), SgPage("general"), SgFill("agent-temperature", "0.25"),
             SgFill("agent-max-steps", "17"), SgFill("agent-system-prompt", "Answer briefly."),
             Click(SgField("agent-save")), WaitText(".settings-status", "Saved."), SgSettled(),
             // The typed form read the revision the setter left: its next change lands.
             SgSelect("general-status-bar-style", "icon"), SgSettled(), SgSelect("reasoning-language", "zh"),
             SgSettled(), Click(SgField("cold-resume-prune")), SgSettled(), Eval(kSgFields)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& f = runs[0].results[0];
       EXPECT_EQ(f["agent-temperature"], "0.25") << f;
       EXPECT_EQ(f["agent-max-steps"], "17") << f;
       EXPECT_NE(f["status"].get<std::string>().find("Saved."), std::string::npos) << f;
       const std::string cfg = SgConfig(s);
       EXPECT_TRUE(std::regex_search(cfg, std::regex(R"(\ntemperature\s*=\s*0\.25\b)"))) << cfg;
       EXPECT_TRUE(std::regex_search(cfg, std::regex(R"(\nmax_steps\s*=\s*17\b)"))) << cfg;
       EXPECT_NE(cfg.find("Answer briefly."), std::string::npos) << cfg;
       EXPECT_NE(cfg.find("status_bar_style = \"icon\""), std::string::npos) << cfg;
       EXPECT_TRUE(std::regex_search(cfg, std::regex(R"(\nreasoning_language\s*=\s*"zh")"))) << cfg;
       EXPECT_EQ(f["reasoning-language"], "zh") << f;
       // Pruning is on by default; the page turned it off, explicitly.
       EXPECT_EQ(f["cold-resume-prune"], false) << f;
       EXPECT_TRUE(std::regex_search(cfg, std::regex(R"(\ncold_resume_prune\s*=\s*false)"))) << cfg;
     }},
    {"TheDesktopDefaultsComeBackThroughTheirSettersAndValuesNoSetterTakesChangeNothing",
     [](Scenarios& s) {
       SgAwayFromTheDefaults(s);
       SgOpenSettings(s);
     },
     {Steps({SgOpenFromMenu(), SgPage("general"), Eval(kSgFields), Click(SgField("general-restore-defaults")),
             WaitText(".settings-general .settings-status", "Saved."), SgSettled(), Eval(kSgFields),
             SgPage("updates"), Eval(kSgFields), Click(SgField("updates-restore-default")),
             WaitText(".settings-updates .settings-status", "Saved."), SgSettled(), Eval(kSgFields)}),
      // A later load: what no setter takes is refused in its own words, and the page
      // still shows the defaults.
      Steps({WaitFor("#workbench:not([hidden])"), Click(".open-settings"), SgOpenFromMenu(),
             SgPage("general"), Eval(kSgRefusedSetters), SgPage("general"), Eval(kSgFields)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& away = runs[0].results[0];
       EXPECT_EQ(away["general-close-behavior"], "quit") << away;
       EXPECT_EQ(away["general-display-mode"], "compact") << away;
       EXPECT_EQ(away["general-status-bar-style"], "icon") << away;
       EXPECT_EQ(away["general-status-bar-items"], "model, cost") << away;
       EXPECT_EQ(away["general-expand-thinking"], true) << away;
       const std::string every =
           "model, workspace, git_branch, cache, cache_avg, session_tokens, turn_tokens, turn_cost, session_turns, "
           "context, compact, cost, balance";
       for (const Json* f : {&runs[0].results[1], &runs[1].results[1]}) {
         EXPECT_EQ((*f)["general-close-behavior"], "background") << *f;
         EXPECT_EQ((*f)["general-display-mode"], "standard") << *f;
         EXPECT_EQ((*f)["general-status-bar-style"], "text") << *f;
         EXPECT_EQ((*f)["general-status-bar-items"], every) << *f;
         EXPECT_EQ((*f)["general-expand-thinking"], false) << *f;
       }
       EXPECT_EQ(runs[0].results[2]["updates-check-updates"], false) << runs[0].results[2];
       EXPECT_EQ(runs[0].results[3]["updates-check-updates"], true) << runs[0].results[3];
       EXPECT_NE(runs[0].results[3]["status"].get<std::string>().find("Saved."), std::string::npos);
       // Saved, as each setter stores its default: the switches explicitly.
       const std::string cfg = SgConfig(s);
       EXPECT_NE(cfg.find("close_behavior = \"background\""), std::string::npos) << cfg;
       EXPECT_NE(cfg.find("display_mode = \"standard\""), std::string::npos) << cfg;
       EXPECT_NE(cfg.find("status_bar_style = \"text\""), std::string::npos) << cfg;
       EXPECT_TRUE(std::regex_search(cfg, std::regex(R"(status_bar_items = \[\s*"model",\s*"workspace",)"))) << cfg;
       EXPECT_NE(cfg.find("\"balance\""), std::string::npos) << cfg;
       EXPECT_NE(cfg.find("expand_thinking = false"), std::string::npos) << cfg;
       EXPECT_NE(cfg.find("check_updates = true"), std::string::npos) << cfg;
       EXPECT_EQ(runs[1].results[0],
                 (Json{{"close", "close behavior \"minimise\": must be quit|background"},
                       {"display", "display mode \"tiny\": must be standard|compact"},
                       {"style", "status bar style \"bold\": must be icon|text"},
                       {"items", "status bar item \"clock\": unknown item"},
                       {"notAList", "argument 1 must be a list of texts"},
                       {"thinking", "argument 1 must be true or false"},
                       {"updates", "argument 1 must be true or false"}}));
       // Not a byte of the file changed.
       EXPECT_EQ(cfg, sg_config_between);
     },
     nullptr,
     nullptr,
     [](Scenarios& s, size_t) { sg_config_between = SgConfig(s); }},
    {"ARestoreWhileAnAppearanceChangeIsOpenIsRefusedInTheBackEndsWordsAndChangesNothing",
     [](Scenarios& s) {
       SgAwayFromTheDefaults(s);
       sg_config_between = SgConfig(s);
       SgOpenSettings(s);
     },
     {Steps({SgOpenFromMenu(), SgPage("general"), Eval(kSgOpenAppearanceChange),
             Click(SgField("general-restore-defaults")),
             WaitText(".settings-general .settings-status", "desktop appearance transition is active"),
             SgSettled(), Eval(kSgFields), Eval(kSgAbortAppearanceChange)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       EXPECT_EQ(runs[0].results[0], "pending");
       const Json& f = runs[0].results[1];
       EXPECT_EQ(f["status"], "desktop appearance transition is active") << f;
       EXPECT_EQ(f["general-close-behavior"], "quit") << f;
       EXPECT_EQ(f["general-display-mode"], "compact") << f;
       EXPECT_EQ(f["general-status-bar-items"], "model, cost") << f;
       EXPECT_EQ(f["general-expand-thinking"], true) << f;
       EXPECT_EQ(runs[0].results[2], "aborted");
       EXPECT_EQ(SgConfig(s), sg_config_between);
     },
     "Restoring the defaults failed: desktop appearance transition is active"},
    // The display mode, the status bar's style and items and the thinking choice show
    // in the workbench as soon as they are saved, without a restart.
    {"TheViewChoicesShowInTheWorkbenchAtOnce",
     [](Scenarios& s) {
       s.model_.Push(Answer("weighing the options", {"Done."}));
       SgOpenSettings(s);
     },
     // The first look waits until the workbench has taken in a read of the choices.
     {Steps(
         {SgOpenFromMenu(),
          WaitFor(":root[data-display-mode]"),
          Eval(kSgView),
          SgPage("general"),
          SgSelect("general-display-mode", "compact"),
          SgSettled(),
          SgSelect("general-status-bar-style", "icon"),
          SgSettled(),
          SgFill("general-status-bar-items", "context, workspace, session_tokens"),
          Press(SgField("general-status-bar-items"), "Tab"),
          SgSettled(),
          Click(SgField("general-expand-thinking")),
          SgSettled(),
          WaitFor(
              ":root[data-expand-thinking=true][data-status-bar-items='context workspace session_tokens']"),
          Click("#settings .settings-back"),
          WaitFor("#workbench:not([hidden])"),
          Type("think first"),
          WaitCount(".turn-end", 1),
          WaitFor(".status-usage:not([hidden])"),
          WaitFor(".status-workspace:not([hidden])"),
          Eval(kSgView)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& before = runs[0].results[0];
       EXPECT_EQ(before["displayMode"], "standard") << before;
       EXPECT_EQ(before["style"], "text") << before;
       EXPECT_EQ(before["order"], Json::parse(R"(["status-model","status-workspace","status-branch","status-cache",
           "status-cache-avg","status-usage","status-context","status-compact","status-balance"])")) << before;
       const Json& after = runs[0].results[1];
       EXPECT_EQ(after["displayMode"], "compact") << after;
       EXPECT_EQ(after["style"], "icon") << after;
       EXPECT_EQ(after["order"], Json::parse(R"(["status-context","status-workspace","status-usage"])")) << after;
       ASSERT_EQ(after["shown"].size(), 3u) << after;
       EXPECT_TRUE(after["shown"][0][1].get<std::string>().starts_with("◔ ")) << after;
       EXPECT_EQ(after["shown"][1][1], "▣ Global") << after;
       // The session's tokens only: the turn's were not chosen.
       const std::string usage = after["shown"][2][1];
       EXPECT_TRUE(usage.starts_with("Σ ") && usage.ends_with(" tokens") && usage.find("↳") == std::string::npos) << after;
       EXPECT_EQ(after["reasoning"], Json::array({true})) << after;
       EXPECT_EQ(after["padding"], "4px") << after;
       const std::string cfg = SgConfig(s);
       for (const char* line : {"display_mode = \"compact\"", "status_bar_style = \"icon\"", "expand_thinking = true"})
         EXPECT_NE(cfg.find(line), std::string::npos) << line << "\n" << cfg;
     }},
    {"TheWorkbenchLayoutLeavesOneTab",
     [](Scenarios&) {},
     {Steps({OpenProject("$ROOT/second", 2), Click(".open-settings"), SgOpenFromMenu(), SgPage("general"),
             SgSelect("general-layout-style", "workbench"), SgSettled(), Key("Escape"),
             WaitFor("#workbench:not([hidden])"), WaitGone(".tab:nth-child(2)"), Eval(kSgFields)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       EXPECT_EQ(runs[0].observed["tabs"].size(), 1u) << runs[0].observed["tabs"];
       EXPECT_EQ(s.app_.tab_runtimes().opening().ListTabs().size(), 1u);
       const std::string cfg = SgConfig(s);
       EXPECT_NE(cfg.find("layout_style = \"workbench\""), std::string::npos) << cfg;
     },
     nullptr,
     [](Scenarios& s) { s.Dir("second"); }},
};

class GeneralPages : public Scenarios {};
TEST_P(GeneralPages, Run) {
  REQUIRE_BROWSER();
  RunRow(GetParam());
}
INSTANTIATE_TEST_SUITE_P(Settings, GeneralPages, ::testing::ValuesIn(kGeneralRows), RowName);

// A language that lands while another page is on show (chosen on the general page,
// its save's answer held until the person is there, as another window or a restored
// snapshot would change it): the page's own texts are said in it, and what the person
// typed, chose, opened and where they were stays.

// What the person has in the page on show: each field's value, the field they are in
// (the same element, not one drawn anew) and whether it is in sight, and the open forms
// and lists. The first call notes the field they are in.
constexpr const char* kSgKept = R"js(() => {
  const page = document.querySelector("#settings .settings-page");
  const fields = [...page.querySelectorAll("input, textarea, select")];
  window.__sgIn ??= document.activeElement;
  let scroller = page;
  for (let e = page; e; e = e.parentElement) if (e.scrollHeight > e.clientHeight && getComputedStyle(e).overflowY !== "visible") { scroller = e; break; }
  return {
    values: fields.map((e) => (e.type === "checkbox" || e.type === "radio" ? e.checked : e.value)),
    typed: fields.filter((e) => e.type !== "checkbox" && e.type !== "radio" && e.type !== "hidden" && e.value.includes("harbour")).length,
    in: fields.indexOf(document.activeElement),
    same: document.activeElement === window.__sgIn && window.__sgIn.isConnected,
    // Where they were: the field they are in stays in sight (the words around it may
    // take more or less room in the new language, so the offset itself may move).
    inSight: (() => {
      const f = document.activeElement.getBoundingClientRect(), v = scroller.getBoundingClientRect();
      return f.bottom > v.top && f.top < v.bottom;
    })(),
    forms: page.querySelectorAll("form, fieldset, .hb-form, li").length,
  };
})js";

// The texts the page on show draws (its status lines aside, which say what happened
// last, and the bots' runtime line, which carries the back end's reason in the
// language it was given in), each once: its words and its placeholders, titles and
// labels.
constexpr const char* kSgTexts = R"js(() => {
  const page = document.querySelector("#settings .settings-page");
  const out = new Set();
  const walker = document.createTreeWalker(page, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const el = n.parentElement;
    if (!el || el.closest(".settings-status, .bot-runtime-state, textarea") || !n.textContent.trim()) continue;
    out.add(n.textContent.trim());
  }
  for (const el of page.querySelectorAll("[placeholder], [title], [aria-label]"))
    for (const a of ["placeholder", "title", "aria-label"]) if (el.getAttribute(a)) out.add(`[${a}] ${el.getAttribute(a)}`);
  return [...out].sort();
})js";

// What the person wrote into the page and the test's configuration named, which stay
// as written in any language.
Json SgShownMask() {
  return Json::array({"harbour", "Harbour", "loop/m", "loop", "Bash(git status)", "Read(notes/**)", "Bash(rm -rf *)",
                      // The hook events, by the names the hooks file gives them.
                      "PreToolUse", "PostToolUse", "PermissionRequest", "UserPromptSubmit", "CompletionGate", "PostLLMCall",
                      "SessionStart", "SessionEnd", "SubagentStop", "Notification", "PreCompact",
                      // The bot runtime's reason, the back end's words as they came.
                      "bot is disabled", "机器人已停用", "機器人已停用"});
}

// One page load: the window in the language the last load left, the language chosen
// on the general page with the save's answer held, the page shown and typed into, then
// the answer let go. The results: what the person had before and after, and the
// page's own words left in the old language (Latin in a Chinese window, Han in an
// English one); fitted, the layout after the switch as well.
Json SgShownSwitch(const std::string& page, const std::string& ready, const Json& typing, const std::string& language,
                   const std::string& heading, bool fit) {
  const Json left = language == "en" ? Eval(kHanShown, SgShownMask()) : Eval(kLatinWordsShown, SgShownMask());
  Json look = fit ? Steps({Eval("() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))"),
                           Eval(kLayoutFaults, page + " in " + language),
                           Json{{"screenshot", OutputPath("settings-" + page + "-turned-" + language + "-small.png")}},
                           Eval(R"js(() => [innerWidth, innerHeight, getComputedStyle(document.documentElement).fontSize])js")})
                  : Json::array();
  return Steps({fit ? Json{{"viewport", {760, 480}}} : Json::array(), WaitFor("#workbench:not([hidden])"),
                Click(".open-settings"), SgOpenFromMenu(), SgPage("general"), SgSelect("general-language", language),
                WaitHeld("MutateSettings", 1), Click("#settings .settings-nav-item[data-page=" + page + "]"),
                WaitFor("#settings .settings-page[data-page=" + page + "] " + ready), SgSettled(), typing, Eval(kSgKept),
                Json{{"release", "MutateSettings"}}, WaitText("#settings .settings-header h1", heading),
                WaitAnswered("SetDesktopLanguage", 1), SgSettled(), Eval(kSgKept), left, look, Eval(kSgTexts),
                // The same page drawn afresh in the new language: what it shows of
                // the old one is the back end's data (model names, a preset's own
                // words), which the turned page may show too, and nothing more.
                Click("#settings .settings-nav-item[data-page=general]"), WaitFor("#settings .settings-page[data-page=general]"),
                Click("#settings .settings-nav-item[data-page=" + page + "]"),
                WaitFor("#settings .settings-page[data-page=" + page + "] " + ready), SgSettled(), Eval(kSgTexts), left});
}

// English, Simplified, Traditional, English; the last load in the smallest window with
// the largest text.
// What the files give the page (written by given, before the App starts) that reads
// exactly like one of its own words (a task titled "Delete", a bot labelled "Save") is
// shown as written in each language: on the turned page and on the page drawn afresh
// alike.
Scenario SgShownRow(const char* name, const std::string& page, const std::string& ready, const Json& typing,
                    std::function<void(Scenarios&)> arrange = [](Scenarios&) {},
                    std::function<void(Scenarios&)> given = [](Scenarios&) {}, std::vector<std::string> written = {}) {
  return {name,
          [arrange](Scenarios& s) {
            arrange(s);
            s.page_.SetHeldCalls({"MutateSettings"});
          },
          {SgShownSwitch(page, ready, typing, "zh", "设置", false), SgShownSwitch(page, ready, typing, "zh-TW", "設定", false),
           SgShownSwitch(page, ready, typing, "en", "Settings", true)},
          [written](Scenarios&, const std::vector<BrowserRun>& runs) {
            ASSERT_EQ(runs.size(), 3u);
            for (size_t i = 0; i < runs.size(); ++i) {
              const Json& r = runs[i].results;
              ASSERT_GE(r.size(), 6u) << r.dump(1);
              for (const auto& mine : written)
                for (size_t at : {r.size() - 3, r.size() - 2}) {
                  const auto texts = r[at].get<std::vector<std::string>>();
                  EXPECT_NE(std::find(texts.begin(), texts.end(), mine), texts.end())
                      << "not shown as written, run " << i << (at == r.size() - 3 ? " turned: " : " afresh: ") << mine;
                }
              const Json& before = r[0];
              const Json& after = r[1];
              EXPECT_GE(before["typed"], 1) << "nothing was typed, run " << i << ": " << before;
              EXPECT_GE(before["in"], 0) << "the person is in no field, run " << i << ": " << before;
              EXPECT_EQ(after["values"], before["values"]) << "run " << i;
              EXPECT_EQ(after["in"], before["in"]) << "run " << i;
              EXPECT_EQ(after["same"], true) << "the field they were in was drawn anew, run " << i;
              EXPECT_EQ(after["inSight"], before["inSight"]) << "run " << i;
              EXPECT_EQ(after["forms"], before["forms"]) << "run " << i;
              // Every text of the page drawn afresh is on the turned page: nothing was
              // said wrong, and nothing the page shows as written (a hook event's
              // name, a model's) was taken for a text of its own.
              const auto turned = r[r.size() - 3].get<std::vector<std::string>>();
              for (const auto& text : r[r.size() - 2].get<std::vector<std::string>>())
                EXPECT_NE(std::find(turned.begin(), turned.end(), text), turned.end())
                    << "drawn afresh, not on the turned page, run " << i << ": " << text;
              // What the turned page shows in the old language beyond what it shows
              // drawn afresh.
              const auto fresh = r.back().get<std::vector<std::string>>();
              std::vector<std::string> left;
              for (const auto& w : r[2].get<std::vector<std::string>>())
                if (std::find(fresh.begin(), fresh.end(), w) == fresh.end()) left.push_back(w);
              EXPECT_EQ(left, std::vector<std::string>{}) << "the old language's words, run " << i;
            }
            const Json& fitted = runs[2].results;
            ASSERT_EQ(fitted.size(), 9u) << fitted.dump(1);
            EXPECT_EQ(fitted[4], Json::array()) << "the layout at the smallest window and largest text";
            EXPECT_EQ(fitted[5], Json::array({760, 480, "18px"}));
          },
          nullptr,
          [given](Scenarios& s) {
            given(s);
            // The largest text, from the start.
            const std::string path = s.Dir("config") + "/config.toml";
            std::string text = s.Read(path);
            const auto at = text.find("[desktop]\n");
            ASSERT_NE(at, std::string::npos) << text;
            std::ofstream(path, std::ios::binary) << text.insert(at + 10, "scale = \"xxlarge\"\n");
          }};
}

// Appended to the user's configuration file.
void SgAppendConfig(Scenarios& s, const std::string& text) {
  std::ofstream(s.Dir("config") + "/config.toml", std::ios::app) << text;
}

const Scenario kShownRows[] = {
    // The events, by the names the hooks file gives them: "Stop" is a word of the page's too.
    SgShownRow("TheHooksPageWithAHookBeingWritten", "hooks", ".hooks-events .hook-event",
               Steps({Click(".hook-event .hook-add >> nth=0"), Json{{"fill", {".hook-row input[type=text] >> nth=0", "echo harbour"}}}}),
               [](Scenarios&) {}, [](Scenarios&) {}, {"Stop"}),
    SgShownRow("TheScheduledPromptsWithTheirFormOpenAndTypedInto", "scheduled-prompts", ".hb-task",
               Steps({Click(".hb-add"), Json{{"fill", {".hb-f-prompt", "Check the harbour"}}},
                      Json{{"fill", {".hb-form input[type=text] >> nth=0", "Harbour check"}}}}),
               [](Scenarios&) {},
               [](Scenarios& s) {
                 std::filesystem::create_directories(s.Dir("state"));
                 const Json task = {{"id", "saved"},        {"title", "Delete"},      {"prompt", "Save"},
                                    {"interval", "24h|daily@09:00"}, {"enabled", true}, {"createdAt", 1767000000000},
                                    {"approvalMode", "ask"}};
                 std::ofstream(s.Dir("state") + "/heartbeat-tasks.json") << Json{{"tasks", Json::array({task})}}.dump(2);
               },
               {"Delete"}),
    SgShownRow("TheModelsPage", "models", "input",
               Steps({Json{{"fill", {"#settings .settings-page input:not([type=checkbox]) >> nth=0", "harbour"}}}}),
               [](Scenarios&) {},
               [](Scenarios& s) {
                 SgAppendConfig(s, "\n[[providers]]\nname = \"Remove\"\nkind = \"openai\"\nbase_url = \"" + s.model_.url() +
                                       "/v1\"\nmodel = \"Edit\"\napi_key_env = \"SG_UNSET_KEY\"\n");
               },
               {"Remove"}),
    SgShownRow("TheNetworkPage", "network", "input[type=text]",
               Steps({Json{{"fill", {"#settings .settings-page input[type=text] >> nth=-1", "harbour.example"}}}})),
    SgShownRow("TheBotsPage", "bots", "input:not([type=checkbox])",
               Steps({Json{{"fill", {"#settings .settings-page input:not([type=checkbox]) >> nth=0", "harbour"}}}}),
               [](Scenarios&) {},
               [](Scenarios& s) {
                 SgAppendConfig(s, "\n[[bot.connections]]\nid = \"saved\"\nprovider = \"feishu\"\nlabel = \"Save\"\nenabled = false\n");
               },
               {"Save"}),
    SgShownRow("ThePermissionsPageWithItsRuleLists", "permissions", ".settings-rules[data-list=allow] li",
               Steps({SgFill("permissions-allow-new", "Bash(echo harbour)")}),
               [](Scenarios& s) {
                 SgAppendConfig(s, "\n[permissions]\nallow = [\"Bash(git status)\", \"Read(notes/**)\", \"Edit\"]\ndeny = [\"Bash(rm -rf *)\"]\n");
               },
               [](Scenarios&) {}, {"Edit"}),
    SgShownRow("TheMcpPageWithAServerBeingAdded", "mcp", ".mcp-server",
               Steps({Click(".mcp-toolbar button >> nth=0"), WaitFor(".mcp-form"),
                      Json{{"fill", {".mcp-form input[type=text] >> nth=0", "harbour"}}}}),
               [](Scenarios&) {},
               [](Scenarios& s) {
                 SgAppendConfig(s, "\n[[plugins]]\nname = \"Delete\"\ncommand = \"python3\"\nauto_start = false\n");
               },
               {"Delete"}),
};

class ShownPages : public Scenarios {};
TEST_P(ShownPages, SaidInALanguageThatLandsWhileShown) {
  REQUIRE_BROWSER();
  RunRow(GetParam());
}
INSTANTIATE_TEST_SUITE_P(Settings, ShownPages, ::testing::ValuesIn(kShownRows), RowName);

}  // namespace
}  // namespace kestrune::frontend
