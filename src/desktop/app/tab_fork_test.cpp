// Forking and summarising the active tab over real controllers from the real build,
// whose turns are answered by a model service on loopback, and real session files,
// over the ends of tabs as the App composes them (without the App).
#include "desktop/sessions/topic_files.h"
#include "desktop/tabs/tab_steps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "agent/store/branch_meta.h"
#include "boot/test_util.h"
#include "desktop/app/session_resets.h"
#include "desktop/app/tab_ends.h"
#include "desktop/app/tab_ends_owners_test_util.h"
#include "desktop/sessions/session_paths.h"
#include "desktop/sessions/sessions_test_util.h"
#include "desktop/tabs/real_tab_owners_test_util.h"
#include "desktop/tabs/session_bindings.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_agent_settings.h"
#include "desktop/tabs/tab_meta.h"
#include "desktop/tabs/tab_open.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_persistence.h"
#include "desktop/tabs/tab_restore.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_state.h"
#include "desktop/tabs/tab_turns.h"
#include "event/event.h"
#include "fileutil/test_util.h"

namespace kestrune::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using boot::testing::TextReply;

// The stand-in sessions, writing down the topic titles stored and what was
// announced; a step can be made to fail.
class ForkSessions final : public testing::ForwardingSessions {
 public:
  std::function<Error()> on_title;

  std::string TopicTitleForTab(std::string_view scope, std::string_view root,
                               std::string_view topic) override {
    std::lock_guard lock(titles_mu_);
    auto it = titles_.find(std::string(topic));
    return it != titles_.end() ? it->second : base_->TopicTitleForTab(scope, root, topic);
  }
  Error SetTopicTitleWithSource(std::string_view root, std::string_view topic, std::string_view title,
                                std::string_view source) override {
    Add("title " + std::string(root) + " " + std::string(topic) + " " + std::string(title) + " " +
        std::string(source));
    if (Error err = on_title ? on_title() : Error{}) return err;
    std::lock_guard lock(titles_mu_);
    titles_[std::string(topic)] = std::string(title);
    return {};
  }
  void InvalidateTopicSessionIndexForPath(std::string_view path) override {
    Add("invalidate " + std::string(path));
  }
  void EmitProjectTreeChanged() override { Add("tree changed"); }

 private:
  std::mutex titles_mu_;
  std::map<std::string, std::string> titles_;  // by topic id
};

std::vector<std::string> Contents(const std::vector<provider::Message>& history) {
  std::vector<std::string> out;
  for (const auto& m : history) out.push_back(m.content);
  return out;
}

// A project tab with settings of every kind, built for real, with turns answered on
// loopback.
class TabForkTest : public testing::RealTabTestOver<testing::TabEndsOwners> {
 protected:
  TabForkTest() {
    TabSeams seams;
    // A build announces the topic it indexes as well; the calls read here are the fork's.
    seams.index_topic = [](WorkspaceTab&) { return false; };
    app_ = std::make_unique<testing::TabEndsOwners>(
        testing::TabEndsOwners::Parts{.sessions = sessions_, .seams = ToSink(std::move(seams))});
    WriteUserConfig();
    NewProjectTab("tab_source");
    tab_->place.topic_id = "topic_source";
    tab_->settings.effort = "high";
    tab_->settings.token_mode = "economy";
    tab_->settings.student_mode = true;
    tab_->settings.skill_profile = "student";
    tab_->label = "harbour bot";
    tab_->settings.disabled_mcp_servers["tides"] = McpServerView{};
    tab_->settings.mcp_order = {"tides", "charts"};
    // As opening a tab does: an empty session whose record names the tab's workspace.
    auto path = CreateEmptySessionFile(sessions_->DesktopSessionDir(work_.path()), "");
    EXPECT_TRUE(path) << path.error().Text();
    tab_->session_path = path.value_or("");
    EXPECT_FALSE(app_->tab_runtimes().bindings().SaveTabSessionMeta(tab_.get(), tab_->session_path));
    Build();
  }

  // Runs one turn per question, each answered "noted: <question>", and waits until
  // the controller is idle. The service answers in the order replies were given and
  // repeats the last one, so a test gives all its replies before its first request.
  static void Answers(provider::testing::SSEServer& server, const std::vector<std::string>& questions) {
    for (const std::string& q : questions) server.Push(TextReply("noted: " + q));
  }
  void Turns(const std::vector<std::string>& questions) {
    Answers(server_, questions);
    RunTurns(tab_, questions);
  }
  void RunTurns(const std::shared_ptr<WorkspaceTab>& tab, const std::vector<std::string>& questions) {
    ASSERT_NE(tab->ctrl, nullptr) << tab->build.startup_err;
    for (const std::string& q : questions) {
      size_t done = TurnsDone();
      ASSERT_FALSE(app_->turns().SubmitToTab(tab->id, q));
      for (auto until = std::chrono::steady_clock::now() + 60s;
           (TurnsDone() == done || tab->ctrl->Running()) && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(5ms);
      ASSERT_GT(TurnsDone(), done) << "turn for " << q << " never ended";
      ASSERT_FALSE(tab->ctrl->Running());
    }
  }
  std::vector<std::string> SessionFiles() const {
    std::vector<std::string> out;
    fs::path dir = fs::path(tab_->ctrl->SessionPath()).parent_path();
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().extension() == ".jsonl") out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::shared_ptr<ForkSessions> sessions_ = std::make_shared<ForkSessions>();
};

TEST(ForkTopicTitle, KeepsOneSuffixAndNamesUntitledForks) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "分叉会话"},
      {"   ", "分叉会话"},
      {"新的会话", "分叉会话"},
      {" Global ", "分叉会话"},
      {"global", "global · 分叉"},
      {"Tide tables", "Tide tables · 分叉"},
      {"  Tide tables  ", "Tide tables · 分叉"},
      {"Tide tables · 分叉", "Tide tables · 分叉"},
      {"Tide tables · 分叉 ", "Tide tables · 分叉"},
      {"Tide tables ·分叉", "Tide tables ·分叉 · 分叉"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ForkTopicTitle(in), want) << "title " << in;
}

TEST_F(TabForkTest, ForkOpensTheConversationBeforeTheTurnInANewActiveTab) {
  ASSERT_NE(tab_->ctrl, nullptr) << tab_->build.startup_err;
  tab_->place.topic_title = "新的会话";
  Turns({"where is the reef?", "how deep is it?"});
  // Set once the turns are done: a goal and plan mode would keep the turns going.
  // The goal goes first, since a new goal leaves plan mode.
  app_->tab_agent_settings().SetGoalForTab(tab_->id, "chart the reef");
  app_->turns().modes().SetModeForTab(tab_->id, "plan");
  app_->tab_agent_settings().SetToolApprovalModeForTab(tab_->id, "auto");
  ASSERT_EQ(CurrentTabMode(tab_.get()), "plan");
  ASSERT_EQ(CurrentTabToolApprovalMode(tab_.get()), "auto");
  auto source_ctrl = tab_->ctrl;
  std::string source_path = source_ctrl->SessionPath();
  std::vector<std::string> source_history = Contents(source_ctrl->History());
  std::string source_bytes = fileutil::testing::ReadFileOrDie(source_path);

  auto meta = app_->tab_ends().resets().Fork(1);
  ASSERT_TRUE(meta) << meta.error().Text();
  auto forked = app_->tab_registry().ActiveTab();
  ASSERT_NE(forked, tab_);
  EXPECT_EQ(meta->id, forked->id);
  EXPECT_TRUE(meta->active);
  EXPECT_TRUE(forked->id.starts_with("tab_"));
  std::vector<std::string> order;
  for (const TabMeta& m : app_->tab_runtimes().opening().ListTabs()) order.push_back(m.id);
  EXPECT_EQ(order, (std::vector<std::string>{tab_->id, forked->id}));

  // The new tab's build ran: its controller holds the conversation before turn 1.
  ASSERT_TRUE(forked->build.ready);
  ASSERT_NE(forked->ctrl, nullptr) << forked->build.startup_err;
  EXPECT_EQ(forked->ctrl->SessionPath(), forked->session_path);
  // The system message is the new controller's own; the turns are the source's.
  std::vector<std::string> want(source_history.begin() + 1, source_history.begin() + 3);
  std::vector<std::string> got = Contents(forked->ctrl->History());
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()), want);

  // Inherited: workspace, model, effort, mode, approval and MCP views; nothing else.
  EXPECT_EQ(forked->place.scope, "project");
  EXPECT_EQ(forked->place.workspace_root, work_.path());
  EXPECT_EQ(forked->settings.model, "loop/m");
  EXPECT_EQ(forked->settings.effort, std::optional<std::string>("high"));
  EXPECT_EQ(CurrentTabMode(forked.get()), "plan");
  EXPECT_EQ(CurrentTabToolApprovalMode(forked.get()), "auto");
  EXPECT_EQ(forked->settings.disabled_mcp_servers, tab_->settings.disabled_mcp_servers);
  EXPECT_EQ(forked->settings.mcp_order, tab_->settings.mcp_order);
  EXPECT_EQ(CurrentTabGoal(forked.get()), "");
  EXPECT_EQ(CurrentTabGoal(tab_.get()), "chart the reef");
  ASSERT_EQ(tab_->settings.token_mode, "economy");
  ASSERT_TRUE(tab_->settings.student_mode);
  EXPECT_EQ(forked->settings.token_mode, "full");
  EXPECT_FALSE(forked->settings.student_mode);
  EXPECT_EQ(forked->settings.skill_profile, "standard");
  EXPECT_FALSE(forked->read_only);

  // A new topic, titled as a fork, on the tab, the branch record and the store.
  EXPECT_NE(forked->place.topic_id, tab_->place.topic_id);
  EXPECT_TRUE(forked->place.topic_id.starts_with("topic_"));
  EXPECT_EQ(forked->place.topic_title, "分叉会话");
  auto branch = agent::LoadBranchMeta(forked->session_path);
  ASSERT_TRUE(branch && branch->found);
  EXPECT_EQ(branch->meta.scope, "project");
  EXPECT_EQ(branch->meta.workspace_root, work_.path());
  EXPECT_EQ(branch->meta.topic_id, forked->place.topic_id);
  EXPECT_EQ(branch->meta.topic_title, "分叉会话");
  EXPECT_EQ(branch->meta.parent_id, agent::BranchID(source_path));
  EXPECT_EQ(branch->meta.fork_turn, 1);
  EXPECT_EQ(
      sessions_->Calls(),
      (std::vector<std::string>{"title " + work_.path() + " " + forked->place.topic_id + " 分叉会话 manual",
                                "invalidate " + forked->session_path, "tree changed"}));

  // The source keeps its controller, session and transcript.
  EXPECT_EQ(tab_->ctrl, source_ctrl);
  EXPECT_EQ(source_ctrl->SessionPath(), source_path);
  EXPECT_EQ(Contents(source_ctrl->History()), source_history);
  EXPECT_EQ(fileutil::testing::ReadFileOrDie(source_path), source_bytes);
}

TEST_F(TabForkTest, AForkOfAForkKeepsItsTitleAndAGlobalForkStoresNoRoot) {
  ASSERT_FALSE(sessions_->SetTopicTitleWithSource("", "topic_survey", "Reef survey · 分叉", "manual"));
  auto opened = app_->tab_runtimes().opening().OpenGlobalTab("topic_survey");
  ASSERT_TRUE(opened) << opened.error().Text();
  auto global = app_->tab_registry().ActiveTab();
  ASSERT_EQ(global->id, opened->id);
  Answers(server_, {"start the survey"});
  RunTurns(global, {"start the survey"});
  ASSERT_EQ(global->place.topic_title, "Reef survey · 分叉");
  sessions_->Clear();
  auto meta = app_->tab_ends().resets().Fork(0);
  ASSERT_TRUE(meta) << meta.error().Text();
  auto forked = app_->tab_registry().ActiveTab();
  ASSERT_NE(forked, global);
  EXPECT_EQ(forked->place.topic_title, "Reef survey · 分叉");
  EXPECT_EQ(forked->place.scope, "global");
  ASSERT_FALSE(sessions_->Calls().empty());
  EXPECT_EQ(sessions_->Calls().front(), "title  " + forked->place.topic_id + " Reef survey · 分叉 manual");
}

TEST_F(TabForkTest, AFailingStepLeavesTheFilesAndOpensNoTab) {
  ASSERT_NE(tab_->ctrl, nullptr) << tab_->build.startup_err;
  Turns({"where is the reef?"});
  const std::vector<std::string> before = SessionFiles();
  // The fork is the one session file the title step finds that was not there before.
  auto fork_file = [&] {
    for (const std::string& f : SessionFiles())
      if (std::find(before.begin(), before.end(), f) == before.end()) return f;
    return std::string();
  };
  struct Case {
    std::string name;
    std::function<Error()> on_title;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"topic title", []() -> Error { return Error::New("topic store is full"); }, "topic store is full"},
      {"branch record",
       [&]() -> Error {
         // The record's place is taken by a folder, which no load or save gets past.
         std::string fork = fork_file();
         if (fork.empty()) return Error::New("no forked session found");
         std::string meta = agent::BranchMetaPath(fork);
         std::error_code ec;
         fs::remove(meta, ec);
         fs::create_directories(meta + "/x", ec);
         return Error{};
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sessions_->on_title = c.on_title;
    sessions_->Clear();
    auto meta = app_->tab_ends().resets().Fork(0);
    ASSERT_FALSE(meta);
    if (!c.want.empty()) {
      EXPECT_EQ(meta.error().Text(), c.want);
    }
    EXPECT_EQ(app_->tab_registry().OrderedTabs().size(), 1u);
    EXPECT_EQ(app_->tab_registry().ActiveTab(), tab_);
    EXPECT_EQ(SessionFiles().size(), before.size() + 1) << "the forked session stays";
    std::vector<std::string> calls = sessions_->Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "tree changed"), 0);
    std::string fork = fork_file();
    ASSERT_FALSE(fork.empty());
    fs::remove_all(agent::BranchMetaPath(fork));
    fs::remove(fork);
  }
}

TEST_F(TabForkTest, ForkRefusalsAndNothingToFork) {
  ASSERT_NE(tab_->ctrl, nullptr) << tab_->build.startup_err;
  // A turn that is no checkpoint boundary is the controller's refusal, word for word.
  auto unknown = app_->tab_ends().resets().Fork(7);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "fork unavailable for turn 7 (resumed session)");

  tab_->read_only = true;
  auto read_only = app_->tab_ends().resets().Fork(0);
  ASSERT_FALSE(read_only);
  EXPECT_EQ(read_only.error().Text(), "channel session is read-only");

  // A tab still starting, and no tab at all: an empty entry and no error.
  auto starting = app_->tab_persistence().restore().CreateTabEntry("global", "", "");
  starting->id = "tab_starting";
  app_->tab_steps().AddTab(starting);
  ASSERT_FALSE(app_->tab_runtimes().opening().SetActiveTab("tab_starting"));
  auto empty = app_->tab_ends().resets().Fork(0);
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(empty->id, "");
  EXPECT_EQ(app_->tab_registry().OrderedTabs().size(), 2u);
  EXPECT_EQ(app_->tab_registry().ActiveTab(), starting);
  // The page's methods: a turn is a whole number, and an empty entry is an entry.
  shell::Methods methods = app_->Methods();
  auto bad = methods["Fork"](Context::Background(), Json::array({"1"}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "argument 1 must be a whole number");
  auto bound = methods["Fork"](Context::Background(), Json::array({0}));
  ASSERT_TRUE(bound) << bound.error().Text();
  EXPECT_EQ(bound->value("id", "?"), "");
  for (const char* name : {"SummarizeFrom", "SummarizeUpTo"}) {
    auto summary = methods[name](Context::Background(), Json::array({0}));
    ASSERT_TRUE(summary) << name << ": " << summary.error().Text();
    EXPECT_TRUE(summary->is_null()) << name;
  }
  testing::TabEndsOwners bare;
  auto none = bare.tab_ends().resets().Fork(0);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(none->id, "");
  EXPECT_TRUE(sessions_->Calls().empty());
}

TEST_F(TabForkTest, SummarisingAStartingTabChangesNothingAndAReadOnlyTabIsRefused) {
  ASSERT_NE(tab_->ctrl, nullptr) << tab_->build.startup_err;
  Turns({"where is the reef?"});
  std::string path = tab_->ctrl->SessionPath();
  std::string bytes = fileutil::testing::ReadFileOrDie(path);
  tab_->read_only = true;
  for (auto summarize : {&SessionResets::SummarizeFrom, &SessionResets::SummarizeUpTo}) {
    Error err = (app_->tab_ends().resets().*summarize)(0);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "channel session is read-only");
  }
  tab_->read_only = false;

  auto starting = app_->tab_persistence().restore().CreateTabEntry("project", work_.path(), "");
  starting->id = "tab_starting";
  app_->tab_steps().AddTab(starting);
  ASSERT_FALSE(app_->tab_runtimes().opening().SetActiveTab("tab_starting"));
  size_t requests = server_.count();
  EXPECT_FALSE(app_->tab_ends().resets().SummarizeFrom(0));
  EXPECT_FALSE(app_->tab_ends().resets().SummarizeUpTo(0));
  EXPECT_EQ(server_.count(), requests);
  EXPECT_EQ(fileutil::testing::ReadFileOrDie(path), bytes);
  EXPECT_EQ(starting->ctrl, nullptr);
}

// Each summary replaces its own side of the turn, through the model on loopback.
TEST_F(TabForkTest, SummariesReplaceTheirSideOfTheTurn) {
  ASSERT_NE(tab_->ctrl, nullptr) << tab_->build.startup_err;
  Answers(server_, {"where is the reef?", "how deep is it?"});
  server_.Push(TextReply("the reef lies north, ten metres down"));
  Answers(server_, {"and the wreck?"});
  server_.Push(TextReply("a reef north; a wreck"));
  RunTurns(tab_, {"where is the reef?", "how deep is it?"});
  ASSERT_FALSE(app_->tab_ends().resets().SummarizeFrom(1));
  std::vector<std::string> history = Contents(tab_->ctrl->History());
  ASSERT_FALSE(history.empty());
  EXPECT_NE(history.back().find("Summary of the later conversation (compacted from here on):"),
            std::string::npos)
      << history.back();
  EXPECT_NE(history.back().find("the reef lies north"), std::string::npos);
  EXPECT_EQ(std::count(history.begin(), history.end(), "how deep is it?"), 0);
  EXPECT_EQ(std::count(history.begin(), history.end(), "where is the reef?"), 1);

  RunTurns(tab_, {"and the wreck?"});
  // The boundaries of the turns before a summary are gone; the turn after it counts.
  Error gone = app_->tab_ends().resets().SummarizeUpTo(1);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone.Text(), "summarize unavailable for turn 1 (resumed session)");
  Error up_to = app_->tab_ends().resets().SummarizeUpTo(2);
  ASSERT_FALSE(up_to) << up_to.Text();
  history = Contents(tab_->ctrl->History());
  EXPECT_EQ(std::count(history.begin(), history.end(), "where is the reef?"), 0);
  bool found = false;
  for (const std::string& h : history)
    found = found || h.find("Summary of earlier conversation (compacted up to here):") != std::string::npos;
  EXPECT_TRUE(found);
  EXPECT_EQ(history.back(), "noted: and the wreck?");
}

}  // namespace
}  // namespace kestrune::desktop
