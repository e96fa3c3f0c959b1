// The knowledge panels' lines that say what a call answered, in the page against the
// started App and its real store filled for them: each line is shown in a Simplified
// Chinese window at its smallest with the largest text, walked there as a person reads
// it, and then the person switches the language twice (to Traditional Chinese, then
// English) while the line is in sight; each time the line reads in the new language,
// the back end's reason in it too where it has one of its own words. An edit saved but
// not read back is known to the page by its kind, and said in the window's language.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/env.h"
#include "desktop/knowledge/knowledge_app.h"
#include "fileutil/os_error.h"
#include "i18n/language.h"
#include "knowledge/assembly/assembly.h"
#include "knowledge/capture/pipeline.h"
#include "knowledge/search/ai_synthesis.h"
#include "knowledge/search/wiki.h"
#include "knowledge/seed_test_util.h"
#include "knowledge/store.h"
#include "netclient/serve_test.h"
#include "pagetest/outside_the_page.h"
#include "pagetest/page_scenarios.h"
#include "pagetest/scripted_turn.h"
#include "pagetest/walk_check.h"
#include "platform/keychain/keychain.h"
#include "platform/keychain/test_keyring.h"

namespace kestrune::frontend {
namespace {
namespace turned_lines {

using namespace testing;  // NOLINT: the rows read as steps

class KnowledgeLinesTurn : public Scenarios {
 public:
  std::string ConfigPath() const { return dir_.Join("config") + "/config.toml"; }
  // A row may have made the store's file operations fail; the next row starts with
  // the real ones.
  void TearDown() override {
    knowledge::detail::knowledgeStoreFileOps() = knowledge::detail::defaultKnowledgeStoreFileOps();
  }
};

std::shared_ptr<knowledge::Service> LinesService(Scenarios& s) {
  auto service = s.app_.knowledge()->OrvelKnowledge();
  EXPECT_TRUE(service) << service.error().Text();
  return service.value_or(nullptr);
}

// A source, its snapshot and span, and the item resting on it, made into its page.
void SeedTides(Scenarios& s) {
  auto service = LinesService(s);
  ASSERT_NE(service, nullptr);
  auto done = knowledge::commitValues(
      Context::Background(), service->store(), "", "language test",
      knowledge::testing::SeedNoteValues(
          {.key = "tide",
           .title = "Tides",
           .sources = {{"tide", "Tide tables", "High tide is at noon. Low tide is at six."}},
           .at = Time::Date(2026, 4, 2, 10, 0, 0, 0)}));
  ASSERT_TRUE(done) << done.error().Text();
  ASSERT_FALSE(desktop::BackfillWikiProjections(Context::Background(), *service));
}

// The App's service, whose first purge of the search projection fails as a busy disk
// would make it fail.
void ProjectionFailsOnce(Scenarios& s) {
  desktop::KnowledgeDesktopSeams seams;
  seams.open_service = [](std::string_view state_home) -> Result<std::unique_ptr<knowledge::Service>> {
    auto store = TRY(knowledge::OpenForStateDir(state_home));
    knowledge::ServiceHooks hooks = knowledge::assembly::Hooks();
    auto purge = hooks.purge_search_projection;
    auto failed = std::make_shared<std::atomic<bool>>(false);
    hooks.purge_search_projection = [purge, failed](knowledge::Service& service) -> Error {
      if (!failed->exchange(true)) return Error::New("search index file is busy");
      return purge(service);
    };
    return knowledge::NewService(std::move(store), std::move(hooks));
  };
  ASSERT_FALSE(s.app_.knowledge()->ReplaceSeamsForTesting(std::move(seams)));
}

// A store whose folder cannot be opened for want of space: the system's cause, which
// reads in each language.
void StoreWithoutSpace(Scenarios& s) {
  desktop::KnowledgeDesktopSeams seams;
  seams.open_service = [](std::string_view state_home) -> Result<std::unique_ptr<knowledge::Service>> {
    return Fail(fileutil::PathError("open", std::string(state_home) + "/knowledge", ENOSPC));
  };
  ASSERT_FALSE(s.app_.knowledge()->ReplaceSeamsForTesting(std::move(seams)));
}

// Overwrites the stored bytes of an object of the type, as a failing disk leaves them.
void DamageStoredObject(Scenarios& s, const std::string& type) {
  auto service = LinesService(s);
  ASSERT_NE(service, nullptr);
  const std::vector<std::string> types = {type};
  auto pointers = service->store().ListPointers(types);
  ASSERT_TRUE(pointers && !pointers->empty()) << type;
  const std::string hash = pointers->front().object_hash;
  const std::string path = service->store().Root() + "/objects/" + hash.substr(0, 2) + "/" + hash + ".json";
  const auto size = std::filesystem::file_size(path);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(size, 'x');
}

// The store's writes of a health check's report refused as the kernel refuses a user
// who may not write the store's folder.
void ReportWriteNotPermitted(Scenarios&) {
  auto& ops = knowledge::detail::knowledgeStoreFileOps();
  ops.atomic_write = [real = ops.atomic_write](const std::string& path, std::string_view data, mode_t perm) -> Error {
    if (data.find("\"healthScore\"") != std::string_view::npos) return fileutil::SystemErrnoError(EACCES);
    return real(path, data, perm);
  };
}

// A rewrite of the tides' page a model proposed, waiting for review.
void ProposeTidesRewrite(Scenarios& s) {
  auto service = LinesService(s);
  ASSERT_NE(service, nullptr);
  auto pages = knowledge::search::ListWikiPages(*service, {});
  ASSERT_TRUE(pages && pages->size() == 1u);
  knowledge::search::AIWikiSynthesisRequest r;
  r.target_page_id = pages->front().id;
  r.page_kind = "topic";
  r.title = "Tides";
  r.summary = "When the tide turns.";
  r.body = "High tide is at noon.\nLow tide is at six.";
  r.source_ids = {"src-tide"};
  r.claims = {{"tide", "is high at", "noon", {}, {"ev-tide"}}};
  r.provider = "openai";
  r.model = "gpt-test";
  r.prompt_template_hash = std::string(64, 'a');
  r.input_policy_decision_id = "decision-in-tides";
  r.input_manifest_hash = std::string(64, 'b');
  r.policy_decision_id = "decision-out-tides";
  r.risk = "medium";
  knowledge::Candidate c;
  c.id = "candidate-tides";
  c.workflow = "ai_wiki_synthesis";
  c.proposed_type = "wiki_page";
  c.proposed_object.bytes = Marshal(Json(r)).value();
  c.evidence_ids = std::vector<std::string>{"ev-tide"};
  c.risk = "medium";
  c.reason = "Tide tables";
  c.created_at = Time::Date(2026, 4, 2, 11, 0, 0, 0);
  auto done =
      service->store().Save(Context::Background(), "op-stage-tides", "language test", "candidate", c.id, c);
  ASSERT_TRUE(done) << done.error().Text();
}

// The audit key's keyring made the test's own, and a note kept from a file of the
// tab's project, for an organisation.
void KeepNote(Scenarios& s) {
  keychain::TestKeyring& keyring = keychain::TestKeyring::Shared();
  ASSERT_FALSE(keyring.error()) << keyring.error().Text();
  ASSERT_FALSE(keyring.Reset());
  std::shared_ptr<keychain::SecretStore> secrets = keychain::NewSecretServiceStore();
  desktop::KnowledgeDesktopSeams seams;
  seams.protected_credential_store = [secrets] { return secrets; };
  ASSERT_FALSE(s.app_.knowledge()->ReplaceSeamsForTesting(std::move(seams)));
  auto service = LinesService(s);
  ASSERT_NE(service, nullptr);
  knowledge::capture::CaptureRequest request;
  request.source_type = "file";
  request.title = "lighthouse.md";
  request.location = "/notes/lighthouse.md";
  request.mime = "text/markdown";
  request.text_status = "available";
  auto project = s.app_.knowledge()->KnowledgeProjectIDForTab(s.GlobalID());
  ASSERT_TRUE(project) << project.error().Text();
  request.project_id = *project;
  request.content = "The lighthouse is lit at eight every night.";
  auto kept = knowledge::capture::Capture(Context::Background(), *service, request);
  ASSERT_TRUE(kept) << kept.error().Text();
}

// The note organised into one page before the page opens, the model answering with a
// page of one claim on the first evidence; its withdrawal is confirmed in the window's
// own dialog.
void OrganiseNote(Scenarios& s) {
  KeepNote(s);
  const Json tab = Json::array({Json{{"tabId", s.GlobalID()}, {"sessionPath", ""}}});
  auto preview = s.app_.Methods()["KnowledgePreviewAIOrganization"](Context::Background(), tab);
  ASSERT_TRUE(preview) << preview.error().Text();
  const Json& manifest = (*preview)["compilationManifest"];
  Json evidence = Json::array();
  for (const Json& unit : manifest["inputs"])
    for (const Json& id : unit["evidenceIds"]) evidence.push_back(id);
  ASSERT_FALSE(evidence.empty()) << manifest;
  const std::string sentence = "The lighthouse is lit at eight every night.";
  Json page{{"action", "create"},
            {"pageKind", "topic"},
            {"title", "Lighthouse"},
            {"summary", sentence},
            {"projectIds", Json::array({manifest["projectId"]})},
            {"blocks", Json::array({Json{{"kind", "paragraph"}, {"text", sentence}, {"claimIndexes", {0}}}})},
            {"claims", Json::array({Json{{"subject", "lighthouse"},
                                         {"predicate", "is lit at"},
                                         {"value", "eight"},
                                         {"evidenceIds", {evidence.at(0)}}}})}};
  s.model_.Push(testing::Answer("", {MustMarshal(Json{{"pages", Json::array({page})},
                                                      {"relations", Json::array()},
                                                      {"coverage", Json{{"sourceIds", manifest["sourceIds"]},
                                                                        {"evidenceIds", evidence},
                                                                        {"processedUnits", evidence.size()},
                                                                        {"totalUnits", evidence.size()},
                                                                        {"failedUnits", Json::array()}}}})}));
  Json organise = tab;
  organise[0]["expectedPreviewManifestHash"] = (*preview)["previewManifestHash"];
  auto made = s.app_.Methods()["KnowledgeOrganizeTabKnowledgeWithAI"](Context::Background(), organise);
  ASSERT_TRUE(made) << made.error().Text();
  shell::RecordingWindow::Answers confirm;
  confirm.pressed_button = "撤回";
  s.window_.SetAnswers(confirm);
}

// The page's language switched in the settings while the line stays in sight.
Json SwitchTo(const std::string& language, const std::string& heading) {
  return Steps({Click(".open-settings"), WaitFor("#settings:not([hidden]) .settings-nav-item"),
                Click(".settings-nav-item[data-page=general]"), WaitFor("[data-field=general-language]"),
                WaitFor(".settings-status:not([data-pending])"),
                Json{{"select", {"[data-field=general-language]", language}}},
                WaitText("#settings .settings-header h1", heading), Click(".settings-back"),
                WaitFor("#settings[hidden]")});
}

Json OpenLibrary() {
  return Steps({Control("知识"), WaitFor(".knowledge-library-open"), Click(".knowledge-library-open"),
                WaitFor("#knowledge-library:not([hidden]) .knowledge-overview")});
}

// What the line and the controls beside it say, each in the order of the page, once
// each begins as it should: a panel may draw its list again after a switch (a reload
// of what it shows), its lines empty until their own reads answer, after the waits
// for each reading saw the lines of the drawing before. A reading that never comes
// is returned as it stands after a bound far above any machine's slowness.
constexpr const char* kLineRead = R"js(([shows, begins]) => new Promise((done) => {
  const read = () => [...document.querySelectorAll(shows)].map((e) => e.textContent.trim());
  const until = performance.now() + 60000;
  const look = () => {
    const now = read();
    if ((now.length === begins.length && now.every((t, i) => t.startsWith(begins[i]))) || performance.now() > until) done(now);
    else requestAnimationFrame(look);
  };
  look();
}))js";

// One line of a panel: what fills the library for it, what shows it, how it is walked
// in Simplified Chinese, what is read of it and how each reading begins, in Simplified
// and Traditional Chinese and English (the line's own words, then the controls beside
// it), and the notice the row leaves, if any.
using Reads = std::vector<std::string>;
struct Line {
  const char* name;
  std::function<void(Scenarios&)> arrange;
  Json show;
  Walk walk;
  std::string reads;
  std::vector<Reads> begins;
  const char* notice = nullptr;
  // Which of the readings is the walked line, waited for after each switch.
  size_t walked = 0;
  // How many notices the row leaves.
  size_t notices = 1;
};

Scenario LineRow(const Line& l) {
  const std::array<std::string, 3> headings = {"设置", "設定", "Settings"};
  // After a switch each reading is waited for, not only the walked line's: the controls
  // beside it are said again by their own redraw, which may come a frame later.
  auto turned = [&](size_t lang) {
    Json waits = Json::array({WaitText(l.walk.shows, l.begins[lang].at(l.walked))});
    for (const std::string& begin : l.begins[lang]) waits.push_back(WaitText(l.reads, begin));
    return waits;
  };
  auto read = [&](size_t lang) { return Eval(kLineRead, Json::array({l.reads, l.begins[lang]})); };
  Json steps = Steps({WalkWindow(), WaitText(".status-ready", "就绪"), l.show, WalkText(l.walk), read(0),
                      SwitchTo("zh-TW", headings[1]), turned(1), read(1), SwitchTo("en", headings[2]), turned(2),
                      read(2)});
  Scenario row{l.name,
               l.arrange,
               {steps},
               [begins = l.begins](Scenarios&, const std::vector<BrowserRun>& runs) {
                 ExpectWalked(runs[0], 1);
                 std::vector<Json> reads;
                 for (const Json& r : runs[0].results)
                   if (r.is_array()) reads.push_back(r);
                 ASSERT_EQ(reads.size(), 3u) << Json(runs[0].results).dump(1);
                 for (size_t lang = 0; lang < 3; ++lang) {
                   ASSERT_EQ(reads[lang].size(), begins[lang].size()) << reads[lang];
                   for (size_t i = 0; i < begins[lang].size(); ++i)
                     EXPECT_TRUE(reads[lang][i].get<std::string>().starts_with(begins[lang][i]))
                         << "in " << lang << ": " << reads[lang][i] << " does not begin " << begins[lang][i];
                 }
               },
               l.notice};
  row.notice_count = l.notices;
  row.prepare = [](Scenarios& s) {
    WalkLanguageInConfig(static_cast<KnowledgeLinesTurn&>(s).ConfigPath(), "zh");
  };
  return row;
}

// The panels × their lines that say what a call answered.
std::vector<Scenario> LineRows() {
  const std::vector<Line> lines = {
      // The library: a store that cannot open is said with the system's reason.
      {"TheLibraryThatCannotBeShown",
       StoreWithoutSpace,
       Steps({Control("知识"), WaitFor(".knowledge-library-open"), Click(".knowledge-library-open"),
              WaitFor(".knowledge-library-failed")}),
       {"library-failed", "#knowledge-library .knowledge-library-failed", "无法显示知识库",
        "#knowledge-library", ".knowledge-library-back"},
       "#knowledge-library .knowledge-library-failed, #knowledge-library .knowledge-library-next-step",
       {Reads{"无法显示知识库：", "再次尝试无济于事："}, Reads{"無法顯示知識庫：", "再次嘗試無濟於事："},
        Reads{"The knowledge library cannot be shown: ", "Asking again will not help: "}},
       // The tab's panel, drawn again in each language, says its own failure once: the
       // same failure is not said again for each drawing.
       "",
       0,
       1},
      // A deletion's preview, before anything changed.
      {"ADeletionsPreview",
       SeedTides,
       Steps({OpenLibrary(), Click(".knowledge-sources .knowledge-delete"),
              WaitFor(".knowledge-deletion-preview")}),
       {"deletion-preview", ".knowledge-deletion-summary", "这将永久删除", "#knowledge-library",
        ".knowledge-delete-confirm"},
       ".knowledge-deletion-preview h3, .knowledge-deletion-summary, .knowledge-deletion-warning, "
       ".knowledge-delete-confirm",
       {Reads{"删除“Tide tables”？", "这将永久删除 ", "一旦确认", "永久删除"},
        Reads{"刪除「Tide tables」？", "這將永久刪除 ", "一旦確認", "永久刪除"},
        Reads{"Delete “Tide tables”?", "This removes ", "From the moment you confirm", "Delete permanently"}},
       nullptr,
       1},
      // A deletion that stopped says why; "Resume" finishes it.
      {"ADeletionThatStopped",
       [](Scenarios& s) {
         ProjectionFailsOnce(s);
         SeedTides(s);
       },
       Steps({OpenLibrary(), Click(".knowledge-sources .knowledge-delete"),
              WaitFor(".knowledge-deletion-preview"), Click(".knowledge-delete-confirm"),
              WaitFor(".knowledge-deletion-progress[data-phase='failed'] .knowledge-deletion-resume")}),
       {"deletion-stopped", ".knowledge-deletion-state", "删除已停止", "#knowledge-library",
        ".knowledge-deletion-resume"},
       ".knowledge-deletion-state, .knowledge-deletion-progress .knowledge-deletion-resume",
       {Reads{"删除已停止：search index file is busy。", "继续删除"},
        Reads{"刪除已停止：search index file is busy。", "繼續刪除"},
        Reads{"The deletion stopped: search index file is busy. What it removes stays hidden", "Resume"}}},
      // A deletion carried out: what it removed and each check it made.
      {"ADeletionVerified",
       SeedTides,
       Steps({OpenLibrary(), Click(".knowledge-sources .knowledge-delete"),
              WaitFor(".knowledge-deletion-preview"), Click(".knowledge-delete-confirm"),
              WaitFor(".knowledge-deletion-verified li")}),
       {"deletion-verified", ".knowledge-deletion-state", "已永久删除", "#knowledge-library",
        ".knowledge-view-close"},
       ".knowledge-deletion-state, .knowledge-deletion-verified li:nth-child(4)",
       {Reads{"已永久删除：删除了 ", "搜索索引中已不再包含它。"},
        Reads{"已永久刪除：刪除了 ", "搜尋索引中已不再包含它。"},
        Reads{"Deleted for good: ", "The search index no longer holds it."}}},
      // A compilation withdrawn: what it took back.
      {"ACompilationWithdrawn",
       OrganiseNote,
       Steps({OpenLibrary(), WaitFor(".knowledge-compilation-withdraw"),
              Click(".knowledge-compilation-withdraw"), WaitFor(".knowledge-rollback-result")}),
       {"compilation-withdrawn", ".knowledge-rollback-result", "已撤回", "#knowledge-library",
        ".knowledge-view-close"},
       ".knowledge-rollback-result",
       {Reads{"已撤回：删除了它创建的 "}, Reads{"已撤回：刪除了它建立的 "}, Reads{"Withdrawn: "}}},
      // A page a model proposed, beside the page it would change.
      {"AProposalForReview",
       [](Scenarios& s) {
         SeedTides(s);
         ProposeTidesRewrite(s);
       },
       Steps({OpenLibrary(),
              WaitFor(".knowledge-candidate .knowledge-proposal-diff h4, .knowledge-diff-none")}),
       {"proposal", ".knowledge-candidate .knowledge-proposal-kind", "它将更改页面", "#knowledge-library",
        ".knowledge-candidate-accept", true},
       ".knowledge-candidate .knowledge-proposal-kind, .knowledge-candidate .knowledge-candidate-accept",
       {Reads{"它将更改页面“Tides”。", "接受"}, Reads{"它將變更頁面「Tides」。", "接受"},
        Reads{"It would change the page “Tides”.", "Accept"}}},
      // A health check that cannot read the store: what failed and what to do, and under
      // its details what the store reported.
      {"AHealthCheckThatCannotFinish",
       [](Scenarios& s) {
         SeedTides(s);
         DamageStoredObject(s, "wiki_revision");
       },
       Steps({OpenLibrary(), Click(".knowledge-run-check"), WaitFor(".notice-warn")}),
       {"lint-failed", "#notices .notice-words", "健康检查未能完成", "#notices", ".notice-close"},
       "#notices .notice-warn .notice-words, #notices .notice-warn summary, #notices .notice-warn "
       ".notice-detail",
       {Reads{"健康检查未能完成：知识库中有一条记录已损坏。", "详细信息", "知识库已损坏：对象 "},
        Reads{"健康檢查未能完成：知識庫中有一筆記錄已損壞。", "詳細資訊", "知識庫已損壞：物件 "},
        Reads{"The health check could not finish: a record of the knowledge base is damaged.", "Details",
              "knowledge store is corrupt: object "}},
       "The health check could not finish: a record of the knowledge base is damaged."},
      // A health check whose report the store's folder may not take: what to look at,
      // and under its details the store's step and the system's cause.
      {"AHealthCheckThatMayNotWriteItsReport",
       [](Scenarios& s) {
         SeedTides(s);
         ReportWriteNotPermitted(s);
       },
       Steps({OpenLibrary(), Click(".knowledge-run-check"), WaitFor(".notice-warn")}),
       {"lint-not-permitted", "#notices .notice-words", "健康检查未能完成", "#notices", ".notice-close"},
       "#notices .notice-warn .notice-words, #notices .notice-warn summary, #notices .notice-warn "
       ".notice-detail",
       {Reads{"健康检查未能完成：Kestrune 无权读取或写入知识库中的一个文件。", "详细信息",
              "无法写入知识对象 "},
        Reads{"健康檢查未能完成：Kestrune 無權讀取或寫入知識庫中的一個檔案。", "詳細資訊",
              "無法寫入知識物件 "},
        Reads{
            "The health check could not finish: Kestrune may not read or write a file of the knowledge base.",
            "Details", "knowledge write object "}},
       "The health check could not finish: Kestrune may not read or write a file of the knowledge base."},
      // An organisation's preview: what would be sent, and where.
      {"AnOrganisationsPreview",
       KeepNote,
       Steps({Control("知识"), WaitFor(".session-panel .knowledge-organise-start"),
              Click(".session-panel .knowledge-organise-start"),
              WaitFor(".session-panel .knowledge-organise-send")}),
       {"organise-preview", ".session-panel .knowledge-organise-notice", "内容将发送到", ".session-panel",
        ".knowledge-organise-send", true},
       ".session-panel .knowledge-organise-notice, .session-panel .knowledge-organise-send",
       {Reads{"内容将发送到上述知识整理模型", "将这些内容原样发送给模型"},
        Reads{"內容將傳送到上述知識整理模型", "將這些內容原樣傳送給模型"},
        Reads{"The content goes to the knowledge model above", "Send exactly this to the model"}}},
      // An organisation the model service refused: not organised, and why (the
      // service's own words, as they came).
      {"AnOrganisationRefused",
       [](Scenarios& s) {
         KeepNote(s);
         s.model_.Push(testing::Answer("", {"This is not an organisation."}));
       },
       Steps({Control("知识"), WaitFor(".session-panel .knowledge-organise-start"),
              Click(".session-panel .knowledge-organise-start"),
              WaitFor(".session-panel .knowledge-organise-send"),
              Click(".session-panel .knowledge-organise-send"),
              WaitFor(".session-panel .knowledge-organise-failure")}),
       {"organise-refused", ".session-panel .knowledge-organise-failure", "未整理", ".session-panel",
        ".knowledge-organise-start", true},
       ".session-panel .knowledge-organise-failure",
       {Reads{"未整理："}, Reads{"未整理："}, Reads{"Not organised: "}},
       "Organising knowledge with AI failed"},
      // An organisation whose model answered with a tool call: not organised, and why,
      // in the reader's words throughout.
      {"AnOrganisationTheModelAnsweredWithAToolCall",
       [](Scenarios& s) {
         KeepNote(s);
         s.model_.Push(testing::ToolCall("c1", "read", Json::object()));
       },
       Steps({Control("知识"), WaitFor(".session-panel .knowledge-organise-start"),
              Click(".session-panel .knowledge-organise-start"),
              WaitFor(".session-panel .knowledge-organise-send"),
              Click(".session-panel .knowledge-organise-send"),
              WaitFor(".session-panel .knowledge-organise-failure")}),
       {"organise-tool-call", ".session-panel .knowledge-organise-failure", "未整理", ".session-panel",
        ".knowledge-organise-start", true},
       ".session-panel .knowledge-organise-failure",
       {Reads{"未整理：模型在 AI 知识整理中调用了工具，而整理不接受工具调用"},
        Reads{"未整理：模型在 AI 知識整理中呼叫了工具，而整理不接受工具呼叫"},
        Reads{"Not organised: AI knowledge organization rejected an unexpected tool call"}},
       "Organising knowledge with AI failed"},
  };
  std::vector<Scenario> rows;
  for (const Line& l : lines) rows.push_back(LineRow(l));
  return rows;
}

TEST_P(KnowledgeLinesTurn, Run) {
  REQUIRE_BROWSER();
  RunRow(GetParam());
}
INSTANTIATE_TEST_SUITE_P(Panels, KnowledgeLinesTurn, ::testing::ValuesIn(LineRows()), RowName);

class KnowledgeEditNotReadBack : public KnowledgeLinesTurn {};

// An edit saved while its page's source stopped being indexable elsewhere: the edit
// lands, the page cannot be read back, and the page, knowing the refusal by its kind,
// says so in the window's language and reads the page again rather than saving the
// edit twice; the reading's own refusal is said beside it, and both turn with each
// language the person switches to.
TEST_F(KnowledgeEditNotReadBack, IsSaidInTheWindowsLanguageAndTheEditIsStoredOnce) {
  REQUIRE_BROWSER();
  WalkLanguageInConfig(ConfigPath(), "zh");
  Start();
  Started();
  SeedTides(*this);
  auto pages = knowledge::search::ListWikiPages(*LinesService(*this), {});
  ASSERT_TRUE(pages && pages->size() == 1u);
  const std::string page = pages->front().id;
  OutsideThePage narrowed([&] {
    knowledge::Source src;
    auto service = LinesService(*this);
    ASSERT_TRUE(service->store().Get("source", "src-tide", &src));
    src.authorized_ops = {"read"};
    auto done = knowledge::commitValues(Context::Background(), service->store(), "", "language test",
                                        {knowledge::MakeCommitValue("source", src.id, src).value()});
    ASSERT_TRUE(done) << done.error().Text();
  });
  constexpr const char* kNotices =
      R"js(() => [...document.querySelectorAll("#notices .notice-words")].map((e) => e.textContent))js";
  auto run = page_.Run(
      Steps({WalkWindow(), WaitText(".status-ready", "就绪"), OpenLibrary(), Click(".knowledge-page-open"),
             WaitFor(".knowledge-wiki-page"), Click(".knowledge-wiki-edit"), WaitFor(".knowledge-wiki-form"),
             Json{{"fill", {".knowledge-wiki-body-field", "High tide is at one."}}},
             Json{{"fetch", narrowed.URL()}}, Click(".knowledge-wiki-save"), Json{{"waitNotices", 2}},
             // The reading's refusal is walked: the saving's notice above it holds the
             // page's first control, which no Tab from before reaches.
             WalkText({"edit-not-read-back", "#notices .notice-words", "打开知识页面失败", "#notices",
                       ".notice-close"}),
             Eval(kNotices), SwitchTo("zh-TW", "設定"), Eval(kNotices), SwitchTo("en", "Settings"),
             Eval(kNotices)}),
      0, OutputPath("language-knowledge-edit-not-read-back.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  ExpectWalked(*run, 1);
  std::vector<Json> reads;
  for (const Json& r : run->results)
    if (r.is_array()) reads.push_back(r);
  ASSERT_EQ(reads.size(), 3u) << Json(run->results).dump(1);
  const Json want[] = {
      Json::array({"编辑已保存，但无法读回页面；现在按保存的内容重新显示。",
                   "打开知识页面失败：Wiki 页面 " + page + " 的来源未授权读取"}),
      Json::array({"編輯已儲存，但無法讀回頁面；現在按儲存的內容重新顯示。",
                   "開啟知識頁面失敗：Wiki 頁面 " + page + " 的來源未授權讀取"}),
      Json::array({"The edit was saved, but the page could not be read back; it is shown again as stored.",
                   "Opening the wiki page failed: Wiki page " + page + " is not authorized for reading"}),
  };
  for (size_t lang = 0; lang < 3; ++lang) EXPECT_EQ(reads[lang], want[lang]) << lang;
  // The edit was sent once and read again after, never sent a second time.
  std::vector<std::string> sent;
  for (const Json& c : run->sent)
    if (const std::string name = c["name"]; name == "KnowledgeUpdateWikiPage" || name == "KnowledgeWikiPage")
      sent.push_back(name);
  EXPECT_EQ(sent,
            (std::vector<std::string>{"KnowledgeWikiPage", "KnowledgeUpdateWikiPage", "KnowledgeWikiPage"}));
  knowledge::WikiPage stored;
  ASSERT_TRUE(LinesService(*this)->store().Get("wiki_page", page, &stored));
  knowledge::WikiRevision current;
  ASSERT_TRUE(LinesService(*this)->store().Get("wiki_revision", stored.current_revision_id, &current));
  EXPECT_EQ(current.revision, 2);
}


// The same edit in an English window: the edit landed, so the library's lists, drawn
// beside the page it reads again, show the person's edit under its new title without
// waiting for some later change of the store.
TEST_F(KnowledgeEditNotReadBack, TheListsShowTheEditThatLanded) {
  REQUIRE_BROWSER();
  WalkLanguageInConfig(ConfigPath(), "en");
  Start();
  Started();
  SeedTides(*this);
  OutsideThePage narrowed([&] {
    knowledge::Source src;
    auto service = LinesService(*this);
    ASSERT_TRUE(service->store().Get("source", "src-tide", &src));
    src.authorized_ops = {"read"};
    auto done = knowledge::commitValues(Context::Background(), service->store(), "", "language test",
                                        {knowledge::MakeCommitValue("source", src.id, src).value()});
    ASSERT_TRUE(done) << done.error().Text();
  });
  auto run = page_.Run(
      Steps({WalkWindow(), WaitText(".status-ready", "Ready"), Control("Knowledge"),
             WaitFor(".knowledge-library-open"), Click(".knowledge-library-open"),
             WaitFor("#knowledge-library:not([hidden]) .knowledge-overview"), Click(".knowledge-page-open"),
             WaitFor(".knowledge-wiki-page"), Click(".knowledge-wiki-edit"), WaitFor(".knowledge-wiki-form"),
             Json{{"fill", {".knowledge-wiki-form input[aria-label='Wiki title']", "Tides at one"}}},
             Json{{"fetch", narrowed.URL()}}, Click(".knowledge-wiki-save"), Json{{"waitNotices", 2}},
             WaitText("#knowledge-library .knowledge-sources .knowledge-row", "Tides at one"),
             WalkText({"edit-listed", "#knowledge-library .knowledge-sources .knowledge-row", "Tides at one",
                       "#knowledge-library .knowledge-sources", ".knowledge-delete", true})}),
      0, OutputPath("knowledge-edit-not-read-back-listed.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  ExpectWalked(*run, 1);
  // The lists were read again after the edit, and the edit was sent once.
  std::vector<std::string> sent;
  for (const Json& c : run->sent)
    if (const std::string name = c["name"]; name == "KnowledgeUpdateWikiPage" || name == "KnowledgeWorkbench")
      sent.push_back(name);
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent.back(), "KnowledgeWorkbench");
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "KnowledgeUpdateWikiPage"), 1);
}

// The desktop language removed from the file by hand on an English system while an
// organisation's preview is on show in Simplified Chinese: the settings window's read
// of the file turns the window and the back end to English, and the preview, which
// holds the back end's words, is asked again and reads in English once the person
// is back.
TEST_F(KnowledgeLinesTurn, APreviewOnShowIsAskedAgainWhenTheLanguageIsRemovedByHand) {
  REQUIRE_BROWSER();
  ScopedEnv system{{"KESTRUNE_LANG", std::nullopt}, {"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt},
                   {"LANG", "en_US.UTF-8"}};
  page_.SetLocale("en-US");
  WalkLanguageInConfig(ConfigPath(), "zh");
  Start();
  Started();
  KeepNote(*this);
  const std::string chosen = Read(ConfigPath());
  const std::string line = "language = \"zh\"\n";
  ASSERT_NE(chosen.find(line), std::string::npos) << chosen;
  std::string removed_text = chosen;
  removed_text.erase(removed_text.find(line), line.size());
  OutsideThePage removed([&] { std::ofstream(ConfigPath(), std::ios::binary | std::ios::trunc) << removed_text; });
  const std::string shows = ".session-panel .knowledge-organise-notice";
  auto run = page_.Run(
      Steps({WaitText(".status-ready", "就绪"), Control("知识"), WaitFor(".session-panel .knowledge-organise-start"),
             Click(".session-panel .knowledge-organise-start"), WaitFor(".session-panel .knowledge-organise-send"),
             WaitText(shows, "内容将发送到"), Json{{"fetch", removed.URL()}}, Click(".open-settings"),
             WaitFor("#settings:not([hidden]) .settings-nav-item"), WaitText("#settings .settings-header h1", "Settings"),
             Click(".settings-back"), WaitFor("#settings[hidden]"), WaitText(".status-ready", "Ready"),
             WaitText(shows, "The content goes to the knowledge model above"),
             Eval("(s) => document.querySelector(s).textContent", shows)}),
      0, OutputPath("language-removed-by-hand-organise-preview.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  ASSERT_EQ(run->results.size(), 1u);
  EXPECT_TRUE(run->results[0].get<std::string>().starts_with("The content goes to the knowledge model above"))
      << run->results[0];
  size_t asked = 0;
  for (const Json& c : run->sent) asked += c["name"] == "KnowledgePreviewAIOrganization";
  EXPECT_EQ(asked, 2u) << "the preview, then again in the new language";
  EXPECT_EQ(Read(ConfigPath()), removed_text);
  i18n::DetectLanguage("en");
}

// A store that cannot open because a file stands where its folder belongs: every call
// gets the same kept failure until Kestrune starts again, so the library says what to
// do next, offers no retry and draws none of the sections that need the store; the way
// back is the one control, reached with Tab.
struct Unopened {
  const char* language;
  const char* ready;
  const char* knowledge;
  const char* failed;
  const char* next;
};

class KnowledgeStoreUnopened : public KnowledgeLinesTurn {
 public:
  void SaysToMendAndStartAgain(const Unopened& u);
};

void KnowledgeStoreUnopened::SaysToMendAndStartAgain(const Unopened& u) {
  WalkLanguageInConfig(ConfigPath(), u.language);
  std::filesystem::create_directories(dir_.Join("state"));
  Write(State("knowledge"), "not a folder");
  Start();
  Started();
  constexpr const char* kLibrary = R"js(() => {
    const lib = document.querySelector("#knowledge-library");
    const seen = (e) => e.checkVisibility();
    return {
      lines: [...lib.querySelectorAll(".knowledge-library-status p")].map((e) => e.textContent),
      controls: [...lib.querySelectorAll("button, input, select, textarea, summary, a[href]")].filter(seen)
                    .map((e) => e.className),
      sections: [...lib.querySelectorAll(".knowledge-section")].filter(seen).length,
    };
  })js";
  auto run = page_.Run(
      Steps({WalkWindow(), WaitText(".status-ready", u.ready), Control(u.knowledge),
             WaitFor(".knowledge-library-open"), Click(".knowledge-library-open"),
             WaitFor("#knowledge-library .knowledge-library-next-step"),
             WalkText({std::string("store-unopened-") + u.language, "#knowledge-library .knowledge-library-next-step",
                       u.next, "#knowledge-library", ".knowledge-library-back"}),
             Eval(kLibrary)}),
      0, OutputPath(std::string("knowledge-store-unopened-") + u.language + ".png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectWalked(*run, 1);
  ASSERT_FALSE(run->results.empty());
  const Json& library = run->results.back();
  ASSERT_EQ(library["lines"].size(), 2u) << library.dump(1);
  EXPECT_TRUE(library["lines"][0].get<std::string>().starts_with(u.failed)) << library.dump(1);
  EXPECT_TRUE(library["lines"][1].get<std::string>().starts_with(u.next)) << library.dump(1);
  EXPECT_EQ(library["controls"], Json::array({"knowledge-library-back"})) << library.dump(1);
  EXPECT_EQ(library["sections"], 0) << library.dump(1);
  // The store's place is left as it was: the file is the person's to move.
  EXPECT_EQ(Read(State("knowledge")), "not a folder");
}

TEST_F(KnowledgeStoreUnopened, InEnglish) {
  REQUIRE_BROWSER();
  SaysToMendAndStartAgain({"en", "Ready", "Knowledge", "The knowledge library cannot be shown: ",
                           "Asking again will not help: Kestrune keeps this failure until it is started again."});
}

TEST_F(KnowledgeStoreUnopened, InSimplifiedChinese) {
  REQUIRE_BROWSER();
  SaysToMendAndStartAgain({"zh", "就绪", "知识", "无法显示知识库：",
                           "再次尝试无济于事：Kestrune 在重新启动前会一直保留这个错误。"});
}

}  // namespace turned_lines
}  // namespace
}  // namespace kestrune::frontend
