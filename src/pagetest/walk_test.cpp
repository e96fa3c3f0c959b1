// The window's page loaded again after its renderer ended, as a person meets it: the
// notice that says so, read whole in the smallest window at the largest text in each
// of the interface's languages with its close button reached by the keyboard; and the
// floating window, which follows the back end rather than the page, still showing the
// task that runs while and after the page comes back. The views a person meets with
// much in them (the changes and the review, the full knowledge library and a focus
// graph, the bots' connections, the updates page after a failed check), walked the
// same way in English, Simplified and Traditional Chinese.
#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "desktop/bound_services.h"
#include "desktop/island/island_runtime.h"
#include "desktop/knowledge/knowledge_app.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/update/updater.h"
#include "knowledge/seed_test_util.h"
#include "knowledge/service.h"
#include "netclient/serve_test.h"
#include "pagetest/live_app.h"
#include "pagetest/feed_updater.h"
#include "pagetest/own_words.h"
#include "pagetest/simplified_only.h"
#include "pagetest/walk_check.h"
#include "proc/command.h"

namespace kestrune::frontend::testing {
namespace {

const std::string kReloadedSaid = "The window's view had stopped and was loaded again. Nothing of your work was lost.";

struct Reloaded {
  const char* language;
  const char* said;
};
// The catalogue's forms of the notice.
constexpr Reloaded kReloadedIn[] = {
    {"en", "The window's view had stopped and was loaded again. Nothing of your work was lost."},
    {"zh", "窗口的视图曾停止运行，已重新加载。你的工作没有任何丢失。"},
    {"zh-TW", "視窗的檢視曾停止運作，已重新載入。你的工作沒有任何遺失。"},
};

void PrintTo(const Reloaded& r, std::ostream* os) { *os << r.language; }

// What the window says to the page once it is in the walk's window: two warnings
// that stay, as a page in use has them, then the word of the reload, which the shell
// sends as soon as the page it loaded again listens.
class ReloadedNotice : public LiveApp, public ::testing::WithParamInterface<Reloaded> {
 protected:
  ReloadedNotice() {
    server_.Get("/reloaded", [this](const httplib::Request&, httplib::Response& res) {
      for (int i = 0; i < 2; ++i) EXPECT_FALSE(window_.Emit("dynamic-island:notice", Json{{"code", "target_unavailable"}}));
      EXPECT_FALSE(window_.Emit("shell:view-reloaded", Json::object()));
      res.set_content("sent", "text/plain");
    });
    port_ = serving_.Start();
  }
  std::string ReloadedURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/reloaded"; }

  httplib::Server server_;
  testpeers::ServeThread serving_{server_};
  int port_ = -1;
};

// Among other warnings that stay: the notice is read whole where the notices show,
// and Tab from the control before it reaches its close button, in sight.
TEST_P(ReloadedNotice, IsReadWholeAndClosedByKeyboardInTheSmallestWindowAtTheLargestText) {
  REQUIRE_BROWSER();
  ASSERT_GT(port_, 0);
  const Reloaded& r = GetParam();
  WalkLanguageInConfig(dir_.Join("config") + "/config.toml", r.language);
  Start();
  const std::string view = std::string("view-reloaded-") + r.language;
  auto run = page_.Run(Steps({WalkWindow(), Json{{"fetch", ReloadedURL()}}, Json{{"waitNotices", 3}},
                              WaitText("#notices .notice > span", r.said),
                              WalkText({view, "#notices .notice > span", r.said, "#notices", ".notice-close"}), Key("Enter"),
                              Eval("() => [...document.querySelectorAll('#notices .notice > span')].map((e) => e.textContent.trim())")}),
                       0, OutputPath("walk-" + view + "-end.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  ExpectWalked(*run, 1);
  // Enter on the focused button closed that notice only; the others stay.
  ASSERT_FALSE(run->results.empty());
  EXPECT_EQ(run->results.back().size(), 2u) << run->results.back();
  for (const Json& left : run->results.back()) EXPECT_NE(left, r.said) << run->results.back();
}

INSTANTIATE_TEST_SUITE_P(Languages, ReloadedNotice, ::testing::ValuesIn(kReloadedIn),
                         [](const ::testing::TestParamInfo<Reloaded>& info) {
                           std::string n = info.param.language;
                           std::erase(n, '-');
                           return n;
                         });

// The words of a language a walk of the views reads and presses.
struct ViewWords {
  const char* language;
  const char* ready;     // the status row once a tab is ready
  const char* changes;   // the control that opens the changes panel
  const char* history;   // a changed file's history button
  const char* scope;     // the review's scope select, by its label
  const char* preview;   // the review's button that previews the commit
  const char* knowledge; // the control that opens the knowledge panel
  const char* failed;    // an update check's failure, up to its reason
  const char* refused;   // how its reason ends: the refused connection, said in the language after its frame
};
constexpr ViewWords kViewWords[] = {
    {"en", "Ready", "Changes", "History", "Review scope", "Preview commit", "Knowledge", "The check failed: ",
     "Couldn't connect to server"},
    {"zh", "就绪", "更改", "历史", "审查范围", "预览提交", "知识", "检查失败：", "版本清单：连接被拒绝"},
    {"zh-TW", "就緒", "變更", "歷史", "審查範圍", "預覽提交", "知識", "檢查失敗：", "版本清單：連線遭到拒絕"},
};

// The notes of a filled library in each language, under long titles as a person's
// notes have them; the last, listed at the foot, is the one walked, and its label in
// a focus graph is cut short to the room beside its dot.
constexpr int kNotes = 8;
constexpr const char* kNoteTitlesEn[kNotes] = {
    "Harbour tides and the hours the pier opens through the winter months",
    "Ferry crossings between the islands when the wind is from the north",
    "Who keeps the keys of the boathouse and how to reach them after dark",
    "The lighthouse keeper's log of storms since the new lamp was fitted",
    "Mooring fees for visiting boats, by length and by the night or the week",
    "Where the fishing fleet unloads and when the market opens on the quay",
    "Repairs to the breakwater planned for the spring and the closures they bring",
    "The harbour master's notes on dredging the channel at the lowest tides",
};
constexpr const char* kNoteTitlesZh[kNotes] = {
    "港口的潮汐以及冬季几个月里码头每天开放和关闭的具体时间",
    "北风天气时各个岛屿之间渡轮的班次安排和停航的规定",
    "船库钥匙由谁保管以及天黑以后怎样联系到保管钥匙的人",
    "新灯安装以来灯塔看守人记录的历次风暴和受损情况",
    "来访船只的停泊费用按船长和按夜或按周计算的标准",
    "渔船队在哪里卸货以及码头上的鱼市每天几点开门营业",
    "春季计划中的防波堤维修工程以及由此带来的封闭安排",
    "港务长关于在最低潮时疏浚航道的笔记和注意事项汇总",
};
constexpr const char* kNoteTitlesTw[kNotes] = {
    "港口的潮汐以及冬季幾個月裡碼頭每天開放和關閉的具體時間",
    "北風天氣時各個島嶼之間渡輪的班次安排和停航的規定",
    "船庫鑰匙由誰保管以及天黑以後怎樣聯絡到保管鑰匙的人",
    "新燈安裝以來燈塔看守人記錄的歷次風暴和受損情況",
    "來訪船隻的停泊費用按船長和按夜或按週計算的標準",
    "漁船隊在哪裡卸貨以及碼頭上的魚市每天幾點開門營業",
    "春季計畫中的防波堤維修工程以及由此帶來的封閉安排",
    "港務長關於在最低潮時疏浚航道的筆記和注意事項彙總",
};
// The person's words of a language: its note titles, a source's title after a note's
// and the words before a source's text, the start of the last title, which its cut
// label keeps.
struct NoteWords {
  const char* language;
  const char* const* titles;
  const char* source;
  const char* noted;
  const char* end;
  const char* start;
};
constexpr NoteWords kNoteWords[] = {
    {"en", kNoteTitlesEn, " (source)", "What was noted: ", ".", "The harbour master"},
    {"zh", kNoteTitlesZh, "（来源）", "所记内容：", "。", "港务长关于"},
    {"zh-TW", kNoteTitlesTw, "（來源）", "所記內容：", "。", "港務長關於"},
};
const NoteWords& NotesIn(const std::string& language) {
  for (const NoteWords& n : kNoteWords)
    if (language == n.language) return n;
  return kNoteWords[0];
}
const char* const* NoteTitles(const std::string& language) { return NotesIn(language).titles; }
// A note's source, as the person titled and wrote it.
std::string SourceTitle(const std::string& language, const std::string& title) { return title + NotesIn(language).source; }
std::string SourceText(const std::string& language, const std::string& title) {
  return NotesIn(language).noted + title + NotesIn(language).end;
}
const char* NoteStart(const std::string& language) { return NotesIn(language).start; }

// The changed files of the walks' repository: more than the smallest window shows at
// once, under long names.
constexpr int kChangedFiles = 12;
std::string ChangedFile(int i) {
  return "src/a-rather-deep/folder-with-a-long-name/changed_file_number_" + std::to_string(i) + ".txt";
}

// What is wrong with a side panel's room: once it holds more than it shows, it must
// show at least eight lines of its text at once, more than its head, as a scroll bar
// that shows only while the panel scrolls may give no sign that there is more.
constexpr const char* kPanelRoom = R"js(({ view, panel }) => {
  const el = [...document.querySelectorAll(panel)].find((e) => e.checkVisibility());
  if (!el) return [`${view}: no ${panel} shows`];
  const cs = getComputedStyle(el);
  const lines = (el.clientHeight - parseFloat(cs.paddingTop) - parseFloat(cs.paddingBottom)) / (parseFloat(cs.fontSize) * 1.2);
  if (el.scrollHeight > el.clientHeight + 1 && lines < 8)
    return [`${view}: ${panel} shows ${el.clientHeight} px of ${el.scrollHeight}, ${lines.toFixed(1)} lines of its text`];
  return [];
})js";

// What is wrong with a focus graph's drawing as it shows: a label whose box overlaps
// a dot's box (its own dot's too) or another label's box, in the page's own layout.
// A box is the element's on the screen; they may touch, not overlap.
constexpr const char* kGraphLabelsClear = R"js(({ view }) => {
  const drawing = [...document.querySelectorAll(".knowledge-graph-drawing")].find((e) => e.checkVisibility());
  if (!drawing) return [`${view}: no focus graph shows`];
  const named = (e) => JSON.stringify(e.textContent.trim() || e.closest("[data-id]")?.dataset.id || "");
  const boxes = (q) => [...drawing.querySelectorAll(q)].filter((e) => e.textContent.trim() || e.tagName === "circle").map((e) => [e, e.getBoundingClientRect()]);
  const dots = boxes(".knowledge-graph-node circle");
  const labels = boxes(".knowledge-graph-node text, .knowledge-graph-island text");
  const over = (a, b) => Math.min(a.right, b.right) - Math.max(a.left, b.left) > 0.5 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 0.5;
  const faults = [];
  if (!dots.length || !labels.length) faults.push(`${view}: the graph shows ${dots.length} dots and ${labels.length} labels`);
  labels.forEach(([l, lb], i) => {
    for (const [d, db] of dots) if (over(lb, db)) faults.push(`${view}: the label ${named(l)} runs over the dot of ${named(d)}`);
    for (const [o, ob] of labels.slice(i + 1)) if (over(lb, ob)) faults.push(`${view}: the labels ${named(l)} and ${named(o)} overlap`);
  });
  return faults;
})js";

class ViewsWalked;

// One view walked in each language: what the App holds first, if anything; the steps
// that show it, from the workbench of a tab on the repository; the walks in them.
struct ViewWalk {
  const char* name;
  void (*configure)(ViewsWalked&);  // the settings, before the App starts
  void (*arrange)(ViewsWalked&);
  Json (*steps)(const ViewWords&);
  size_t walks;
  size_t rooms;  // the checks among the steps beyond the walks' own (a side panel's room, a graph's labels)
  // What of the page's text came from elsewhere as it stands (a pattern), to be taken
  // out before the words are checked, or none.
  const char* theirs = nullptr;
};

Json PanelRoom(const std::string& view, const std::string& panel) {
  return Eval(WalkCheck(kPanelRoom).c_str(), Json{{"view", view}, {"panel", panel}});
}

// The changes panel: the last file's history button, at the foot of the list.
Json ChangesSteps(const ViewWords& w) {
  const std::string last = ".change-file[data-path='" + ChangedFile(kChangedFiles - 1) + "']";
  const std::string view = std::string("changes-") + w.language;
  return Steps({Control(w.changes), WaitFor(".changes-panel[data-shown=workspace] " + last), PanelRoom(view, "#side-pane .session-panel"),
                WalkText({view, last + " .change-file-history", w.history, last, ".change-file-history", true})});
}

// The review of the workspace: its button that previews the commit, under the files.
Json ReviewSteps(const ViewWords& w) {
  const std::string view = std::string("review-") + w.language;
  return Steps({Control(w.changes), WaitFor(".changes-panel[data-shown=workspace] .change-file"), Click(".changes-review-open"),
                WaitFor(".review-panel[data-shown]"), Select(std::string("'") + w.scope + "'", "workspace"),
                WaitCount(".review-panel[data-shown=workspace] .review-file", kChangedFiles), PanelRoom(view, "#side-pane .session-panel"),
                WalkText({view, ".review-panel .review-preview", w.preview, ".review-delivery", ".review-preview", true})});
}

// The text's size of the whole page, set where the appearance settings set it.
Json TextSize(const char* size) {
  return Eval("(size) => document.documentElement.style.setProperty('font-size', size)", size);
}

// The full library: its last page listed, whose open button is reached by Tab; then
// that page's focus graph, whose labels are all clear of the dots and of each other
// once the text grew while it showed, whose centre's label is read whole in the
// drawing and a node of it reached by Tab.
Json LibrarySteps(const ViewWords& w) {
  const std::string last = NoteTitles(w.language)[kNotes - 1];
  return Steps({Control(w.knowledge), WaitFor(".knowledge-library-open"), Click(".knowledge-library-open"),
                WaitCount("#knowledge-library:not([hidden]) .knowledge-page-open", kNotes),
                WalkText({std::string("library-") + w.language, ".knowledge-page-open", last, "#knowledge-library", ".knowledge-page-open", true}),
                Click(".knowledge-page-row:has-text(\"" + last + "\") .knowledge-page-open"), WaitFor(".knowledge-wiki-page .knowledge-wiki-graph"),
                // The graph is drawn at the smallest text and the text then made the
                // largest again, as the appearance settings set it, while it shows.
                TextSize("13px"), Click(".knowledge-wiki-graph"), WaitFor(".knowledge-graph-drawing .knowledge-graph-node.node-centre"),
                TextSize("18px"), Eval(WalkCheck(kGraphLabelsClear).c_str(), Json{{"view", std::string("graph-") + w.language}}),
                // A label as long as this one is cut short where the room by its dot is
                // narrower; its start shows whole either way.
                WalkText({std::string("graph-") + w.language, ".knowledge-graph-node.node-centre text", NoteStart(w.language), ".knowledge-graph-drawing",
                          ".knowledge-graph-node", true})});
}

// The updates page after a check that failed: its line read whole, and "Check now"
// reached by Tab to try again.
Json UpdatesSteps(const ViewWords& w) {
  return Steps({Click(".open-settings"), WaitFor("#settings:not([hidden])"), Click("#settings .settings-nav-item[data-page=updates]"),
                WaitFor(".settings-page[data-page=updates] .update-check"), Click(".update-check"),
                WaitFor(".update-found .update-check-failed"), WaitFor(".update-check:not([disabled])"),
                WaitText(".update-found .update-check-failed", w.refused),
                WalkText({std::string("updates-failed-") + w.language, ".update-found", w.failed, ".settings-page[data-page=updates]",
                          ".update-check"})});
}

// Two bot connections under long names, one of which ran and failed: the bots page
// lists them with their facts; the last one's name is read whole with its Remove
// reached by Tab, and its last error, the platform's words, with its run switch.
constexpr const char* kBotNames[] = {"Harbour office group on Lark for the night shift and the weekend crews",
                                     "Ferry desk chat on WeChat for the timetable questions"};
constexpr const char* kBotError = "The platform refused the app credentials: app_id or app_secret is invalid";
Json BotsSteps(const ViewWords& w) {
  const std::string row = ".bot-connection[data-connection=ferry]";
  return Steps({Click(".open-settings"), WaitFor("#settings:not([hidden]) .settings-nav-item"),
                Click("#settings .settings-nav-item[data-page=bots]"), WaitFor(".bot-form[data-revision] " + row),
                WalkText({std::string("bots-connection-") + w.language, row + " .bot-connection-name", kBotNames[1], row,
                          ".bot-connection-remove", true}),
                WalkText({std::string("bots-connection-error-") + w.language, ".bot-connection[data-connection=lark] dd[data-fact=last-error]",
                          "app_id or app_secret is invalid", ".bot-connection[data-connection=lark]", "input[type=checkbox]", true})});
}

void PrintTo(const ViewWalk& w, std::ostream* os) { *os << w.name; }
void PrintTo(const ViewWords& w, std::ostream* os) { *os << w.language; }

void FilledLibrary(ViewsWalked& t);
void BotConnections(ViewsWalked& t);

const ViewWalk kViewWalks[] = {
    {"TheChangesPanel", nullptr, nullptr, ChangesSteps, 1, 1},
    {"TheReviewPanel", nullptr, nullptr, ReviewSteps, 1, 1},
    {"TheFullLibraryAndAFocusGraph", nullptr, FilledLibrary, LibrarySteps, 2, 1},
    {"TheBotsConnections", BotConnections, nullptr, BotsSteps, 2, 0},
    // The network's cause comes in the interface's language in place of the network
    // library's own words and the request it failed in; in English the request comes as
    // the transport says it.
    {"TheUpdatesPageAfterAFailedCheck", nullptr, nullptr, UpdatesSteps, 1, 0, R"(Get "[^"]*")"},
};

class ViewsWalked : public LiveApp, public ::testing::WithParamInterface<std::tuple<ViewWalk, ViewWords>> {
 public:
  // The updater on a release channel whose feed nothing answers, so that a check fails
  // as it does for a computer offline.
  ViewsWalked()
      : LiveApp(nullptr, [](desktop::AppServices& s) { s.updater = std::make_shared<testing::FeedUpdater>("127.0.0.1:1"); }) {}
  using LiveApp::app_;
  std::string ConfigPath() const { return dir_.Join("config") + "/config.toml"; }

 protected:
  // git as the user runs it, with an identity and none of the machine's settings.
  void Git(const std::string& dir, std::vector<std::string> args) const {
    args.insert(args.begin(), {"-c", "user.name=T Tester", "-c", "user.email=t@example.com", "-c", "init.defaultBranch=main"});
    proc::Command cmd(Context::Background(), "/usr/bin/git", std::move(args));
    cmd.dir = dir;
    cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir_.Join("config"), "GIT_CONFIG_NOSYSTEM=1"};
    auto r = cmd.CombinedOutput();
    EXPECT_FALSE(r.err) << r.output;
  }
  // A repository whose files all changed since their commit.
  std::string ChangedRepository() {
    const std::string repo = dir_.Join("harbour");
    std::filesystem::create_directories(repo + "/" + std::filesystem::path(ChangedFile(0)).parent_path().string());
    Git(repo, {"init", "-q"});
    for (int i = 0; i < kChangedFiles; ++i) std::ofstream(repo + "/" + ChangedFile(i)) << "line one\nline two\n";
    Git(repo, {"add", "."});
    Git(repo, {"commit", "-qm", "files"});
    for (int i = 0; i < kChangedFiles; ++i) std::ofstream(repo + "/" + ChangedFile(i)) << "line one\nline two, changed\n";
    return repo;
  }
};

// The library filled with notes, each from a source of its own, and their wiki pages.
void FilledLibrary(ViewsWalked& t) {
  auto service = t.app_.knowledge()->OrvelKnowledge();
  ASSERT_TRUE(service) << service.error().Text();
  const std::string language = std::get<1>(t.GetParam()).language;
  int n = 0;
  for (const char* const* title = NoteTitles(language); n < kNotes; ++title) {
    const std::string key = "note" + std::to_string(n++);
    auto done = knowledge::commitValues(
        Context::Background(), (*service)->store(), "", "walk test",
        knowledge::testing::SeedNoteValues({.key = key,
                                            .title = *title,
                                            .sources = {{key, SourceTitle(language, *title), SourceText(language, *title)}},
                                            .at = Time::Date(2026, 3, 2, 10, n, 0, 0)}));
    ASSERT_TRUE(done) << done.error().Text();
  }
  ASSERT_FALSE(desktop::BackfillWikiProjections(Context::Background(), **service));
}

void BotConnections(ViewsWalked& t) {
  std::ofstream(t.ConfigPath(), std::ios::app)
      << "\n[[bot.connections]]\nid = \"lark\"\nprovider = \"feishu\"\ndomain = \"lark\"\nlabel = \"" << kBotNames[0]
      << "\"\nenabled = true\nstatus = \"error\"\nlast_error = \"" << kBotError << "\"\n"
      << "[bot.connections.credential]\napp_secret_env = \"HARBOUR_LARK_SECRET\"\n"
      << "[[bot.connections]]\nid = \"ferry\"\nprovider = \"weixin\"\nlabel = \"" << kBotNames[1] << "\"\nenabled = false\n"
      << "[bot.connections.credential]\ntoken_env = \"FERRY_WEIXIN_TOKEN\"\n";
}

// In the smallest window at the largest text, the view is read whole and its step
// reached by Tab, in sight; it shows no words of the other language than the window's.
TEST_P(ViewsWalked, IsReadWholeAndReachedByKeyboardInTheSmallestWindowAtTheLargestText) {
  REQUIRE_BROWSER();
  const auto& [walk, w] = GetParam();
  const std::string repo = ChangedRepository();
  WalkLanguageInConfig(ConfigPath(), w.language);
  if (walk.configure) walk.configure(*this);
  Start();
  if (walk.arrange) walk.arrange(*this);
  if (HasFatalFailure()) return;
  const std::string language = w.language;
  // What the test wrote, which is the person's and may be in either language.
  // Taken out longest first, so that a shorter one does not break a longer one up.
  Json mask = Json::array();
  for (const char* title : std::span(NoteTitles(w.language), kNotes))
    for (const std::string& mine : {SourceText(w.language, title), SourceTitle(w.language, title), std::string(title)})
      mask.push_back(mine);
  for (int i = 0; i < kChangedFiles; ++i) mask.push_back(ChangedFile(i));
  for (const char* mine : {kBotNames[0], kBotNames[1], kBotError, "HARBOUR_LARK_SECRET", "FERRY_WEIXIN_TOKEN"}) mask.push_back(mine);
  for (const std::string& mine : {repo, dir_.path(), std::string("harbour"), std::string("main"), std::string("loop/m"), std::string("loop")})
    mask.push_back(mine);
  // The words of the other language, with what came from elsewhere taken out too; in
  // Traditional Chinese also the Simplified, by its characters and by whole entries.
  std::string shown_checks = std::string("[") + (language == "en" ? kHanShown : kLatinWordsShown);
  if (language == "zh-TW") shown_checks += std::string(", ") + SimplifiedShown() + ", " + SimplifiedFormsShown();
  const std::string words =
      "(a) => { const mask = a.mask.concat(a.theirs ? document.body.innerText.match(new RegExp(a.theirs, \"g\")) ?? [] : []); "
      "return { words: " + shown_checks + "].flatMap((check) => check(mask)) }; }";
  const Json read_words = Eval(words.c_str(), Json{{"mask", mask}, {"theirs", walk.theirs ? walk.theirs : ""}});
  // The words are read where each walk ends, as its picture is taken.
  Json steps = Json::array();
  for (const Json& step : Steps({WalkWindow(), WaitText(".status-ready", w.ready), Json{{"fill", {".open-path", repo}}},
                                 Press(".open-path", "Enter"), WaitCount(".tab", 2), WaitText(".status-ready", w.ready),
                                 walk.steps(w)})) {
    steps.push_back(step);
    if (step.is_object() && step.contains("screenshot")) steps.push_back(read_words);
  }
  auto run = page_.Run(steps, 0, OutputPath(std::string("walk-view-") + walk.name + "-" + w.language + "-end.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  EXPECT_EQ(run->observed["notices"], Json::array());
  // The room of a side panel, or a graph's labels, is one more check beside each walk's five.
  size_t checks = 0;
  const Json faults = WalkFaults(*run, &checks);
  EXPECT_EQ(checks, 5 * walk.walks + walk.rooms) << "checks that ran";
  EXPECT_EQ(faults, Json::array()) << faults.dump(1);
  Json other = Json::array();
  size_t read = 0;
  for (const Json& r : run->results)
    if (r.is_object() && r.contains("words")) {
      ++read;
      for (const Json& found : r["words"]) other.push_back(found);
    }
  EXPECT_EQ(read, walk.walks) << "views whose words were read";
  EXPECT_EQ(other, Json::array()) << "words of the other language: " << other.dump(1);
}

INSTANTIATE_TEST_SUITE_P(Views, ViewsWalked, ::testing::Combine(::testing::ValuesIn(kViewWalks), ::testing::ValuesIn(kViewWords)),
                         [](const ::testing::TestParamInfo<std::tuple<ViewWalk, ViewWords>>& info) {
                           const std::string language = std::get<1>(info.param).language;
                           return std::string(std::get<0>(info.param).name) + "In" +
                                  (language == "en" ? "English" : language == "zh" ? "SimplifiedChinese" : "TraditionalChinese");
                         });

// The check of a Traditional window for whole Simplified forms, over lines planted in
// the page as its views write them: each case is found, or not, by its class alone.
struct PlantedLine {
  const char* html;  // in a <div class=case-N>, or the element itself where it starts with '<'
  bool found;
};
constexpr PlantedLine kPlantedLines[] = {
    // The Simplified form of an entry, all of whose characters Traditional writes too,
    // and its Traditional form.
    {"更改", true},
    {"變更", false},
    // A line put together of entries, one of them Simplified; a closed select's option.
    {"普通 · 詢問", true},
    {"<select class=case-N><option>普通</option></select>", true},
    // A text with values, whole and with its value in an element of its own; its
    // Traditional form.
    {"已删除“港口的潮汐”。", true},
    {"已删除“<b>港口的潮汐</b>”。", true},
    {"已刪除「港口的潮汐」。", false},
    // A word inside a sentence, which it may well mean in Traditional Chinese.
    {"保存 QQ 應用程式金鑰的變數", false},
    // What the person wrote, in the mask.
    {"文件", false},
    // An element's title; what does not show.
    {"<span class=case-N title=\"搜索\">🔍</span>", true},
    {"<p class=case-N hidden>更改</p>", false},
};

class SimplifiedFormsCheck : public LiveApp {};

TEST_F(SimplifiedFormsCheck, TheSimplifiedFormOfAnEntryIsFoundWholeOrAsAPartOfALineAndNothingElse) {
  REQUIRE_BROWSER();
  Start();
  Json plant = Json::array();
  std::vector<std::string> want;
  for (size_t i = 0; i < std::size(kPlantedLines); ++i) {
    const std::string name = "case-" + std::to_string(i);
    std::string html = kPlantedLines[i].html;
    if (html.starts_with("<")) html.replace(html.find("case-N"), 6, name);
    else html = "<div class=" + name + ">" + html + "</div>";
    plant.push_back(html);
    if (kPlantedLines[i].found) want.push_back(name);
  }
  auto run = page_.Run(Steps({WaitText(".status-ready", "Ready"),
                              Eval("(lines) => { for (const l of lines) document.body.insertAdjacentHTML('beforeend', l); }", plant),
                              Eval(SimplifiedFormsShown(), Json::array({"文件"}))}),
                       0, OutputPath("walk-simplified-forms.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ASSERT_FALSE(run->results.empty());
  std::vector<std::string> found;
  for (const Json& line : run->results.back()) {
    const std::string text = line.get<std::string>();
    const std::string name = text.substr(0, text.find_first_of(": ["));
    if (name.starts_with("case-") && std::find(found.begin(), found.end(), name) == found.end()) found.push_back(name);
  }
  std::sort(found.begin(), found.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(found, want) << run->results.back().dump(1);
}

// The floating window's view of the task, as the island runtime holds it for its own
// process, served on loopback so that a step of the reloaded page can read it.
class IslandAcrossAReload : public LiveApp {
 protected:
  IslandAcrossAReload() {
    island_server_.Get("/island", [this](const httplib::Request&, httplib::Response& res) {
      res.set_header("Access-Control-Allow-Origin", "*");
      res.set_content(Shown().dump(), "application/json");
    });
    island_port_ = island_serving_.Start();
  }
  // What the island shows of the task: which one, in which tab, how far it is.
  Json Shown() const {
    auto island = std::dynamic_pointer_cast<desktop::DynamicIslandRuntime>(app_.services().island);
    if (!island) return Json{{"island", false}};
    const desktop::DynamicIslandSnapshotView s = island->Snapshot();
    return Json{{"task", s.task_id}, {"tab", s.tab_id}, {"title", s.task_title}, {"lifecycle", s.lifecycle},
                {"badge", s.badge}};
  }
  std::string IslandURL() const { return "http://127.0.0.1:" + std::to_string(island_port_) + "/island"; }

  httplib::Server island_server_;
  testpeers::ServeThread island_serving_{island_server_};
  int island_port_ = -1;
};

// A turn runs in a project's tab when the page goes and comes back: the island shows
// the same task running while the new page loads and settles, the page shows that tab
// and its turn as the island does, and when the turn ends the island says so for it.
TEST_F(IslandAcrossAReload, ShowsTheTaskThatRunsWhileAndAfterThePageComesBack) {
  REQUIRE_BROWSER();
  ASSERT_GT(island_port_, 0);
  model_.Push(HeldAnswer({"Working on it. "}, {"Done."}));
  for (int i = 0; i < 3; ++i) model_.Push(Answer("", {"A title"}));
  Start();
  if (Shown()["island"] == false) GTEST_SKIP() << "the program has no floating window in this build";
  const std::string project = dir_.Join("harbour");
  std::filesystem::create_directories(project);
  auto before = page_.Run(Steps({WaitText(".status-ready", "Ready"), OpenProject(project, 2), Type("chart the harbour"),
                                 WaitText(".conversation:not([hidden]) .msg-assistant", "Working on it.")}),
                          0, OutputPath("walk-island-before.png"));
  ASSERT_TRUE(before) << before.error().Text();
  ExpectOnlyBoundCalls(*before);
  // The island took the task up before the page went.
  ASSERT_TRUE(desktop::testing::WaitUntil([&] { return Shown()["lifecycle"] == "running"; })) << Shown();
  const Json running = Shown();
  ASSERT_FALSE(running["task"].get<std::string>().empty()) << running;

  // What the page and the island say once the page has settled: the tab the page
  // shows, whether its turn runs, and the island read from the back end.
  constexpr const char* kAgree = R"js(async (url) => {
    const tabs = await kestrune.call("ListTabs");
    const active = tabs.find((t) => t.active);
    const island = await (await fetch(url)).json();
    return { shown: active?.id ?? "", running: !!active?.running,
             working: !!document.querySelector(".status-working:not([hidden])"),
             title: document.querySelector("#tabs .tab.active .tab-title")?.textContent ?? "", island };
  })js";
  ASSERT_FALSE(page_.Emit("shell:view-reloaded", Json::object()));
  auto after = page_.Run(Steps({Json{{"waitNotices", 1}}, WaitFor(".status-working:not([hidden])"),
                                Eval(kAgree, IslandURL()), Json{{"fetch", model_.release_url()}},
                                WaitCount(".conversation:not([hidden]) .turn-end", 1), Eval(kAgree, IslandURL()),
                                Eval("() => [...document.querySelectorAll('.conversation:not([hidden]) .msg-assistant')].map((e) => e.textContent.trim())")}),
                         0, OutputPath("walk-island-after.png"));
  ASSERT_TRUE(after) << after.error().Text();
  ExpectOnlyBoundCalls(*after);
  EXPECT_EQ(after->observed["notices"], Json::array({kReloadedSaid}));
  ASSERT_EQ(after->results.size(), 3u) << after->results.dump(1);
  const Json& mid = after->results[0];
  // The same task, running, in the same tab (its title may still take the topic's
  // name meanwhile).
  for (const char* k : {"task", "tab", "lifecycle", "badge"})
    EXPECT_EQ(mid["island"][k], running[k]) << k << " of the island while the page came back: " << mid["island"];
  EXPECT_EQ(mid["shown"], running["tab"]) << mid;
  EXPECT_EQ(mid["running"], true) << mid;
  EXPECT_EQ(mid["working"], true) << mid;
  // The turn's end reaches the island for the same task.
  ASSERT_TRUE(desktop::testing::WaitUntil([&] { return Shown()["badge"] == "✓"; })) << Shown();
  const Json done = Shown();
  EXPECT_EQ(done["task"], running["task"]) << done;
  EXPECT_EQ(done["tab"], running["tab"]) << done;
  EXPECT_EQ(after->results[1]["shown"], running["tab"]) << after->results[1];
  EXPECT_EQ(after->results[1]["running"], false) << after->results[1];
  EXPECT_EQ(after->results[2], Json::array({"Working on it. Done."})) << "the answer the reloaded page shows";
}

}  // namespace
}  // namespace kestrune::frontend::testing
