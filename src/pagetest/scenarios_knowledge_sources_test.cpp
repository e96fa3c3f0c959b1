// Adding files, a folder and a web page to knowledge from the session panel, and, in
// the knowledge library, the backups and saved-memory migration, against the started
// App, its real knowledge store, real files and a loopback web server: the page
// sends what the person chose, the dialogs answer as the person would, and the panel
// says what was added, left out and refused.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "desktop/knowledge/knowledge_app.h"
#include "desktop/tabs/tab_meta.h"
#include "event/event.h"
#include "pagetest/page_scenarios.h"
#include "i18n/testing.h"
#include "knowledge/store.h"
#include "memory/store.h"
#include "netclient/public_address.h"
#include "netclient/serve_test.h"

namespace kestrune::frontend {
namespace {

// The back end's dialogs and messages read as the Simplified Chinese interface writes
// them, the bytes these cases press and compare.
const ::testing::Environment* const kChineseTextsScenariosKnowledgeSources =
    ::testing::AddGlobalTestEnvironment(new i18n::testing::ChineseInterface);

using namespace testing;  // NOLINT: the rows read as steps

class SourceScenarios : public Scenarios {
 public:
  ~SourceScenarios() override { serving_.Stop(); }
  void Serve() {
    server_.Get("/tides", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<title>Tide tables</title><h1>Harbour</h1><p>High water at six, says the page.</p>"
                      "<script>window.__pwned.push('web')</script>",
                      "text/html; charset=utf-8");
    });
    port_ = serving_.Start();
    ASSERT_GT(port_, 0);
    desktop::KnowledgeSourceSeams seams;
    seams.resolve = [](const std::string& host) -> Result<std::vector<std::string>> {
      if (host == "tides.test") return std::vector<std::string>{"10.0.0.5", "127.0.0.1"};
      return Fail(Error::New("lookup " + host + ": no such host"));
    };
    seams.public_address = [](std::string_view ip) { return ip == "127.0.0.1" || netclient::IsPublicAddress(ip); };
    app_.knowledge()->ReplaceSourceSeamsForTesting(seams);
  }
  std::string PageUrl() const { return "http://tides.test:" + std::to_string(port_) + "/tides"; }
  void Answer(shell::RecordingWindow::Answers a) { window_.SetAnswers(std::move(a)); }

  httplib::Server server_;
  testpeers::ServeThread serving_{server_};
  int port_ = 0;
};

SourceScenarios& Src(Scenarios& s) { return static_cast<SourceScenarios&>(s); }

// The lines the panel shows about the last addition.
constexpr const char* kSourcesOutcome = R"js((sel) =>
  [...document.querySelectorAll(`.session-panel ${sel} .knowledge-outcome-line`)].map((e) => e.textContent))js";

// The scope the sources panel shows and the tags typed.
constexpr const char* kSourcesScope = R"js(() => {
  const panel = document.querySelector(".session-panel .knowledge-sources");
  const scope = panel.querySelector("select[aria-label='Add to scope']");
  return [scope.selectedOptions[0].textContent, panel.querySelector(".knowledge-add-tags").value];
})js";

// The same lines in the knowledge library, where the backups live.
constexpr const char* kLibraryOutcome = R"js((sel) =>
  [...document.querySelectorAll(`#knowledge-library ${sel} .knowledge-outcome-line`)].map((e) => e.textContent))js";

std::vector<Json> SourcesSentTo(const BrowserRun& run, const std::string& method) {
  std::vector<Json> out;
  for (const Json& e : run.sent)
    if (e["name"] == method) out.push_back(e["args"]);
  return out;
}

bool SourcesStoreHolds(const std::string& needle) {
  auto roots = config::ResolveUserRoots();
  EXPECT_TRUE(roots) << roots.error().Text();
  const std::string root = knowledge::RootForStateDir(roots->state_home);
  if (!std::filesystem::exists(root)) return false;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().find(needle) != std::string::npos) return true;
  }
  return false;
}

const Scenario kSourceRows[] = {
    // Two chosen files, one of them a planted link: the file is added and the link
    // named as refused; a folder with subfolders included adds its files and names
    // the link inside it; a web page whose name resolves first to a private address
    // is fetched from its public one, its script never runs, and its text is kept.
    {"FilesAFolderAndAWebPageAreAddedAndTold",
     [](Scenarios& s) {
       const std::string dir = s.Dir("adds");
       std::ofstream(dir + "/notes.md") << "# Notes\nalpha tide notes";
       ASSERT_EQ(::symlink("/etc/passwd", (dir + "/planted.md").c_str()), 0);
       const std::string folder = s.Dir("adds-folder");
       std::filesystem::create_directories(folder + "/sub");
       std::ofstream(folder + "/one.txt") << "beta folder text";
       std::ofstream(folder + "/sub/two.md") << "gamma nested text";
       ASSERT_EQ(::symlink("/etc", (folder + "/etc-link").c_str()), 0);
       shell::RecordingWindow::Answers a;
       a.open_paths = {dir + "/notes.md", dir + "/planted.md"};
       a.folder_path = folder;
       Src(s).Answer(a);
     },
     {Steps({WaitFor(".tab.active"), Control("Add to knowledge"), WaitFor(".knowledge-sources"),
             Json{{"fill", {".knowledge-add-tags", "tides, harbour ,"}}}, Click(".knowledge-add-files"),
             WaitText(".knowledge-sources-outcome", "added"), Eval(kSourcesOutcome, ".knowledge-sources"),
             Json{{"fill", {".knowledge-add-tags", ""}}}, Click("input[aria-label='Include subfolders']"),
             Click(".knowledge-add-folder"),
             WaitText(".knowledge-sources-outcome", "2 files"), Eval(kSourcesOutcome, ".knowledge-sources"),
             Json{{"fill", {".knowledge-web-url", "$PAGE"}}}, Click(".knowledge-add-web"),
             WaitText(".knowledge-sources-outcome", "was added to knowledge."),
             Eval(kSourcesOutcome, ".knowledge-sources")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       ASSERT_EQ(runs.size(), 1u);
       const BrowserRun& run = runs[0];
       // Each added file is named by its file name with how far its text was read.
       ASSERT_EQ(run.results[0].size(), 3u) << run.results[0];
       EXPECT_EQ(run.results[0][0], "1 file was added to knowledge.");
       EXPECT_EQ(run.results[0][1], "notes.md: its text was read");
       EXPECT_EQ(run.results[0][2], "Not added: planted.md: 所选的不是普通文件");
       ASSERT_EQ(run.results[1].size(), 4u) << run.results[1];
       EXPECT_EQ(run.results[1][0], "2 files were added to knowledge.");
       EXPECT_EQ((std::set<std::string>{run.results[1][1], run.results[1][2]}),
                 (std::set<std::string>{"one.txt: its text was read", "two.md: its text was read"}))
           << run.results[1];
       EXPECT_EQ(run.results[1][3], "Left out: etc-link（已跳过符号链接）");
       ASSERT_EQ(run.results[2].size(), 1u);
       EXPECT_EQ(run.results[2][0], Src(s).PageUrl() + " was added to knowledge.");
       EXPECT_EQ(SourcesSentTo(run, "KnowledgeImportFiles"),
                 (std::vector<Json>{Json::array(
                     {Json{{"tabId", s.GlobalID()}, {"scope", "project"}, {"tags", {"tides", "harbour"}}}})}));
       EXPECT_EQ(SourcesSentTo(run, "KnowledgeImportFolder"),
                 (std::vector<Json>{Json::array({Json{{"tabId", s.GlobalID()}, {"scope", "project"}, {"recursive", true}}})}));
       EXPECT_EQ(SourcesSentTo(run, "KnowledgeImportWeb"),
                 (std::vector<Json>{Json::array({Json{{"tabId", s.GlobalID()}, {"url", Src(s).PageUrl()}, {"scope", "project"}}})}));
       EXPECT_EQ(run.observed["pwned"], Json::array());
       for (const char* text : {"alpha tide notes", "beta folder text", "gamma nested text", "High water at six"})
         EXPECT_TRUE(SourcesStoreHolds(text)) << text;
       EXPECT_FALSE(SourcesStoreHolds("root:x:0:0"));
     }},
    // A Latin-1 README and a PDF named .txt are added with their bytes kept and told as
    // unreadable text, beside a Han note whose text is read; none is refused.
    {"FilesThatAreNotUTF8AreAddedAsUnreadable",
     [](Scenarios& s) {
       const std::string dir = s.Dir("not-utf8");
       std::ofstream(dir + "/README.txt", std::ios::binary) << "Fran\xE7ois, caf\xE9 cr\xE8me\n";
       std::ofstream(dir + "/000101.txt", std::ios::binary) << "%PDF-1.5\n%\xD0\xD4\xC5\xD8\n5 0 obj\n";
       std::ofstream(dir + "/笔记.txt", std::ios::binary) << "中文笔记：潮汐缓存\n";
       shell::RecordingWindow::Answers a;
       a.open_paths = {dir + "/README.txt", dir + "/000101.txt", dir + "/笔记.txt"};
       Src(s).Answer(a);
     },
     {Steps({WaitFor(".tab.active"), Control("Add to knowledge"), WaitFor(".knowledge-sources"),
             Click(".knowledge-add-files"), WaitText(".knowledge-sources-outcome", "added"),
             Eval(kSourcesOutcome, ".knowledge-sources")})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       ASSERT_EQ(runs.size(), 1u);
       EXPECT_EQ(runs[0].results[0],
                 Json::array({"3 files were added to knowledge.",
                              "README.txt: its text cannot be read reliably; its text is unavailable",
                              "000101.txt: its text cannot be read reliably; its text is unavailable",
                              "笔记.txt: its text was read"}));
       EXPECT_TRUE(SourcesStoreHolds("中文笔记：潮汐缓存"));
     }},
    // Panels opened while the page's listing of the tabs is held, so the page knows no
    // tab yet. Once it comes, the sources panel takes the project's scope for the tab
    // with a folder and keeps the typed tags, unless the person chose a scope (second
    // load); the knowledge panel is filled for the tab, keeping the organisation goal.
    {"PanelsOpenedBeforeTheTabsAreKnownTakeTheTab",
     [](Scenarios& s) {
       const std::string dir = s.Dir("early");
       std::ofstream(dir + "/early.md") << "# Early\nearly panel notes";
       shell::RecordingWindow::Answers a;
       a.open_paths = {dir + "/early.md"};
       Src(s).Answer(a);
       s.page_.SetHeldCalls({"ListTabs"});
     },
     {Steps({Control("Add to knowledge"), WaitFor(".knowledge-sources"), Eval(kSourcesScope),
             Json{{"fill", {".knowledge-add-tags", "early, tags"}}}, Json{{"release", "ListTabs"}},
             WaitFor(".tab.active"), Eval(kSourcesScope), Click(".knowledge-add-files"),
             WaitText(".knowledge-sources-outcome", "added")}),
      Steps({Control("Add to knowledge"), WaitFor(".knowledge-sources"), Select("'Add to scope'", "global"),
             Json{{"release", "ListTabs"}}, WaitFor(".tab.active"), Eval(kSourcesScope)}),
      Steps({Control("Knowledge"), WaitFor(".knowledge-organise-goal"),
             Json{{"fill", {".knowledge-organise-goal", "early goal"}}},
             Eval(R"js(() => (document.querySelector(".knowledge-organise-goal").dataset.early = "1"))js"),
             Json{{"release", "ListTabs"}}, WaitFor(".tab.active"),
             WaitFor(".knowledge-organise-goal:not([data-early])"),
             Eval(R"js(() => document.querySelector(".knowledge-organise-goal").value)js")}),
      // A request planned before the tab is known stays planned in the panel drawn for it.
      Steps({Control("Knowledge"), WaitFor(".knowledge-request"),
             Json{{"fill", {".knowledge-request", "帮我检索知识库里跟部署相关的资料"}}}, Click(".knowledge-plan"),
             WaitFor(".knowledge-plan-view"),
             Eval(R"js(() => (document.querySelector(".knowledge-plan-view").dataset.early = "1"))js"),
             Json{{"release", "ListTabs"}}, WaitFor(".tab.active"), WaitFor(".knowledge-plan-view:not([data-early])"),
             Eval(R"js(() => document.querySelector(".knowledge-request").value)js")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       ASSERT_EQ(runs.size(), 4u);
       EXPECT_EQ(runs[0].results[0], Json::array({"global", ""}));
       EXPECT_EQ(runs[0].results[1], Json::array({"this project", "early, tags"}));
       EXPECT_EQ(SourcesSentTo(runs[0], "KnowledgeImportFiles"),
                 (std::vector<Json>{Json::array(
                     {Json{{"tabId", s.GlobalID()}, {"scope", "project"}, {"tags", {"early", "tags"}}}})}));
       EXPECT_EQ(runs[1].results[0], Json::array({"global", ""}));
       EXPECT_EQ(runs[2].results[1], "early goal");
       // Asked again for the tab's own conversation once the tab is known.
       const auto asked = SourcesSentTo(runs[2], "KnowledgeConversationState");
       ASSERT_EQ(asked.size(), 2u);
       EXPECT_EQ(asked[1][0], s.GlobalID());
       EXPECT_EQ(runs[3].results[1], "帮我检索知识库里跟部署相关的资料");
     }},
    // A chosen folder whose path runs through a file is refused, and the notice says
    // the refusal and the system's cause in the back end's language, the path as it
    // was chosen.
    {"AFolderUnderAFileIsRefusedWithTheSystemsCause",
     [](Scenarios& s) {
       std::ofstream(s.Dir("under-file") + "/plain.md") << "a file, not a folder";
       shell::RecordingWindow::Answers a;
       a.folder_path = s.Dir("under-file") + "/plain.md/notes";
       Src(s).Answer(a);
     },
     {Steps({WaitFor(".tab.active"), Control("Add to knowledge"), WaitFor(".knowledge-sources"),
             Click(".knowledge-add-folder"), WaitText(".notice", "Adding a folder to knowledge failed"),
             Eval(R"js(() => [...document.querySelectorAll(".notice .notice-words")].map((e) => e.textContent))js")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       ASSERT_EQ(runs.size(), 1u);
       // The back end speaks Chinese here, the page English: the cause comes in the
       // page's language from the forms beside the back end's words.
       EXPECT_EQ(runs[0].results[0], Json::array({"Adding a folder to knowledge failed: lstat " + s.Dir("under-file") +
                                                  "/plain.md/notes: Not a directory"}));
       EXPECT_FALSE(SourcesStoreHolds("a file, not a folder"));
     },
     "Adding a folder to knowledge failed: lstat "},
    // Cancelled file and folder dialogs add nothing, say nothing and ask nothing more.
    {"CancelledDialogsShowNothing",
     [](Scenarios& s) { Src(s).Answer({}); },
     {Steps({WaitFor(".tab.active"), Control("Add to knowledge"), WaitFor(".knowledge-sources"),
             Click(".knowledge-add-files"), WaitAnswered("KnowledgeImportFiles", 1), WaitFor(".knowledge-add-files:enabled"),
             Click(".knowledge-add-folder"), WaitAnswered("KnowledgeImportFolder", 1),
             WaitFor(".knowledge-add-folder:enabled"), Eval(kSourcesOutcome, ".knowledge-sources")})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       ASSERT_EQ(runs.size(), 1u);
       EXPECT_EQ(runs[0].results[0], Json::array());
       std::vector<std::string> imports;
       for (const Json& e : runs[0].sent)
         if (e["name"].get<std::string>().starts_with("KnowledgeImport")) imports.push_back(e["name"]);
       EXPECT_EQ(imports, (std::vector<std::string>{"KnowledgeImportFiles", "KnowledgeImportFolder"}));
     }},
    // The backup is written where the person chose, privately, and read back; the
    // saved memories of the workspace are found, copied for review and, once
    // confirmed, made knowledge.
    {"ABackupAndTheSavedMemoriesMigration",
     [](Scenarios& s) {
       auto roots = config::ResolveUserRoots();
       ASSERT_TRUE(roots) << roots.error().Text();
       const memory::Store store = memory::StoreFor(roots->state_home, s.Root());
       ASSERT_FALSE(store.Save(memory::Memory{.name = "release", .title = "Release steps",
                                              .description = "how a release goes", .type = "project",
                                              .body = "Tag, build, then announce."})
                        .err);
       shell::RecordingWindow::Answers a;
       a.save_path = s.Dir("backups") + "/mine";
       a.open_paths = {s.Dir("backups") + "/mine.kestrune-knowledge.json"};
       Src(s).Answer(a);
     },
     {Steps({Control("Knowledge"), WaitText(".knowledge-library-summary", "The knowledge library holds"),
             Click(".knowledge-library-open"), WaitFor("#knowledge-library:not([hidden]) .knowledge-backups"),
             Click(".knowledge-export-backup"),
             WaitText(".knowledge-backups-outcome", "was written to"), Eval(kLibraryOutcome, ".knowledge-backups"),
             Click(".knowledge-restore-backup"), WaitText(".knowledge-backups-outcome", "Restored"),
             Eval(kLibraryOutcome, ".knowledge-backups"), Click(".knowledge-legacy-inventory"),
             WaitText(".knowledge-backups-outcome", "saved memory"), Eval(kLibraryOutcome, ".knowledge-backups"),
             Click(".knowledge-legacy-shadow"), WaitText(".knowledge-backups-outcome", "copied for review"),
             Eval(kLibraryOutcome, ".knowledge-backups"), Click(".knowledge-legacy-complete"),
             WaitText(".knowledge-backups-outcome", "now knowledge"), Eval(kLibraryOutcome, ".knowledge-backups")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       ASSERT_EQ(runs.size(), 1u);
       const BrowserRun& run = runs[0];
       const std::string file = s.Dir("backups") + "/mine.kestrune-knowledge.json";
       EXPECT_EQ(run.results[0], Json::array({"The knowledge backup was written to " + file + "."}));
       struct stat st {};
       ASSERT_EQ(::stat(file.c_str(), &st), 0);
       EXPECT_EQ(st.st_mode & 0777, 0600u);
       ASSERT_EQ(run.results[1].size(), 1u);
       EXPECT_TRUE(run.results[1][0].get<std::string>().starts_with("Restored 0 objects; ")) << run.results[1];
       EXPECT_EQ(run.results[2], Json::array({"1 saved memory, 1 not yet in knowledge.", "Not yet: Release steps"}));
       EXPECT_EQ(run.results[3], Json::array({"1 memory was copied for review; 0 already in knowledge."}));
       EXPECT_EQ(run.results[4], Json::array({"1 saved memory is now knowledge."}));
       EXPECT_EQ(SourcesSentTo(run, "KnowledgeLegacyInventory"), (std::vector<Json>{Json::array({s.GlobalID()})}));
       ASSERT_EQ(SourcesSentTo(run, "KnowledgeCompleteLegacyMigration").size(), 1u);
       EXPECT_TRUE(SourcesStoreHolds("Tag, build, then announce."));
     }},
    // The library opened from the panel before the tab listing came (the listing held
    // back): the listing names the tab the blank one stood for, so the library stays
    // open, its export answers and its saved memories are that tab's.
    {"ALibraryOpenedBeforeTheListingStaysOpenAndExports",
     [](Scenarios& s) {
       s.page_.SetHeldCalls({"ListTabs"});
       shell::RecordingWindow::Answers a;
       a.save_path = s.Dir("backups") + "/early";
       Src(s).Answer(a);
     },
     {Steps({Control("Knowledge"), WaitText(".knowledge-library-summary", "The knowledge library holds"),
             Click(".knowledge-library-open"), WaitFor("#knowledge-library:not([hidden]) .knowledge-backups"),
             Json{{"release", "ListTabs"}}, WaitFor(".tab.active"), WaitAnswered("ListTabs", 1),
             WaitFor("#knowledge-library:not([hidden]) .knowledge-backups"), Click(".knowledge-export-backup"),
             WaitText(".knowledge-backups-outcome", "was written to"), Eval(kLibraryOutcome, ".knowledge-backups"),
             Click(".knowledge-legacy-inventory"), WaitText(".knowledge-backups-outcome", "saved memories")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       ASSERT_EQ(runs.size(), 1u);
       EXPECT_EQ(runs[0].results[0],
                 Json::array({"The knowledge backup was written to " + s.Dir("backups") + "/early.kestrune-knowledge.json."}));
       // The library acts for the tab the listing named, not for the blank one.
       EXPECT_EQ(SourcesSentTo(runs[0], "KnowledgeLegacyInventory"), (std::vector<Json>{Json::array({s.GlobalID()})}));
     }},
};

class KnowledgeSourceScenarios : public SourceScenarios {};
TEST_P(KnowledgeSourceScenarios, Run) {
  REQUIRE_BROWSER();
  // The web page's address is known once its server listens: "$PAGE" in the steps.
  Serve();
  Scenario row = GetParam();
  for (Json& run : row.runs)
    for (Json& step : run)
      if (step.contains("fill") && step["fill"][1] == "$PAGE") step["fill"][1] = PageUrl();
  RunRow(row);
}
INSTANTIATE_TEST_SUITE_P(Workbench, KnowledgeSourceScenarios, ::testing::ValuesIn(kSourceRows), RowName);

}  // namespace
}  // namespace kestrune::frontend
