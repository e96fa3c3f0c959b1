// Organising a tab's knowledge with AI from the tab's knowledge panel, in the page
// against the started App, its real store, a private keyring and the scripted model:
// the preview shows the model and the source before anything is sent, the send
// carries exactly the previewed fingerprint, and the pages made or the failure are
// said in words; in the library, what was organised is withdrawn, or refused in words
// when that would lose a later edit.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/knowledge/knowledge_app.h"
#include "desktop/tabs/tab_meta.h"
#include "event/event.h"
#include "pagetest/outside_the_page.h"
#include "pagetest/page_scenarios.h"
#include "i18n/messages.h"
#include "i18n/testing.h"
#include "knowledge/capture/pipeline.h"
#include "knowledge/compile/compilation_rollback.h"
#include "knowledge/search/wiki.h"
#include "netclient/serve_test.h"
#include "platform/keychain/keychain.h"
#include "platform/keychain/test_keyring.h"

namespace kestrune::frontend {
namespace {

// The back end's dialogs and messages read as the Simplified Chinese interface writes
// them, the bytes these cases press and compare.
const ::testing::Environment* const kChineseTextsScenariosKnowledgeOrganise =
    ::testing::AddGlobalTestEnvironment(new i18n::testing::ChineseInterface);

using namespace testing;  // NOLINT: the rows read as steps

// The audit key's keyring made the test's own.
void OwnAuditKeyring(Scenarios& s) {
  keychain::TestKeyring& keyring = keychain::TestKeyring::Shared();
  ASSERT_FALSE(keyring.error()) << keyring.error().Text();
  ASSERT_FALSE(keyring.Reset());
  std::shared_ptr<keychain::SecretStore> store = keychain::NewSecretServiceStore();
  desktop::KnowledgeDesktopSeams seams;
  seams.protected_credential_store = [store] { return store; };
  ASSERT_FALSE(s.app_.knowledge()->ReplaceSeamsForTesting(std::move(seams)));
}

// A note kept from a file of the tab's project.
void KeepNote(Scenarios& s, const std::string& title, const std::string& content) {
  auto service = s.app_.knowledge()->OrvelKnowledge();
  ASSERT_TRUE(service) << service.error().Text();
  knowledge::capture::CaptureRequest request;
  request.source_type = "file";
  request.title = title;
  request.location = "/notes/" + title;
  request.mime = "text/markdown";
  request.text_status = "available";
  auto project = s.app_.knowledge()->KnowledgeProjectIDForTab(s.GlobalID());
  ASSERT_TRUE(project) << project.error().Text();
  request.project_id = *project;
  request.content = content;
  auto kept = knowledge::capture::Capture(Context::Background(), **service, request);
  ASSERT_TRUE(kept) << kept.error().Text();
}

void KeepReleaseNote(Scenarios& s) {
  OwnAuditKeyring(s);
  KeepNote(s, "release.md",
           "The release train leaves every second Tuesday <img src=x onerror=\"window.__pwned.push('korg')\">.");
}

// Two notes of some 7000 tokens each: no request holds both, so the organisation
// takes two windows.
void KeepTwoLongNotes(Scenarios& s) {
  OwnAuditKeyring(s);
  std::string train, freeze;
  for (int i = 0; i < 500; ++i) {
    train += "发布列车每隔一个星期二出发。";
    freeze += "发布之前的星期一开始冻结。";
  }
  KeepNote(s, "train.md", train);
  KeepNote(s, "freeze.md", freeze);
}

// A change set of the units from start up to end (0: the manifest's end) of the
// store's manifest, as the model's one answer.
std::string ReleaseChangeSet(Scenarios& s, size_t start = 0, size_t end = 0,
                             const std::string& title = "Release train") {
  auto preview = s.app_.Methods()["KnowledgePreviewAIOrganization"](
      Context::Background(), Json::array({Json{{"tabId", s.GlobalID()}, {"sessionPath", ""}}}));
  EXPECT_TRUE(preview) << preview.error().Text();
  if (!preview) return "";
  const Json& manifest = (*preview)["compilationManifest"];
  if (end == 0) end = manifest["inputs"].size();
  Json evidence = Json::array(), sources = Json::array();
  for (size_t i = start; i < end; ++i) {
    const Json& unit = manifest["inputs"][i];
    if (std::find(sources.begin(), sources.end(), unit["sourceId"]) == sources.end())
      sources.push_back(unit["sourceId"]);
    for (const Json& id : unit["evidenceIds"]) evidence.push_back(id);
  }
  Json page{{"action", "create"},
            {"pageKind", "topic"},
            {"title", title},
            {"summary", "When releases leave"},
            {"blocks", Json::array({Json{{"kind", "paragraph"},
                                         {"text", "Releases leave every second Tuesday."},
                                         {"claimIndexes", {0}}}})},
            {"claims", Json::array({Json{{"subject", "release train"},
                                         {"predicate", "leaves"},
                                         {"value", "every second Tuesday"},
                                         {"evidenceIds", {evidence.at(0)}}}})}};
  return MustMarshal(Json{{"pages", Json::array({page})},
                          {"relations", Json::array()},
                          {"coverage", Json{{"sourceIds", sources},
                                            {"evidenceIds", evidence},
                                            {"processedUnits", end - start},
                                            {"totalUnits", end - start},
                                            {"failedUnits", Json::array()}}}});
}

// The tab shown once the page knows it: an organisation's progress is kept for the
// tab the panel was opened for, so a panel opened before would keep it for no tab.
constexpr const char* kTabShown = ".tab.active";
// Where the first window of the store's organisation ends.
size_t FirstWindowEnd(Scenarios& s) {
  auto preview = s.app_.Methods()["KnowledgePreviewAIOrganization"](
      Context::Background(), Json::array({Json{{"tabId", s.GlobalID()}, {"sessionPath", ""}}}));
  EXPECT_TRUE(preview) << preview.error().Text();
  if (!preview || !preview->contains("nextCursor")) return 0;
  return (*preview)["nextCursor"]["nextInputIndex"].get<size_t>();
}

std::vector<Json> OrganiseSentTo(const BrowserRun& run, const std::string& method) {
  std::vector<Json> out;
  for (const Json& e : run.sent)
    if (e["name"] == method) out.push_back(e["args"]);
  return out;
}

constexpr const char* kPreviewShown = R"js(() => {
  const panel = document.querySelector(".session-panel .knowledge-panel");
  const text = (sel) => panel.querySelector(sel)?.textContent ?? "";
  return {
    model: text(".knowledge-organise-model"),
    amount: text(".knowledge-organise-amount"),
    sources: [...panel.querySelectorAll(".knowledge-organise-source")].map((e) => e.textContent),
    notice: text(".knowledge-organise-notice"),
    active: [...panel.querySelectorAll(".knowledge-organise img, .knowledge-organise script")].map((e) => e.tagName),
  };
})js";

constexpr const char* kOrganiseFailure = R"js(() => document.querySelector(".knowledge-organise-failure").textContent)js";

// The language chosen on the general settings page, the window closed once its header
// says it, and the organisation's failure line as the tab's panel then shows it.
// The panel redraws on its own after the settings' header did, so the step waits for
// its words in the new language before reading them.
Json OrganiseSwitchedTo(const std::string& language, const std::string& heading, const std::string& said) {
  return Steps({Click(".open-settings"), WaitFor("#settings:not([hidden]) .settings-nav-item"),
                Click(".settings-nav-item[data-page=general]"), WaitFor("[data-field=general-language]"),
                WaitFor(".settings-status:not([data-pending])"), Json{{"select", {"[data-field=general-language]", language}}},
                WaitText("#settings .settings-header h1", heading), Click(".settings-back"), WaitFor("#settings[hidden]"),
                WaitText(".knowledge-organise-failure", said),
                Eval(R"js(() => [...document.querySelectorAll(".knowledge-organise-failure")].map((e) => e.textContent))js")});
}

// The language chosen on the general settings page before anything else, the window
// closed once its header says it.
Json SwitchedTo(const std::string& language, const std::string& heading) {
  return Steps({Click(".open-settings"), WaitFor("#settings:not([hidden]) .settings-nav-item"),
                Click(".settings-nav-item[data-page=general]"), WaitFor("[data-field=general-language]"),
                WaitFor(".settings-status:not([data-pending])"), Json{{"select", {"[data-field=general-language]", language}}},
                WaitText("#settings .settings-header h1", heading), Click(".settings-back"), WaitFor("#settings[hidden]")});
}

// A scope the back end does not know, named with the English words of "nothing left to
// organise": the refusal quotes them but carries no kind.
constexpr const char* kScopeNamedLikeNothingNew = R"js(() => {
  const scope = document.querySelector(".knowledge-organise-scope");
  const named = new Option("x", "requires at least one uncompiled source");
  scope.append(named);
  scope.value = named.value;
  scope.dispatchEvent(new Event("change"));
  return scope.value;
})js";

const Scenario kOrganiseRows[] = {
    // In Chinese, nothing saved is known by the refusal's kind and said in Chinese; a
    // refusal that merely quotes the English words of that refusal is said as the
    // failure it is, with nothing new claimed.
    {"InChineseNothingSavedIsKnownByItsKindNotByItsWords",
     [](Scenarios&) {},
     {Steps({WaitFor(kTabShown), SwitchedTo("zh", "设置"), Click("#session-controls .session-more > summary"),
             Click("#session-controls button:text-is('知识')"), WaitFor(".knowledge-organise-start"),
             Click(".knowledge-organise-start"), WaitFor(".knowledge-organise-failure"), Eval(kOrganiseFailure),
             Eval(kScopeNamedLikeNothingNew), Click(".knowledge-organise-start"),
             WaitText(".knowledge-organise-failure", "不支持"), Eval(kOrganiseFailure)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       EXPECT_EQ(runs[0].results[0], "请先把消息、对话或文件保存到知识库，再进行整理。");
       EXPECT_EQ(runs[0].results[1], "requires at least one uncompiled source");
       const std::string hostile = runs[0].results[2].get<std::string>();
       EXPECT_TRUE(hostile.starts_with("无法生成预览：")) << hostile;
       EXPECT_NE(hostile.find("不支持的 AI 知识整理范围"), std::string::npos) << hostile;
       EXPECT_EQ(hostile.find("请先"), std::string::npos) << hostile;
       EXPECT_EQ(hostile.find("没有需要整理"), std::string::npos) << hostile;
       EXPECT_EQ(s.model_.Requests().size(), 0u);
     }},
    // With nothing saved, organising says what to do first; no model is asked.
    {"OrganisingWithNothingSavedSaysWhatComesFirst",
     [](Scenarios&) {},
     {Steps({WaitFor(kTabShown), Control("Knowledge"), WaitFor(".knowledge-organise-start"),
             Click(".knowledge-organise-start"), WaitFor(".knowledge-organise-failure"), Eval(kOrganiseFailure)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       EXPECT_EQ(runs[0].results[0], "Save a message, a conversation or a file to knowledge first, then organise it.");
       EXPECT_EQ(s.model_.Requests().size(), 0u);
     }},
    // What to do first, said once the store's refusal and its count came, turns with
    // each language the person switches to while the panel shows it.
    {"WhatComesFirstTurnsWithTheLanguage",
     [](Scenarios&) {},
     {Steps({WaitFor(kTabShown), Control("Knowledge"), WaitFor(".knowledge-organise-start"),
             Click(".knowledge-organise-start"), WaitFor(".knowledge-organise-failure"), OrganiseSwitchedTo("zh", "设置", "请先"),
             OrganiseSwitchedTo("zh-TW", "設定", "請先"), OrganiseSwitchedTo("en", "Settings", "Save a message")})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       EXPECT_EQ(runs[0].results, Json::array({Json::array({"请先把消息、对话或文件保存到知识库，再进行整理。"}),
                                               Json::array({"請先把訊息、對話或檔案儲存到知識庫，再進行整理。"}),
                                               Json::array({"Save a message, a conversation or a file to knowledge first, "
                                                            "then organise it."})}));
     }},
    {"TheKnowledgeIsOrganisedAfterItsPreview",
     [](Scenarios& s) {
       KeepReleaseNote(s);
       s.model_.Push(Answer("", {ReleaseChangeSet(s)}));
     },
     {Steps({WaitFor(kTabShown), Control("Knowledge"), WaitFor(".knowledge-organise-start"), Click(".knowledge-organise-start"),
             WaitFor(".knowledge-organise-send"), Eval(kPreviewShown), Click(".knowledge-organise-send"),
             WaitFor(".knowledge-organise-result"),
             Eval(R"js(() => document.querySelector(".knowledge-organise-result").textContent)js"),
             Click(".knowledge-organise-start"), WaitFor(".knowledge-organise-failure"), Eval(kOrganiseFailure)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& shown = runs[0].results[0];
       // Asked again with nothing new, the panel says so rather than the store's rule.
       EXPECT_EQ(runs[0].results[2],
                 "There is nothing new to organise: everything saved here has been organised already.");
       EXPECT_EQ(shown["model"], "Model: loop/m (runs on this machine)") << shown;
       ASSERT_EQ(shown["sources"].size(), 1u) << shown;
       EXPECT_EQ(shown["sources"][0], "release.md — sends text");
       EXPECT_NE(shown["notice"].get<std::string>().find("只包含下列已授权来源与证据"), std::string::npos);
       EXPECT_EQ(shown["active"], Json::array());
       EXPECT_EQ(runs[0].results[1], "Knowledge organised: 1 wiki page made, 0 updated.");

       auto previews = OrganiseSentTo(runs[0], "KnowledgePreviewAIOrganization");
       auto sends = OrganiseSentTo(runs[0], "KnowledgeOrganizeTabKnowledgeWithAI");
       // The second preview is the one that found nothing new.
       ASSERT_EQ(previews.size(), 2u);
       ASSERT_EQ(sends.size(), 1u);
       EXPECT_EQ(sends[0][0]["expectedPreviewManifestHash"].get<std::string>().size(), 64u);
       // The model was asked once, with the note fenced as untrusted material.
       ASSERT_EQ(s.model_.Requests().size(), 1u);
       EXPECT_NE(s.Request(0).find("untrusted-source-material-json"), std::string::npos);
     },
     "Knowledge organised: 1 wiki page made, 0 updated."},
    {"AnOrganisationTooLargeForOneRequestIsContinuedToTheEnd",
     [](Scenarios& s) {
       KeepTwoLongNotes(s);
       const size_t end = FirstWindowEnd(s);
       ASSERT_GT(end, 0u) << "the notes fit one request";
       s.model_.Push(Answer("", {ReleaseChangeSet(s, 0, end, "Release train")}));
       s.model_.Push(Answer("", {ReleaseChangeSet(s, end, 0, "Release freeze")}));
     },
     {Steps({Control("Knowledge"), WaitFor(".knowledge-organise-start"), Click(".knowledge-organise-start"),
             WaitFor(".knowledge-organise-partial"), Click(".knowledge-organise-send"),
             WaitFor(".knowledge-organise-continue"), Click(".knowledge-organise-continue"),
             WaitFor(".knowledge-organise-send"), Click(".knowledge-organise-send"),
             WaitFor(".knowledge-organise-result"),
             Eval(R"js(() => ({
               result: document.querySelector(".knowledge-organise-result").textContent,
               more: document.querySelectorAll(".knowledge-organise-continue").length,
             }))js")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       EXPECT_EQ(runs[0].results[0]["result"], "Knowledge organised: 1 wiki page made, 0 updated.");
       EXPECT_EQ(runs[0].results[0]["more"], 0) << "the last window offered more";
       auto sends = OrganiseSentTo(runs[0], "KnowledgeOrganizeTabKnowledgeWithAI");
       ASSERT_EQ(sends.size(), 2u);
       EXPECT_FALSE(sends[0][0].contains("cursor"));
       ASSERT_TRUE(sends[1][0].contains("cursor"));
       EXPECT_EQ(s.model_.Requests().size(), 2u);
       // Both windows were applied, and the notes count as organised.
       auto service = s.app_.knowledge()->OrvelKnowledge();
       ASSERT_TRUE(service) << service.error().Text();
       auto runs_stored = (*service)->store().List("compilation_run");
       ASSERT_TRUE(runs_stored) << runs_stored.error().Text();
       ASSERT_EQ(runs_stored->size(), 2u);
       for (const auto& object : *runs_stored) EXPECT_EQ(ParseJson(object.value).value()["state"], "committed");
       auto sources = (*service)->store().List("source");
       ASSERT_TRUE(sources) << sources.error().Text();
       for (const auto& object : *sources) {
         Json source = ParseJson(object.value).value();
         EXPECT_EQ(source["processingStatus"], "compiled") << source["title"];
       }
     },
     "Knowledge organised: 1 wiki page made, 0 updated.",
     nullptr,
     nullptr,
     2},
    {"AFailedOrganisationSaysWhyInTheBackEndsWords",
     [](Scenarios& s) {
       KeepReleaseNote(s);
       s.model_.Push(Answer("", {"not a change set"}));
       s.model_.Push(Answer("", {"still not one"}));
     },
     {Steps({WaitFor(kTabShown), Control("Knowledge"), WaitFor(".knowledge-organise-start"), Click(".knowledge-organise-start"),
             WaitFor(".knowledge-organise-send"), Click(".knowledge-organise-send"),
             WaitFor(".knowledge-organise-failure"),
             Eval(R"js(() => document.querySelector(".knowledge-organise-failure").textContent)js")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       EXPECT_EQ(runs[0].results[0],
                 "Not organised: AI knowledge change set remained invalid after one bounded repair "
                 "(structured_output_invalid)");
       EXPECT_EQ(s.model_.Requests().size(), 2u) << "one answer and one repair";
     },
     "Organising knowledge with AI failed"},
    // In Chinese, a model service that refuses the call (400, with its own error body,
    // as the script answers a request it holds nothing for) is said in the program's
    // Chinese words; the service's text is not shown.
    {"InChineseAServicesRefusalIsSaidInTheProgramsWords",
     [](Scenarios& s) { KeepReleaseNote(s); },
     {Steps({WaitFor(kTabShown), SwitchedTo("zh", "设置"), Click("#session-controls .session-more > summary"),
             Click("#session-controls button:text-is('知识')"), WaitFor(".knowledge-organise-start"),
             Click(".knowledge-organise-start"), WaitFor(".knowledge-organise-send"), Click(".knowledge-organise-send"),
             WaitFor(".knowledge-organise-failure"), Eval(kOrganiseFailure)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const std::string line = runs[0].results[0].get<std::string>();
       EXPECT_TRUE(line.starts_with("未整理：")) << line;
       EXPECT_TRUE(line.ends_with("：服务返回状态码 400：服务拒绝了请求（其说明未显示）")) << line;
       EXPECT_EQ(line.find("no reply scripted"), std::string::npos) << line;
       EXPECT_EQ(line.find("status"), std::string::npos) << line;
       EXPECT_EQ(s.model_.Requests().size(), 1u);
     },
     "用 AI 整理知识失败"},
};

class KnowledgeOrganiseScenarios : public Scenarios {};
TEST_P(KnowledgeOrganiseScenarios, Run) {
  REQUIRE_BROWSER();
  RunRow(GetParam());
}
INSTANTIATE_TEST_SUITE_P(Workbench, KnowledgeOrganiseScenarios, ::testing::ValuesIn(kOrganiseRows), RowName);

// What an organisation's preview offers the model: its window's sources and
// evidence, the project and the fingerprint to send with.
struct OrganiseWindow {
  Json sources = Json::array(), evidence = Json::array();
  Json project;
  std::string hash;
};
OrganiseWindow PreviewWindow(Scenarios& s) {
  OrganiseWindow w;
  auto preview = s.app_.Methods()["KnowledgePreviewAIOrganization"](
      Context::Background(), Json::array({Json{{"tabId", s.GlobalID()}, {"sessionPath", ""}}}));
  EXPECT_TRUE(preview) << preview.error().Text();
  if (!preview) return w;
  const Json& manifest = (*preview)["compilationManifest"];
  w.sources = manifest["sourceIds"];
  for (const Json& unit : manifest["inputs"])
    for (const Json& id : unit["evidenceIds"]) w.evidence.push_back(id);
  w.project = manifest["projectId"];
  w.hash = (*preview)["previewManifestHash"];
  return w;
}
// One page of the tab's project whose one paragraph states one claim on the window's
// first evidence; a target makes it an update of that page.
Json WindowPage(const OrganiseWindow& w, const std::string& title, const std::string& sentence,
                const std::string& target = "") {
  Json page{{"action", target.empty() ? "create" : "update"},
            {"pageKind", "topic"},
            {"title", title},
            {"summary", sentence},
            {"projectIds", Json::array({w.project})},
            {"blocks", Json::array({Json{{"kind", "paragraph"}, {"text", sentence}, {"claimIndexes", {0}}}})},
            {"claims", Json::array({Json{{"subject", title},
                                         {"predicate", "is"},
                                         {"value", sentence},
                                         {"evidenceIds", {w.evidence.at(0)}}}})}};
  if (!target.empty()) page["targetPageId"] = target;
  return page;
}
std::string WindowChangeSet(const OrganiseWindow& w, Json pages) {
  return MustMarshal(Json{{"pages", std::move(pages)},
                          {"relations", Json::array()},
                          {"coverage", Json{{"sourceIds", w.sources},
                                            {"evidenceIds", w.evidence},
                                            {"processedUnits", w.evidence.size()},
                                            {"totalUnits", w.evidence.size()},
                                            {"failedUnits", Json::array()}}}});
}
// Organises the window as the page would, the model answering pages; the run's id.
std::string OrganiseWindowNow(Scenarios& s, const OrganiseWindow& w, Json pages) {
  s.model_.Push(Answer("", {WindowChangeSet(w, std::move(pages))}));
  auto got = s.app_.Methods()["KnowledgeOrganizeTabKnowledgeWithAI"](
      Context::Background(),
      Json::array({Json{{"tabId", s.GlobalID()}, {"sessionPath", ""}, {"expectedPreviewManifestHash", w.hash}}}));
  EXPECT_TRUE(got) << got.error().Text();
  return got ? (*got)["runId"].get<std::string>() : "";
}

knowledge::WikiPage StoredPageTitled(knowledge::Service& service, const std::string& title) {
  auto pages = knowledge::search::ListWikiPages(service, {.project_id = "", .include_archived = true, .include_trashed = true});
  EXPECT_TRUE(pages) << pages.error().Text();
  for (const knowledge::WikiPage& p : pages.value_or(std::vector<knowledge::WikiPage>{}))
    if (p.title == title) return p;
  return {};
}

// The compilations the library lists: what each row says and whether it can still
// be withdrawn; the wiki's pages; the withdrawals listed.
constexpr const char* kCompilationsShown = R"js(() => {
  const lib = document.querySelector("#knowledge-library");
  return {
    rows: [...lib.querySelectorAll(".knowledge-compilation")].map((r) => ({
      what: r.querySelector(".knowledge-compilation-what").textContent,
      wrote: r.querySelector(".knowledge-compilation-wrote").textContent,
      pages: r.querySelector(".knowledge-compilation-pages")?.textContent ?? "",
      sources: r.querySelector(".knowledge-compilation-sources")?.textContent ?? "",
      withdraw: !!r.querySelector(".knowledge-compilation-withdraw"),
      withdrawn: r.querySelector(".knowledge-compilation-withdrawn")?.textContent ?? "",
    })),
    pages: [...lib.querySelectorAll(".knowledge-page-open")].map((e) => e.textContent),
    rollbacks: [...lib.querySelectorAll(".knowledge-rollback-row")].map((e) => e.textContent),
  };
})js";
constexpr const char* kWithdrawalSaid = R"js(() => document.querySelector(".knowledge-rollback").textContent)js";

class KnowledgeWithdrawScenario : public Scenarios {};

// Knowledge organised from the tab's panel and twice more, the last one's page edited
// by hand since: in the library, the edited compilation is refused in words naming the
// page and nothing moves; the second one, declined at the confirmation, sends
// nothing, and confirmed, its new page goes and the page it rewrote is back as the
// first organisation wrote it; the first, withdrawn meanwhile outside the page, says
// it was already withdrawn.
TEST_F(KnowledgeWithdrawScenario, ACompilationIsWithdrawnAndItsPagesAreBack) {
  REQUIRE_BROWSER();
  Start();
  Started();
  KeepReleaseNote(*this);
  const OrganiseWindow first = PreviewWindow(*this);
  model_.Push(Answer("", {WindowChangeSet(first, Json::array({WindowPage(first, "Release train",
                                                                        "Releases leave every second Tuesday.")}))}));
  std::string first_run, second_run, third_run, train_id, train_as_first_wrote, train_before_first_withdrawn;
  auto service = app_.knowledge()->OrvelKnowledge();
  ASSERT_TRUE(service) << service.error().Text();
  OutsideThePage organise_more([&] {
    const knowledge::WikiPage train = StoredPageTitled(**service, "Release train");
    train_id = train.id;
    auto stored = (*service)->store().Get("wiki_page", train_id);
    ASSERT_TRUE(stored) << stored.error().Text();
    train_as_first_wrote = stored->value;
    auto runs = knowledge::listDecoded<knowledge::KnowledgeCompilationRun>((*service)->store(), "compilation_run");
    ASSERT_TRUE(runs) << runs.error().Text();
    ASSERT_EQ(runs->size(), 1u);
    first_run = runs->front().id;
    KeepNote(*this, "freeze.md", "The freeze starts on the Monday before a release.");
    const OrganiseWindow second = PreviewWindow(*this);
    second_run = OrganiseWindowNow(
        *this, second,
        Json::array({WindowPage(second, "Release freeze", "A freeze starts on the Monday before."),
                     WindowPage(second, "Release train", "Releases leave on Tuesdays after a freeze.", train.id)}));
    // Of another subject, so that no claim of it contests one of the second's.
    KeepNote(*this, "coffee.md", "The coffee corner has oat milk.");
    const OrganiseWindow third = PreviewWindow(*this);
    third_run = OrganiseWindowNow(*this, third,
                                  Json::array({WindowPage(third, "Coffee corner", "The coffee corner has oat milk.")}));
    // Edited by hand since.
    knowledge::search::UpdateWikiPageRequest edit;
    edit.page_id = StoredPageTitled(**service, "Coffee corner").id;
    edit.title = "Coffee corner";
    edit.body = "The coffee corner has oat milk and soy milk.";
    EXPECT_TRUE(knowledge::search::UpdateWikiPage(Context::Background(), **service, edit));
  });
  OutsideThePage withdraw_elsewhere([&] {
    auto stored = (*service)->store().Get("wiki_page", train_id);
    ASSERT_TRUE(stored) << stored.error().Text();
    train_before_first_withdrawn = stored->value;
    EXPECT_TRUE(knowledge::compile::RollbackCompilation(Context::Background(), **service, first_run));
  });
  shell::RecordingWindow::Answers answers;
  answers.pressed_buttons = {"Withdraw", "Cancel"};
  answers.pressed_button = "Withdraw";
  window_.SetAnswers(std::move(answers));

  const std::string withdraw = " .knowledge-compilation-withdraw";
  // The page reads English here, and the back end, which says the store's refusals in
  // the interface's language, is made to speak it too (it started in Chinese).
  i18n::testing::ScopedInterface english(i18n::English());
  auto run = page_.Run(
      Steps({WaitFor(kTabShown), Control("Knowledge"), WaitFor(".knowledge-organise-start"), Click(".knowledge-organise-start"),
             WaitFor(".knowledge-organise-send"), Click(".knowledge-organise-send"),
             WaitFor(".knowledge-organise-result"), Json{{"fetch", organise_more.URL()}},
             WaitText(".knowledge-library-summary", "The knowledge library holds"), Click(".knowledge-library-open"),
             WaitCount(".knowledge-compilation", 3), Eval(kCompilationsShown),
             // Refused: its page was edited.
             Click(".knowledge-compilation:has-text('Coffee corner')" + withdraw),
             WaitFor(".knowledge-rollback-refused"), Eval(kWithdrawalSaid),
             // Declined at the confirmation, then confirmed.
             Click(".knowledge-compilation:has-text('Release freeze')" + withdraw), WaitAnswered("ConfirmAction", 2),
             Click(".knowledge-compilation:has-text('Release freeze')" + withdraw),
             WaitFor(".knowledge-rollback-result"), Eval(kWithdrawalSaid), WaitCount(".knowledge-rollback-row", 1),
             Eval(kCompilationsShown), Json{{"fetch", withdraw_elsewhere.URL()}},
             Click(".knowledge-compilation:not(:has-text('Release freeze')):has-text('Release train')" + withdraw),
             WaitText(".knowledge-rollback-result", "already"), Eval(kWithdrawalSaid)}),
      0, OutputPath("scenario-knowledge-withdraw.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  EXPECT_EQ(run->observed["notices"], Json::array({"Knowledge organised: 1 wiki page made, 0 updated."}));

  const Json& listed = run->results[0];
  ASSERT_EQ(listed["rows"].size(), 3u) << listed;
  for (const Json& r : listed["rows"]) {
    EXPECT_TRUE(r["what"].get<std::string>().starts_with("Organised ")) << r;
    EXPECT_TRUE(r["what"].get<std::string>().ends_with(" by loop/m")) << r;
    EXPECT_TRUE(r["withdraw"].get<bool>()) << r;
  }
  // Newest first: the hand-edited one, the one that rewrote the train, the first.
  EXPECT_EQ(listed["rows"][0]["pages"], "Pages: Coffee corner");
  EXPECT_EQ(listed["rows"][0]["sources"], "From: coffee.md");
  EXPECT_EQ(listed["rows"][1]["wrote"], "Wrote 1 page made, 1 updated, 2 claims.");
  EXPECT_EQ(listed["rows"][2]["pages"], "Pages: Release train");
  EXPECT_EQ(listed["rollbacks"], Json::array());

  EXPECT_EQ(run->results[1],
            "Not withdrawn: “Coffee corner” was changed after this compilation, and withdrawing it would undo that "
            "change. Nothing was changed; review it by hand.The store said: knowledge object " +
                StoredPageTitled(**service, "Coffee corner").id +
                " changed since compilation; rollback requires review");
  // The words count what the store's record of the withdrawal holds.
  knowledge::CompilationRollback record;
  auto rollbacks = knowledge::compile::ListCompilationRollbacks(**service, 0);
  ASSERT_TRUE(rollbacks) << rollbacks.error().Text();
  for (const auto& b : *rollbacks)
    if (b.run_id == second_run) record = b;
  int64_t made = 0, changed = 0;
  for (const auto& o : record.objects.value_or(std::vector<knowledge::CompilationRollbackObject>{}))
    (o.created ? made : changed)++;
  EXPECT_GE(made, 2) << "the new page and its revision at least";
  EXPECT_GE(changed, 1) << "the rewritten page";
  EXPECT_EQ(run->results[2], "Withdrawn: " + std::to_string(made) + " objects it had made were removed, and " +
                                 std::to_string(changed) + " objects it had changed were put back as they were before.");
  const Json& after = run->results[3];
  EXPECT_EQ(after["pages"], Json::array({"Coffee corner", "Release train"})) << after;
  EXPECT_FALSE(after["rows"][1]["withdraw"].get<bool>()) << after;
  EXPECT_TRUE(after["rows"][1]["withdrawn"].get<std::string>().starts_with("Withdrawn")) << after;
  ASSERT_EQ(after["rollbacks"].size(), 1u) << after;
  EXPECT_EQ(run->results[4], "This compilation had already been withdrawn; nothing was changed now.");

  // The declined confirmation sent nothing: two withdrawals reached the App.
  std::vector<Json> sent;
  for (const Json& e : run->sent)
    if (e["name"] == "KnowledgeRollbackCompilation") sent.push_back(e["args"]);
  EXPECT_EQ(sent, (std::vector<Json>{Json::array({third_run}), Json::array({second_run}), Json::array({first_run})}));
  // The hand edit stands; the second organisation's pages are gone or back.
  EXPECT_EQ(StoredPageTitled(**service, "Coffee corner").body, "The coffee corner has oat milk and soy milk.");
  EXPECT_TRUE(StoredPageTitled(**service, "Release freeze").id.empty());
  // The rewritten page was back as the first organisation wrote it, byte for byte,
  // until the first organisation was withdrawn too.
  EXPECT_FALSE(train_as_first_wrote.empty());
  EXPECT_EQ(train_before_first_withdrawn, train_as_first_wrote);
  EXPECT_TRUE(StoredPageTitled(**service, "Release train").id.empty());
}

// A later compilation found a conflict with a claim the earlier one made: withdrawing
// the earlier one would leave that conflict pointing at nothing, so the library says
// to withdraw the later one first, and nothing moves.
TEST_F(KnowledgeWithdrawScenario, AWithdrawalALaterCompilationRestsOnIsRefusedInWords) {
  REQUIRE_BROWSER();
  Start();
  Started();
  KeepReleaseNote(*this);
  const OrganiseWindow first = PreviewWindow(*this);
  OrganiseWindowNow(*this, first, Json::array({WindowPage(first, "Release train", "Releases leave every second Tuesday.")}));
  auto service = app_.knowledge()->OrvelKnowledge();
  ASSERT_TRUE(service) << service.error().Text();
  const std::string train = StoredPageTitled(**service, "Release train").id;
  KeepNote(*this, "freeze.md", "The freeze starts on the Monday before a release.");
  const OrganiseWindow second = PreviewWindow(*this);
  const std::string second_run = OrganiseWindowNow(
      *this, second,
      Json::array({WindowPage(second, "Release train", "Releases leave on Tuesdays after a freeze.", train)}));
  KeepNote(*this, "hotfix.md", "Hotfixes ride the next release train.");
  const OrganiseWindow third = PreviewWindow(*this);
  OrganiseWindowNow(*this, third, Json::array({WindowPage(third, "Release hotfixes", "Hotfixes ride the next train.")}));
  // The third found its claim at odds with the second's, already contested by the first's.
  auto conflicts = knowledge::listDecoded<knowledge::ClaimConflict>((*service)->store(), "claim_conflict");
  ASSERT_TRUE(conflicts) << conflicts.error().Text();
  ASSERT_GE(conflicts->size(), 2u);
  auto before = (*service)->store().Status();
  shell::RecordingWindow::Answers answers;
  answers.pressed_buttons = {"Withdraw", "撤回", "撤回"};
  answers.pressed_button = "Withdraw";
  window_.SetAnswers(std::move(answers));

  // English first, as the page reads; then again in a Traditional and in a Simplified
  // Chinese interface: the same refusal, known by what it says, in its words and the
  // store's.
  i18n::testing::ScopedInterface english(i18n::English());
  auto run = page_.Run(
      Steps({WaitFor(kTabShown), Control("Knowledge"), WaitText(".knowledge-library-summary", "The knowledge library holds"),
             Click(".knowledge-library-open"), WaitCount(".knowledge-compilation", 3),
             Click(".knowledge-compilation:nth-child(2) .knowledge-compilation-withdraw"),
             WaitFor(".knowledge-rollback-refused"), Eval(kWithdrawalSaid),
             Click(".open-settings"), WaitFor("#settings:not([hidden]) .settings-nav-item"),
             Click(".settings-nav-item[data-page=general]"), WaitFor("[data-field=general-language]"),
             WaitFor(".settings-status:not([data-pending])"), Json{{"select", {"[data-field=general-language]", "zh-TW"}}},
             WaitText("#settings .settings-header h1", "設定"), Click(".settings-back"), WaitFor("#settings[hidden]"),
             WaitText("#knowledge-library .knowledge-compilation", "撤回"),
             Click(".knowledge-compilation:nth-child(2) .knowledge-compilation-withdraw"),
             WaitText(".knowledge-rollback-refused", "未撤回"), Eval(kWithdrawalSaid),
             Click(".open-settings"), WaitFor("#settings:not([hidden]) .settings-nav-item"),
             Click(".settings-nav-item[data-page=general]"), WaitFor("[data-field=general-language]"),
             WaitFor(".settings-status:not([data-pending])"), Json{{"select", {"[data-field=general-language]", "zh"}}},
             WaitText("#settings .settings-header h1", "设置"), Click(".settings-back"), WaitFor("#settings[hidden]"),
             WaitText("#knowledge-library .knowledge-compilation:nth-child(2)", "页面："),
             Click(".knowledge-compilation:nth-child(2) .knowledge-compilation-withdraw"),
             WaitText(".knowledge-rollback-refused", "这次整理之后"), Eval(kWithdrawalSaid)}),
      0, OutputPath("scenario-knowledge-withdraw-later.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  EXPECT_EQ(run->observed["notices"], Json::array());
  const std::string said = run->results[0];
  EXPECT_TRUE(said.starts_with("Not withdrawn: a claim conflict written after this compilation rests on what it "
                               "made. Withdraw the later compilations first, or review it by hand. Nothing was "
                               "changed.The store said: knowledge commit violates invariant: claim_conflict/"))
      << said;
  const std::string traditional = run->results[1];
  EXPECT_TRUE(traditional.starts_with("未撤回：這次整理之後寫入的一個")) << traditional;
  EXPECT_NE(traditional.find("請先撤回之後的整理，或手動審閱。沒有做任何變更。儲存區回報：知識提交違反一致性規則："
                             "claim_conflict/"),
            std::string::npos)
      << traditional;
  EXPECT_NE(traditional.find(" 引用的 "), std::string::npos) << traditional;
  EXPECT_EQ(traditional.find("references missing"), std::string::npos) << traditional;
  const std::string simplified = run->results[2];
  EXPECT_TRUE(simplified.starts_with("未撤回：这次整理之后写入的一个")) << simplified;
  EXPECT_NE(simplified.find("请先撤回之后的整理，或手动审阅。没有做任何更改。存储返回：知识提交违反一致性规则："
                            "claim_conflict/"),
            std::string::npos)
      << simplified;
  EXPECT_NE(simplified.find(" 引用的 "), std::string::npos) << simplified;
  EXPECT_EQ(simplified.find("references missing"), std::string::npos) << simplified;
  std::vector<Json> sent;
  for (const Json& e : run->sent)
    if (e["name"] == "KnowledgeRollbackCompilation") sent.push_back(e["args"]);
  EXPECT_EQ(sent, (std::vector<Json>{Json::array({second_run}), Json::array({second_run}), Json::array({second_run})}));
  EXPECT_EQ((*service)->store().Status().sequence, before.sequence) << "nothing was written";
}

// In a Simplified Chinese interface, a compilation whose page was edited by hand since
// is refused in words naming that page by its title (the refusal names the page's id
// as data beside its words), with the store's own words after them; nothing moves. The
// page knows the refusal by its kind, so it is said the same whatever language the
// store's words come in.
TEST_F(KnowledgeWithdrawScenario, AWithdrawalThatWouldUndoAnEditIsRefusedInSimplifiedChinese) {
  REQUIRE_BROWSER();
  Start();
  Started();
  KeepNote(*this, "coffee.md", "The coffee corner has oat milk.");
  const OrganiseWindow window = PreviewWindow(*this);
  OrganiseWindowNow(*this, window, Json::array({WindowPage(window, "Coffee corner", "The coffee corner has oat milk.")}));
  auto service = app_.knowledge()->OrvelKnowledge();
  ASSERT_TRUE(service) << service.error().Text();
  const std::string page = StoredPageTitled(**service, "Coffee corner").id;
  knowledge::search::UpdateWikiPageRequest edit;
  edit.page_id = page;
  edit.title = "Coffee corner";
  edit.body = "The coffee corner has oat milk and soy milk.";
  ASSERT_TRUE(knowledge::search::UpdateWikiPage(Context::Background(), **service, edit));
  const auto before = (*service)->store().Status();
  shell::RecordingWindow::Answers answers;
  answers.pressed_buttons = {"撤回", "撤回"};
  answers.pressed_button = "撤回";
  window_.SetAnswers(std::move(answers));
  // Hostile replies no back end gives: refusals whose words are another kind's English
  // (a withdrawal that would undo an edit, a damaged store) but which carry no kind.
  // The page must say them as words only, acting on none of them.
  const std::string forged_withdrawal =
      "knowledge object " + page + " changed since compilation; rollback requires review";
  const std::string forged_lint = "knowledge store is corrupt: object x failed verification";
  const std::string forge = R"js(() => {
    const real = window.fetch;
    const forged = )js" + Json{{"KnowledgeRollbackCompilation", forged_withdrawal}, {"KnowledgeRunLint", forged_lint}}.dump() +
                            R"js(;
    window.fetch = (url, init) => {
      const name = init && typeof init.body === "string" ? JSON.parse(init.body).name : "";
      if (String(url).endsWith("/call") && forged[name])
        return Promise.resolve(new Response(JSON.stringify({ error: forged[name] })));
      return real(url, init);
    };
    return true;
  })js";

  i18n::testing::ScopedInterface english(i18n::English());
  auto run = page_.Run(
      Steps({WaitFor(kTabShown), Click(".open-settings"), WaitFor("#settings:not([hidden]) .settings-nav-item"),
             Click(".settings-nav-item[data-page=general]"), WaitFor("[data-field=general-language]"),
             WaitFor(".settings-status:not([data-pending])"), Json{{"select", {"[data-field=general-language]", "zh"}}},
             WaitText("#settings .settings-header h1", "设置"), Click(".settings-back"), WaitFor("#settings[hidden]"),
             Control("知识"), WaitText(".knowledge-library-summary", "知识库"), Click(".knowledge-library-open"),
             WaitCount(".knowledge-compilation", 1), Click(".knowledge-compilation .knowledge-compilation-withdraw"),
             WaitText(".knowledge-rollback-refused", "未撤回"), Eval(kWithdrawalSaid),
             Eval(R"js(() => { document.querySelector(".knowledge-rollback").remove(); return true; })js"), Eval(forge.c_str()),
             Click(".knowledge-compilation .knowledge-compilation-withdraw"), WaitFor(".knowledge-rollback-refused"),
             Eval(kWithdrawalSaid), Click(".knowledge-run-check"), WaitFor(".notice-warn"),
             Eval(R"js(() => document.querySelector(".notice-warn .notice-words").textContent)js")}),
      0, OutputPath("scenario-knowledge-withdraw-edited-zh.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  EXPECT_EQ(run->results[0],
            "未撤回：“Coffee corner”在这次整理之后被更改过，撤回会抹掉那次更改。没有做任何更改；请手动审阅。"
            "存储返回：知识对象 " + page + " 在这次整理之后被更改过；撤回需要人工审阅");
  // Said as they came, neither named by title nor followed by the store's words.
  EXPECT_EQ(run->results[3], "未撤回：" + forged_withdrawal);
  EXPECT_EQ(run->results[4], "健康检查未能完成。没有做任何更改。请重新运行；如果仍然失败，详细信息中有知识库报告的内容。");
  EXPECT_EQ(StoredPageTitled(**service, "Coffee corner").body, "The coffee corner has oat milk and soy milk.");
  EXPECT_EQ((*service)->store().Status().sequence, before.sequence) << "nothing was written";
}

class KnowledgeOrganiseRefill : public Scenarios {};

// The panel is filled anew by a change elsewhere while the model works: the result
// still appears, in the panel shown then.
TEST_F(KnowledgeOrganiseRefill, TheResultAppearsInThePanelShownWhenItArrives) {
  REQUIRE_BROWSER();
  Start();
  Started();
  KeepReleaseNote(*this);
  model_.Push(Answer("", {ReleaseChangeSet(*this)}));
  OutsideThePage elsewhere([&] { app_.knowledge()->EmitKnowledgeChanged("elsewhere", "x"); });
  // The organisation's own change event would fill the panel again after its answer.
  OutsideThePage quiet([&] { window_.HoldEvents("knowledge:changed"); });
  page_.SetHeldCalls({"KnowledgeOrganizeTabKnowledgeWithAI"});
  auto run = page_.Run(
      Steps({WaitFor(kTabShown), Control("Knowledge"), WaitFor(".knowledge-organise-start"), Click(".knowledge-organise-start"),
             WaitFor(".knowledge-organise-send"), Click(".knowledge-organise-send"),
             Eval(R"js(() => (document.querySelector(".knowledge-organise").dataset.drawn = "before"))js"),
             Json{{"fetch", elsewhere.URL()}}, WaitFor(".knowledge-organise:not([data-drawn])"),
             Json{{"fetch", quiet.URL()}}, Json{{"release", "KnowledgeOrganizeTabKnowledgeWithAI"}},
             WaitFor(".knowledge-organise-result"),
             Eval(R"js(() => document.querySelector(".knowledge-organise-result").textContent)js")}),
      0, OutputPath("scenario-knowledge-organise-refill.png"));
  window_.ReleaseHeldEvents();
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  EXPECT_EQ(run->results[1], "Knowledge organised: 1 wiki page made, 0 updated.");
}

}  // namespace
}  // namespace kestrune::frontend
