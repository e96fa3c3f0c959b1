// The status queries, job and research actions and the context panel, through the
// bound methods the page calls, for no tab, a tab without a controller and a ready tab.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "base/filepath.h"
#include "base/strings.h"
#include "control/auto_research.h"
#include "desktop/core/state_test_util.h"
#include "desktop/sessions/desktop_sessions.h"
#include "desktop/sessions/session_stub_test.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_meta.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_owners_test_util.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_steps.h"
#include "desktop/telemetry/flush.h"
#include "event/event.h"
#include "i18n/messages.h"
#include "i18n/testing.h"
#include "platform/shell/recording.h"

namespace kestrune::desktop {
namespace {

// A ready controller with fixed answers; the research and balance answers are set by
// each test.
class StatusSession : public testing::StubSession {
 public:
  // The root is kept in the base class's own member.
  explicit StatusSession(std::string root) { root_ = std::move(root); }
  std::pair<int64_t, int64_t> ContextSnapshot() const override { return {1200, 64000}; }
  double CompactRatio() const override { return 0.8; }
  bool AutoApproveTools() const override { return true; }
  // The total of 320 differs on purpose from the 900 session tokens AddTab stores, so a test can
  // tell which source filled a figure.
  std::shared_ptr<const provider::Usage> LastUsage() const override {
    return std::make_shared<provider::Usage>(provider::Usage{.prompt_tokens = 300,
                                                             .completion_tokens = 20,
                                                             .total_tokens = 320,
                                                             .cache_hit_tokens = 200,
                                                             .cache_miss_tokens = 100,
                                                             .reasoning_tokens = 5,
                                                             .finish_reason = "stop"});
  }
  // One unfinished job. Its finished_at of 0 does not reach the page, and the expected JSON in the
  // ready-tab test has no such key.
  std::vector<jobs::View> JobHistory() const override {
    return {{.id = "j1",
             .kind = "shell",
             .label = "make",
             .status = "running",
             .started_at = 5,
             .finished_at = 0,
             .has_output = true,
             .settled = false}};
  }
  // Knows j1 alone. The empty optional for other ids is what the query turns into its "not found"
  // error.
  std::optional<jobs::JobResult> InspectJob(std::string_view id) const override {
    if (id != "j1") return std::nullopt;
    return jobs::JobResult{"j1", "shell", "make", "running", "building"};
  }
  // False stands for a job that is not running, which the caller reports as "no longer running".
  bool StopJob(std::string_view id) const override { return id == "j1"; }
  // Refuses whatever the id, so a test can check that a controller's own error text reaches the
  // page unchanged.
  Error DismissJob(std::string_view) const override { return Error::New("job still running"); }
  // Both checkpoints touch a.cc, which would expose any merging by path. The second has no time
  // and no prompt, which exercises the omitted fields of a changed file.
  std::vector<checkpoint::Meta> Checkpoints() const override {
    return {{.turn = 1,
             .association_id = "",
             .time = Time::UnixMilli(1000),
             .prompt = "edit",
             .paths = {"a.cc", "b.cc"},
             .durability = ""},
            {.turn = 2, .association_id = "", .time = {}, .prompt = "", .paths = {"a.cc"}, .durability = ""}};
  }
  Result<std::optional<billing::Balance>> Balance(const Context&) const override { return balance; }
  std::optional<autoresearch::Summary> AutoResearchSummary() const override { return summary; }
  // Follows the summary field: no summary gives no list at all, which differs from an empty list,
  // and a set summary gives a list of one.
  std::optional<std::vector<autoresearch::Summary>> AutoResearchList() const override {
    if (!summary) return std::nullopt;
    return std::vector{*summary};
  }
  // Notes the limit it was given and returns one finding regardless, so the test checks the
  // passing of the limit and not its effect.
  std::optional<std::vector<autoresearch::Finding>> AutoResearchFindings(int limit) const override {
    last_limit = limit;
    autoresearch::Finding f;
    f.id = "f1";
    f.kind = "test";
    f.summary = "passes";
    f.source = "ctest";
    f.created_at = Time::Unix(1767225600);
    return std::vector{f};
  }
  // Flattens the call into one string, such as "c1:e1:out.log", to show that every part arrived.
  // at(0) throws on an empty list, so evidence that gets this far must have a path.
  Error RecordAutoResearchEvidence(std::string_view criterion,
                                   const control::AutoResearchEvidenceInput& in) override {
    recorded = std::string(criterion) + ":" + in.id + ":" + in.paths.at(0);
    return {};
  }

  // The default is a successful answer that holds no balance. That is distinct from a failure and
  // is shown as "unsupported".
  Result<std::optional<billing::Balance>> balance = std::optional<billing::Balance>();
  std::optional<autoresearch::Summary> summary;
  // Mutable because the findings query that writes it is const.
  mutable int last_limit = 0;
  std::string recorded;
};

// Drives the queries by name with JSON arguments, as the page does, so binding, decoding and
// encoding are tested along with the logic. Tabs go in through AddTab, and a test then attaches a
// StatusSession if it needs a controller.
class TabStatusTest : public testing::PrivateRootsTest {
 protected:
  TabStatusTest() : methods_(tabs_.Methods()) {}

  // Folds the outcomes into one JSON value to compare: a result as it is, a failure as {"error":
  // text}, and null for an action that succeeds without a value. An unbound name fails the test
  // and returns null instead of dereferencing the end iterator.
  Json Call(const std::string& name, Json args = Json::array()) {
    auto it = methods_.find(name);
    EXPECT_NE(it, methods_.end()) << name;
    if (it == methods_.end()) return nullptr;
    auto out = it->second(Context::Background(), args);
    if (!out) return {{"error", out.error().Text()}};
    return *out;
  }
  // A registered tab, active, with a usage record of 900 session tokens and a read file.
  std::shared_ptr<WorkspaceTab> AddTab(std::string id, std::string root) {
    auto tab = std::make_shared<WorkspaceTab>();
    tab->id = std::move(id);
    tab->place.workspace_root = std::move(root);
    tab->label = "Tab";
    tab->telemetry = telemetry::TabTelemetry::Create();
    telemetry::TabTelemetrySnapshot snap;
    snap.usage.total_tokens = 900;
    snap.usage.completion_tokens = 90;
    snap.usage.cache_hit_tokens = 40;
    snap.usage.request_count = 3;
    snap.usage.session_cost = 0.5;
    snap.usage.session_currency = "¥";
    tab->telemetry->Restore(snap);
    // The copy is taken after Restore, so what the record already holds goes back in together with
    // the read file.
    telemetry::RecordData live = tab->telemetry->record().Copy();
    live.read_files = {{.path = "a.cc", .turn = 1, .time = 7, .offset = 0, .limit = 0, .truncated = false}};
    tab->telemetry->record().Replace(live);
    // The registry makes a tab active only when none is active yet, so in a test with several tabs
    // the first stays active and later ones must be asked for by id.
    tabs_.tab_steps().AddTab(tab);
    return tab;
  }

  // Must be declared before methods_: members are built in declaration order, and the constructor
  // takes the method table from this one.
  testing::TabOwners tabs_{{.sessions = NewDesktopSessions()}};
  shell::Methods methods_;
};

// Queries without a tab answer with neutral values the page can draw, while actions on a job or a
// research task are refused with an error.
TEST_F(TabStatusTest, NoTabGivesNeutralRecordsAndEmptyLists) {
  EXPECT_EQ(Call("ContextUsage"), Json::parse(R"({"used":0,"window":0,"sessionTokens":0,"sessionCost":0.0,
    "mixedCurrency":false,"pricingIncomplete":false})"));
  EXPECT_EQ(Call("BalanceForTab", {""}),
            Json::parse(R"({"available":false,"display":"","status":"unavailable"})"));
  EXPECT_EQ(Call("Jobs"), Json::array());
  EXPECT_EQ(Call("Meta"), Json::parse(R"({"label":"","sessionId":"","bindingId":"","ready":false,
    "eventChannel":"agent:event","cwd":"","imageInputEnabled":false,"imageGenerationEnabled":false,
    "autoApproveTools":false,"bypass":false,"collaborationMode":"","toolApprovalMode":"","tokenMode":""})"));
  // Without a summary the heartbeat is an empty string. A summary whose heartbeat is unset gives
  // the year-one timestamp instead, as ResearchViews shows.
  Json research = Call("AutoResearchCurrent");
  EXPECT_EQ(research["openCriteria"], Json::array());
  EXPECT_EQ(research["lastHeartbeatAt"], "");
  EXPECT_EQ(Call("AutoResearchList", {""}), Json::array());
  EXPECT_EQ(Call("AutoResearchFindings", {"", 5}), Json::array());
  EXPECT_EQ(Call("InspectJobForTab", {"", "j1"}),
            Json({{"error", "background job unavailable: no active session"}}));
  EXPECT_EQ(Call("StopJobForTab", {"", "j1"})["error"], "background job unavailable: no active session");
  EXPECT_EQ(Call("DismissJobForTab", {"", "j1"})["error"], "background job unavailable: no active session");
  EXPECT_EQ(Call("AutoResearchOpenTask", {""}), Json({{"error", "invalid argument"}}));
  EXPECT_EQ(Call("AutoResearchRecordEvidence", {"", "c1", Json::object()}),
            Json({{"error", "invalid argument"}}));
  Json panel = Call("ContextPanel", {""});
  EXPECT_EQ(panel["readFiles"], Json::array());
  EXPECT_EQ(panel["changedFiles"], Json::array());
  EXPECT_EQ(panel["totalTokens"], 0);
}

// Covers a tab whose build failed: marked ready, with a startup error and no controller. What the
// telemetry record holds is still shown, and what a controller would supply stays zero, false or
// absent.
TEST_F(TabStatusTest, TabWithoutControllerShowsItsTelemetry) {
  auto tab = AddTab("tab_a", "");
  tab->build.ready = true;
  tab->build.startup_err = "build failed";
  Json usage = Call("ContextUsageForTab", {"tab_a"});
  EXPECT_EQ(usage["sessionTokens"], 900);
  EXPECT_EQ(usage["used"], 0);
  EXPECT_EQ(usage["sessionCurrency"], "¥");
  // The ratio comes from the controller, so its key is missing here and not zero.
  EXPECT_FALSE(usage.contains("compactRatio"));
  Json meta = Call("MetaForTab", {"tab_a"});
  // An empty root shows the global workspace, not wherever the program was started.
  std::string global = *filepath::Abs(GlobalTabWorkspaceRoot());
  EXPECT_EQ(meta["cwd"], global);
  EXPECT_EQ(meta["workspaceRoot"], global);
  EXPECT_EQ(meta["workspacePath"], global);
  EXPECT_NE(meta["cwd"], *filepath::Abs("."));
  EXPECT_EQ(meta["startupErr"], "build failed");
  EXPECT_EQ(meta["autoApproveTools"], false);
  EXPECT_EQ(meta["bypass"], false);
  EXPECT_TRUE(strings::HasPrefix(meta["sessionId"].get<std::string>(), "session_"));
  EXPECT_EQ(Call("MetaForTab", {"tab_a"})["bindingId"], meta["bindingId"]);  // made once
  EXPECT_EQ(Call("BalanceForTab", {"tab_a"})["status"], "unavailable");
  // A failed build still shows the session's totals, without window figures.
  Json panel = Call("ContextPanel", {"tab_a"});
  EXPECT_EQ(panel["totalTokens"], 900);
  EXPECT_EQ(panel["sessionCompletionTokens"], 90);
  EXPECT_EQ(panel["sessionCacheHitTokens"], 40);
  EXPECT_EQ(panel["requestCount"], 3);
  EXPECT_EQ(panel["windowTokens"], 0);
  // Read files come from telemetry and are listed; changed files come from the controller's
  // checkpoints and are not.
  EXPECT_EQ(panel["readFiles"].size(), 1u);
  EXPECT_EQ(panel["changedFiles"], Json::array());
  // The panel takes its id exactly: an empty one is not the active tab.
  EXPECT_EQ(Call("ContextUsage")["sessionTokens"], 900);
  EXPECT_EQ(Call("ContextPanel", {""})["totalTokens"], 0);
}

// The jobs list's refusals reach the page in the interface's language, with the job
// named as the page named it.
TEST_F(TabStatusTest, TheJobCallsRefusalsAreSaidInTheInterfacesLanguage) {
  auto tab = AddTab("tab_r", dir_.Join("work"));
  tab->ctrl = std::make_shared<StatusSession>(tab->place.workspace_root);
  struct Row {
    // The three texts are the refusals for no session, for an unknown job and for a job that is
    // not running. The last two quote the job's id inside the translated sentence.
    const i18n::Messages* language;
    std::string none, missing, stopped;
  } rows[] = {
      {&i18n::SimplifiedChinese(), "后台任务不可用：没有活动的会话", R"(找不到后台任务 "j9")", R"(后台任务 "old" 已不在运行)"},
      {&i18n::TraditionalChinese(), "背景工作無法使用：沒有使用中的工作階段", R"(找不到背景工作 "j9")",
       R"(背景工作 "old" 已不在執行)"},
  };
  for (const auto& row : rows) {
    // Lives for one pass of the loop, so each row's calls run in that row's language.
    i18n::testing::ScopedInterface said(*row.language);
    // No tab has the id tab_gone, so all three calls are refused before the job id matters.
    for (const char* method : {"InspectJobForTab", "StopJobForTab", "DismissJobForTab"})
      EXPECT_EQ(Call(method, {"tab_gone", "j1"})["error"], row.none) << method;
    // Dismissing is not asked for here: the stub answers it with a fixed English text that no
    // translation would change.
    EXPECT_EQ(Call("InspectJobForTab", {"tab_r", "j9"})["error"], row.missing);
    EXPECT_EQ(Call("StopJobForTab", {"tab_r", "old"})["error"], row.stopped);
  }
}

TEST_F(TabStatusTest, ReadyTabAnswersFromItsController) {
  auto tab = AddTab("tab_r", dir_.Join("work"));
  auto ctrl = std::make_shared<StatusSession>(tab->place.workspace_root);
  tab->ctrl = ctrl;
  // The short names reach tab_r because it is the first tab added and so the active one.
  Json usage = Call("ContextUsage");
  EXPECT_EQ(usage["used"], 1200);
  EXPECT_EQ(usage["window"], 64000);
  EXPECT_EQ(usage["compactRatio"], 0.8);
  EXPECT_EQ(Call("Jobs")[0], Json::parse(R"({"id":"j1","kind":"shell","label":"make","status":"running",
    "startedAt":5,"hasOutput":true,"settled":false})"));
  EXPECT_EQ(Call("InspectJobForTab", {"tab_r", "j1"})["output"], "building");
  // A quote inside the id is escaped in the message, so j"9 appears as "j\"9" and the id's end
  // stays clear.
  EXPECT_EQ(Call("InspectJobForTab", {"tab_r", "j\"9"})["error"], R"(background job "j\"9" not found)");
  // A stop that succeeds has no value to return, hence null.
  EXPECT_EQ(Call("StopJobForTab", {"tab_r", "j1"}), nullptr);
  EXPECT_EQ(Call("StopJobForTab", {"tab_r", "old"})["error"], R"(background job "old" is no longer running)");
  // The controller's own refusal passes through word for word.
  EXPECT_EQ(Call("DismissJobForTab", {"tab_r", "j1"})["error"], "job still running");
  Json meta = Call("Meta");
  EXPECT_EQ(meta["autoApproveTools"], true);
  EXPECT_EQ(meta["bypass"], true);
  // The stub has no research summary yet, so the key is left out altogether; ResearchViews covers
  // the case with one.
  EXPECT_FALSE(meta.contains("autoResearch"));

  // The panel: the latest reply's figures beside the session's, and one entry per
  // checkpoint and path, never merged.
  Json panel = Call("ContextPanel", {"tab_r"});
  // 300 and 20 are the stub's latest reply, while 900 is the stored session total and not the
  // reply's 320.
  EXPECT_EQ(panel["promptTokens"], 300);
  EXPECT_EQ(panel["completionTokens"], 20);
  EXPECT_EQ(panel["totalTokens"], 900);
  // The entries follow checkpoint order, then path order, so a.cc appears twice. The last has
  // neither latestPrompt nor latestTime, because turn 2 has an empty prompt and no time.
  EXPECT_EQ(panel["changedFiles"], Json::parse(R"([
    {"path":"a.cc","sources":["session"],"turns":[1],"latestPrompt":"edit","latestTime":1000},
    {"path":"b.cc","sources":["session"],"turns":[1],"latestPrompt":"edit","latestTime":1000},
    {"path":"a.cc","sources":["session"],"turns":[2]}])"));
  // No root lists no changed files.
  {
    // This controller has the same checkpoints as the one above, so the missing root alone
    // accounts for the empty list.
    auto rootless = AddTab("tab_n", "");
    rootless->ctrl = std::make_shared<StatusSession>("");
    EXPECT_EQ(Call("ContextPanel", {"tab_n"})["changedFiles"], Json::array());
  }
}

// The branch as real git leaves it: at the root, below it, in a linked worktree,
// through a ".git" link that stays inside the workspace, and none on a detached head
// or outside a repository.
TEST_F(TabStatusTest, MetaShowsTheGitBranchOfTheRoot) {
  const std::string repo = dir_.Join("repo"), linked = dir_.Join("linked"), detached = dir_.Join("detached");
  // Identity and first branch name are given on the command line, so the commit works and the
  // branch is "trunk" whatever git configuration the machine has.
  const std::string git = "git -c user.name=t -c user.email=t@e -c init.defaultBranch=trunk ";
  // The order matters: the worktrees are made from the empty commit, so it has to come first.
  // outer itself is no repository; its .git is a relative link to inner/.git, which stays within
  // outer and so yields the branch "inner".
  ASSERT_EQ(
      std::system((git + "init -q " + repo + " && " + git + "-C " + repo +
                   " commit -q --allow-empty -m x && " + git + "-C " + repo + " worktree add -q -b side " +
                   linked + " && " + git + "-C " + repo + " worktree add -q --detach " + detached +
                   " && mkdir -p " + repo + "/src/deep " + dir_.Join("plain") + " && " + git + "init -q -b inner " +
                   dir_.Join("outer/inner") + " && ln -s inner/.git " + dir_.Join("outer/.git"))
                      .c_str()),
      0);
  struct Case {
    std::string root, branch;
  };
  int n = 0;
  // The plain directory and the detached worktree both expect "", since value() below reads a
  // missing gitBranch key as an empty string.
  for (const Case& c : {Case{repo, "trunk"}, Case{repo + "/src/deep", "trunk"}, Case{linked, "side"},
                        Case{detached, ""}, Case{dir_.Join("plain"), ""}, Case{dir_.Join("outer"), "inner"}}) {
    // The tabs of all rows share one registry, so each needs an id of its own.
    auto tab = AddTab("tab_g" + std::to_string(++n), c.root);
    tab->place.scope = "project";
    Json meta = Call("MetaForTab", {tab->id});
    EXPECT_EQ(meta.value("gitBranch", ""), c.branch) << c.root;
    EXPECT_EQ(meta["workspaceName"], filepath::Base(c.root));
  }
}

// What a workspace, or a directory above it that others can write, holds at ".git"
// or HEAD never stalls the tab listing nor reads without bound: a FIFO, a link to a
// device, a huge file all give no branch at once. The walk up ends at the home
// directory. Each row is asked through the page's meta query and the tab list.
TEST_F(TabStatusTest, HostileGitFilesGiveNoBranchPromptly) {
  namespace fs = std::filesystem;
  // The rows below get a temporary directory of their own, separate from dir_, where a repository
  // is created later for the home directory case.
  fileutil::testing::TempDir outside;
  // Makes the parent directories first, since a row may name a place that does not exist yet.
  // Opening the result for reading blocks until something opens it for writing, which is the stall
  // the test looks for.
  auto fifo = [](const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
  };
  auto git_dir = [](const std::string& ws) {
    fs::create_directories(ws + "/.git/refs/heads");
    return ws + "/.git";
  };
  // The paths are collected here and created in one go after the rows. The list is needed again
  // later to release a reader that got stuck.
  std::vector<std::string> fifos;
  struct Case {
    std::string name, root;
  };
  std::vector<Case> cases;
  // Numbers the directories by the rows so far, so the first row uses 0/ws and the second 1/ws. It
  // returns the directory above the workspace, which lets a row place things beside or above ws.
  auto row = [&](const std::string& name) {
    const std::string base = outside.Join(std::to_string(cases.size()));
    cases.push_back({name, base + "/ws"});
    fs::create_directories(base + "/ws");
    return base;
  };
  {
    std::string base = row("a FIFO at the workspace's .git");
    fifos.push_back(base + "/ws/.git");
  }
  {
    std::string base = row("a FIFO at .git in a shared parent");
    fifos.push_back(base + "/.git");
  }
  {
    std::string base = row("a FIFO at HEAD");
    fifos.push_back(git_dir(base + "/ws") + "/HEAD");
  }
  {
    std::string base = row("a FIFO the worktree pointer names");
    fifos.push_back(base + "/elsewhere");
    // In a linked worktree .git is a text file whose "gitdir:" line names the real directory. Here
    // the line is well formed but what it names is a FIFO.
    std::ofstream(base + "/ws/.git") << "gitdir: " << base << "/elsewhere\n";
  }
  {
    std::string base = row("HEAD a link to /dev/zero");
    // /dev/zero has no end, so a reader waiting for the end of the file would neither finish nor
    // stop growing its buffer.
    fs::create_symlink("/dev/zero", git_dir(base + "/ws") + "/HEAD");
  }
  {
    std::string base = row(".git a link to /dev/zero");
    fs::create_symlink("/dev/zero", base + "/ws/.git");
  }
  {
    std::string base = row(".git a link to a repository outside the workspace");
    EXPECT_EQ(std::system(("git init -q -b outside " + base + "/repo").c_str()), 0);
    // The target is a real repository with a branch, so a link that was followed would show
    // "outside". The link from outer to inner in the previous test stays within its workspace and
    // does give a branch.
    fs::create_symlink(base + "/repo/.git", base + "/ws/.git");
  }
  {
    std::string base = row("HEAD a huge file");
    const std::string head = git_dir(base + "/ws") + "/HEAD";
    // The file opens with a valid reference, so reading just its beginning would produce "main".
    // The expected answer is no branch, which makes the size itself the reason to reject it.
    std::ofstream(head) << "ref: refs/heads/main\n";
    // 512u << 20 is 536,870,912 bytes; everything after the first line reads as zeros.
    fs::resize_file(head, 512u << 20);  // sparse: no disk is used
  }
  for (const std::string& f : fifos) fifo(f);
  // A repository above the home directory is not the workspace's.
  const std::string home = dir_.Join("home");
  fs::create_directories(home + "/proj");
  // The repository sits at dir_, two levels above home/proj. A walk up from proj that went past
  // home would find it and report "above-home".
  ASSERT_EQ(std::system(("git init -q -b above-home " + dir_.path()).c_str()), 0);
  cases.push_back({"a repository above the home directory", home + "/proj"});

  int n = 0;
  for (const Case& c : cases) {
    auto tab = AddTab("tab_h" + std::to_string(++n), c.root);
    tab->place.scope = "project";
    // The call returns an error, so false means it worked. It is needed because the first tab
    // added would otherwise stay active for all the rows.
    ASSERT_FALSE(tabs_.tab_runtimes().opening().SetActiveTab(tab->id));
    // The reads run on another thread so that this one can watch the time. The captured references
    // stay valid because get() below collects the result before the loop moves on.
    auto asked = std::async(std::launch::async, [&] {
      std::vector<TabMeta> tabs = tabs_.tab_runtimes().opening().ListTabs();
      std::string listed;
      for (const TabMeta& m : tabs)
        if (m.id == tab->id) listed = m.git_branch;
      // Both ways of asking are returned: the single tab's meta and the branch taken from the tab
      // list.
      return std::pair{Call("MetaForTab", {tab->id}).value("gitBranch", ""), listed};
    });
    bool stalled = false;
    // Two minutes is far longer than a prompt answer takes, so a timeout counts as a stall. The
    // loop goes on after releasing the FIFOs because one request may block on several reads in
    // turn, and the test should fail, not hang.
    while (asked.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
      stalled = true;
      for (const std::string& f : fifos) {  // let the stalled read end
        // O_NONBLOCK keeps this open from blocking in its turn: a FIFO with no reader makes it
        // fail at once, hence the check of w. With a reader waiting, the open completes the
        // reader's own open, and the close then gives it the end of the file.
        int w = ::open(f.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (w >= 0) ::close(w);
      }
    }
    EXPECT_FALSE(stalled) << c.name << ": the branch read did not return by itself";
    auto [meta, listed] = asked.get();
    // Sizes, not texts: what a hostile file makes of a branch may be huge.
    EXPECT_EQ(meta.size(), 0u) << c.name << ": " << meta.substr(0, 40);
    EXPECT_EQ(listed.size(), 0u) << c.name << ": " << listed.substr(0, 40);
  }
}

// The image checks resolve the tab's model in its root's configuration; only the
// generation check trims the stored model.
TEST_F(TabStatusTest, ImageChecksResolveTheTabsModel) {
  std::filesystem::create_directories(dir_.Join("config"));
  // The default model, pix/seer, is the one listed as a vision model. pix/gpt-image-1 is in the
  // provider's list but not among the vision models, so the two checks give opposite answers for
  // the two models.
  Write(dir_.Join("config/config.toml"),
        "default_model = \"pix/seer\"\n[[providers]]\nname = \"pix\"\nkind = \"openai\"\n"
        "base_url = \"http://127.0.0.1:9/v1\"\nmodel = \"seer\"\nmodels = [\"seer\", \"gpt-image-1\"]\n"
        "vision_models = [\"seer\"]\n");
  struct Case {
    std::string model;
    bool input, generation;
  };
  int n = 0;
  // An empty model falls back to pix/seer, which takes images but does not make them. The padded
  // name still passes the generation check because that one trims. An unknown provider fails both
  // checks.
  for (const Case& c : {Case{"", true, false}, Case{"pix/gpt-image-1", false, true},
                        Case{" pix/gpt-image-1 ", false, true}, Case{"nope/x", false, false}}) {
    auto tab = AddTab("tab_i" + std::to_string(++n), dir_.Join("work"));
    tab->settings.model = c.model;
    Json meta = Call("MetaForTab", {tab->id});
    EXPECT_EQ(meta["imageInputEnabled"], c.input) << c.model;
    EXPECT_EQ(meta["imageGenerationEnabled"], c.generation) << c.model;
  }
}

// A failed request and an unsupported balance must stay apart: the first carries the error text
// and a time, the second neither.
TEST_F(TabStatusTest, BalanceStates) {
  auto tab = AddTab("tab_b", dir_.Join("work"));
  auto ctrl = std::make_shared<StatusSession>(tab->place.workspace_root);
  tab->ctrl = ctrl;
  billing::Balance ready;
  ready.Available = true;
  ready.Infos = {{"CNY", "110.00", "10.00", "100.00"}};
  struct Case {
    Result<std::optional<billing::Balance>> answer;
    Json want;  // without "updatedAt"
    bool timed;
  };
  // The display text is taken from the balance's own formatter, so the test checks that it is
  // passed on and not how it is laid out.
  std::vector<Case> cases = {
      {std::optional{ready}, {{"available", true}, {"display", ready.Display()}, {"status", "ready"}}, true},
      {Fail(Error::New("balance: 401 Unauthorized")),
       {{"available", false}, {"display", ""}, {"err", "balance: 401 Unauthorized"}, {"status", "error"}},
       true},
      {std::optional<billing::Balance>(),
       {{"available", false}, {"display", ""}, {"status", "unsupported"}},
       false},
  };
  for (const auto& c : cases) {
    // ctrl is the same object the tab holds, so setting its field changes the next answer without
    // touching the tab.
    ctrl->balance = c.answer;
    Json got = Call("Balance");
    // The time depends on the clock, so its presence is all that is checked. It is then removed to
    // let the rest be compared exactly.
    EXPECT_EQ(got.contains("updatedAt"), c.timed) << got;
    got.erase("updatedAt");
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(TabStatusTest, ResearchViews) {
  auto tab = AddTab("tab_x", dir_.Join("work"));
  auto ctrl = std::make_shared<StatusSession>(tab->place.workspace_root);
  tab->ctrl = ctrl;
  // The heartbeat is not set, which leads to the year-one timestamp expected below.
  autoresearch::Summary s;
  s.task_id = "task-1";
  s.status = "running";
  s.iteration = 2;
  s.stale_count = 1;
  s.task_path = dir_.Join("work/.research/task-1");
  s.open_criteria = {{"c1", "tests pass", true, 0, "open"}};
  ctrl->summary = s;
  Json status = Call("AutoResearchStatus", {"tab_x"});
  EXPECT_EQ(status["lastHeartbeatAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(status["openCriteria"], Json::parse(R"([{"id":"c1","description":"tests pass","required":true,
    "evidenceCount":0,"status":"open"}])"));
  EXPECT_EQ(Call("AutoResearchList", {"tab_x"}).size(), 1u);
  // The tab's meta carries a short form of the summary: the task path, criteria and heartbeat are
  // not in it.
  EXPECT_EQ(
      Call("MetaForTab", {"tab_x"})["autoResearch"],
      Json::parse(
          R"({"taskId":"task-1","status":"running","iteration":2,"pivotRequired":false,"staleCount":1})"));
  // The limit arrives as a 64-bit number and is clamped to the range of int, which leaves 7 as it
  // is.
  Json findings = Call("AutoResearchFindings", {"tab_x", 7});
  EXPECT_EQ(ctrl->last_limit, 7);
  // accepted was not set on the finding and is still written, as false. createdAt is the stub's
  // 1767225600 seconds in UTC.
  EXPECT_EQ(findings, Json::parse(R"([{"id":"f1","kind":"test","summary":"passes","source":"ctest",
    "accepted":false,"createdAt":"2026-01-01T00:00:00Z"}])"));
  // The inner braces build a JSON object and {"out.log"} a list of one path. Null means the
  // evidence was accepted.
  EXPECT_EQ(Call("AutoResearchRecordEvidence", {"tab_x", "c1", {{"id", "e1"}, {"paths", {"out.log"}}}}),
            nullptr);
  EXPECT_EQ(ctrl->recorded, "c1:e1:out.log");
  // Here paths is a string where a list is expected, so the call has to end in an error.
  EXPECT_EQ(Call("AutoResearchRecordEvidence", {"tab_x", "c1", {{"paths", "x"}}}).contains("error"), true);
}

}  // namespace
}  // namespace kestrune::desktop
