/*
 * Checks when a blank conversation is reused, when a new one is opened, and which session files
 * may be discarded. Each case registers hand-made tabs through AddTab, with a FixedSession
 * standing for a built controller or null for one still to be built, then calls the blank tabs'
 * owner and compares the tab returned, the number of open tabs and the project tree announcements.
 * Tables of cases call Reset between rows, which renews the owners but keeps the state roots on
 * disk, so topics and files from earlier rows remain.
 */
#include "desktop/tabs/blank_tab.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/store/branch_meta.h"
#include "base/filepath.h"
#include "base/strings.h"
#include "config/config.h"
#include "config/roots.h"
#include "desktop/core/state_test_util.h"
#include "desktop/sessions/desktop_sessions.h"
#include "desktop/sessions/session_paths.h"
#include "desktop/sessions/session_stub_test.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/tabs/blank_tabs.h"
#include "desktop/tabs/runtime_removal_steps.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_meta.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_owners_test_util.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_steps.h"
#include "event/event.h"
#include "i18n/messages.h"
#include "i18n/testing.h"
#include "store/session_files.h"

namespace kestrune::desktop {
namespace {

namespace fs = std::filesystem;

// One JSON message per line. The user line is what makes this a conversation; kSystemOnly has the
// system line alone and still counts as blank.
const std::string kUserTurn =
    "{\"role\":\"system\",\"content\":\"sys\"}\n{\"role\":\"user\",\"content\":\"hello\"}\n";
const std::string kSystemOnly = "{\"role\":\"system\",\"content\":\"sys\"}\n";

provider::Message Msg(const char* role, const char* content) {
  provider::Message m;
  m.role = role;
  m.content = content;
  return m;
}

// A controller that reports the runtime state and history a case gives it.
class FixedSession : public control::stub::StubSession {
 public:
  // Both values are fixed at construction, so a case can pair any runtime state with any history,
  // such as a running turn whose history is still blank.
  FixedSession(control::RuntimeStatus status, std::vector<provider::Message> history)
      : status_(status), history_(std::move(history)) {}
  control::RuntimeStatus RuntimeStatus() const override { return status_; }
  std::vector<provider::Message> History() const override { return history_; }

 private:
  control::RuntimeStatus status_;
  std::vector<provider::Message> history_;
};

class BlankTabTest : public testing::PrivateRootsTest {
 protected:
  BlankTabTest() { Reset(); }
  // Waits in the destructor body, before the members go, so that no tab task still runs when the
  // owners and the services are destroyed.
  ~BlankTabTest() override { tabs_->tab_steps().WaitTabTasks(); }

  // Fresh tab owners over the same state roots, for the next case of a table.
  void Reset() {
    // The old owners' tasks must end before those owners are destroyed below. On the first call,
    // from the constructor, there are none yet.
    if (tabs_) tabs_->tab_steps().WaitTabTasks();
    sessions_ = NewDesktopSessions({.project_tree_changed = [this] { ++tree_changes_; }});
    // A build announces the topic it indexes as well; counted here are the blank
    // tabs' own announcements.
    TabSeams seams;
    seams.index_topic = [](WorkspaceTab&) { return false; };
    // Destroys the old owners before the new ones are built. Assigning the new pointer directly
    // would construct the second set while the first was still alive over the same state roots.
    tabs_ = nullptr;
    tabs_ = std::make_unique<testing::TabOwners>(
        testing::TabOwners::Parts{.sessions = sessions_, .seams = std::move(seams)});
  }

  std::string Project(const std::string& name) {
    std::string root = dir_.Join(name);
    fs::create_directories(root);
    return root;
  }

  // A registered tab with a controller (or none) and a session file holding text.
  std::shared_ptr<WorkspaceTab> AddTab(const std::string& id, const std::string& scope,
                                       const std::string& root, const std::string& topic,
                                       std::shared_ptr<control::SessionAPI> ctrl,
                                       const std::string& session_text = "") {
    // The tab is filled in completely before AddTab registers it. Fields that a test sets
    // afterwards, such as read_only or topic_title, are changed on the registered object itself,
    // since the returned pointer is the same one.
    auto tab = std::make_shared<WorkspaceTab>();
    tab->id = id;
    tab->place.scope = scope;
    // A global tab takes the shared global root whatever root was passed, so callers give an empty
    // one.
    tab->place.workspace_root = scope == "global" ? GlobalTabWorkspaceRoot() : root;
    tab->place.topic_id = topic;
    std::string dir = sessions_->DesktopSessionDir(tab->place.workspace_root);
    fs::create_directories(dir);
    tab->session_path = filepath::Join(dir, id + ".jsonl");
    // Written even when the text is empty: a zero-byte file counts as blank, while a missing one
    // counts as content.
    Write(tab->session_path, session_text);
    tab->ctrl = std::move(ctrl);
    tabs_->tab_steps().AddTab(tab);
    return tab;
  }

  // The defaults describe an idle controller with one system message, which is blank. A case
  // overrides just the part that should prevent reuse.
  static std::shared_ptr<control::SessionAPI> Ctrl(control::RuntimeStatus status = {},
                                                   std::vector<provider::Message> history = {
                                                       Msg("system", "sys")}) {
    return std::make_shared<FixedSession>(status, std::move(history));
  }

  // Reset leaves this count alone, so tests that check it count from the start of the test.
  std::atomic<int> tree_changes_{0};
  std::shared_ptr<SessionsService> sessions_;
  // Declared after the services and the counter, so it is destroyed before them; the callback that
  // increments the counter cannot outlive it through these owners.
  std::unique_ptr<testing::TabOwners> tabs_;
};

TEST_F(BlankTabTest, TwoCallsGiveOneTabAlsoWhileItBuilds) {
  std::string root = Project("alpha");
  // The spaces around the scope and the trailing slash are deliberate: the tab must come back with
  // the plain root, and the later call with the plain spelling must find the same tab.
  auto first = tabs_->blank_tabs().EnsureBlankTab(" project ", root + "/");
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_TRUE(first->active);
  EXPECT_EQ(first->workspace_root, root);
  EXPECT_EQ(first->topic_title, kBlankTopicTitle);
  // The session file exists from the start with no bytes in it, the state in which a tab without a
  // controller is judged blank.
  EXPECT_EQ(fs::file_size(first->session_path), 0u);
  EXPECT_TRUE(strings::HasSuffix(first->session_path, "-" + config::Default().default_model + ".jsonl"))
      << first->session_path << ": named after the captured model";
  EXPECT_EQ(sessions_->OrderedTopicIDs("project", root), std::vector<std::string>{first->topic_id});
  EXPECT_EQ(sessions_->TopicTitleSource(root, first->topic_id), "auto");
  auto meta = agent::LoadBranchMeta(first->session_path);
  ASSERT_TRUE(meta && meta->found);
  EXPECT_EQ(meta->meta.topic_id, first->topic_id);
  ASSERT_NE(tabs_->tab_registry().TabByID(first->id)->ctrl, nullptr)
      << "the second call asks the built controller";

  // Through the page's binding too.
  shell::Methods methods = tabs_->Methods();
  // Goes through the method table with JSON arguments, so the reply is read by key instead of as a
  // struct.
  auto again = methods.at("EnsureBlankTab")(Context::Background(), Json::array({"project", root}));
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ((*again)["id"], first->id);
  EXPECT_EQ(tabs_->tab_registry().OrderedTabs().size(), 1u);
  EXPECT_EQ(tree_changes_, 1) << "a reused tab changes no project tree";

  // A tab whose controller is not built yet is judged by its empty session file.
  auto building = AddTab("tab_building", "global", "", "topic_g", nullptr);
  // A scope other than "project" is treated as global here and the root beside it is ignored,
  // which is why the global tab added above is found.
  auto global = tabs_->blank_tabs().EnsureBlankTab("anything", "ignored");
  ASSERT_TRUE(global.has_value()) << global.error().Text();
  EXPECT_EQ(global->id, building->id);
  EXPECT_TRUE(global->active);
  EXPECT_EQ(tabs_->tab_registry().OrderedTabs().size(), 2u);

  // A root of spaces alone counts as missing for a project and is refused, not taken as the global
  // scope.
  EXPECT_EQ(tabs_->blank_tabs().EnsureBlankTab("project", "  ").error().Text(), "workspaceRoot is required");
}

TEST_F(BlankTabTest, OnlyAnIdleTabOfTheTargetWithoutConversationIsReused) {
  std::string root = Project("beta");
  control::RuntimeStatus running, pending, job;
  // Each status sets one field, so that each of the three reasons for being busy is shown to
  // prevent reuse by itself.
  running.Running = true;
  pending.PendingPrompt = true;
  job.BackgroundJobs = 1;
  struct Case {
    const char* name;
    std::string scope, root;
    std::shared_ptr<control::SessionAPI> ctrl;
    std::string session_text;
    // Whether the prepared tab itself must come back. Where false, a second tab must open beside
    // it.
    bool reused;
  } cases[] = {
      {"idle, system messages only", "project", root, Ctrl(), "", true},
      {"no controller yet, system-only file", "project", root, nullptr, kSystemOnly, true},
      {"a user message", "project", root, Ctrl({}, {Msg("system", "s"), Msg("user", "hi")}), "", false},
      {"no controller yet, a user message on disk", "project", root, nullptr, kUserTurn, false},
      {"no controller yet, an unreadable file", "project", root, nullptr, "not json\n", false},
      {"a running turn", "project", root, Ctrl(running), "", false},
      {"a pending prompt", "project", root, Ctrl(pending), "", false},
      {"a background job", "project", root, Ctrl(job), "", false},
      {"another spelling of the root", "project", root + "/.", Ctrl(), "", false},
      {"the global scope", "global", "", Ctrl(), "", false},
  };
  // The two rows that expect reuse cover both ways of judging: by the history of a built
  // controller and by the session file when there is none. In the busy rows the history and the
  // file are blank, so the status alone decides. The "/." row names the same folder, yet the tab's
  // stored root differs as text from the one asked for, so it is not matched.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    auto tab = AddTab("tab_case", c.scope, c.root, "topic_case", c.ctrl, c.session_text);
    auto got = tabs_->blank_tabs().EnsureBlankTab("project", root);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    // Compares two truth values, so one line checks both directions: the same id where reuse is
    // expected, a different id where it is not.
    EXPECT_EQ(got->id == tab->id, c.reused);
    EXPECT_EQ(tabs_->tab_registry().OrderedTabs().size(), c.reused ? 1u : 2u);
  }
}

TEST_F(BlankTabTest, AListedBlankTopicWithoutTabOrContentIsUsedBeforeANewOne) {
  std::string root = Project("gamma");
  sessions_->AddProject(root);
  // ASSERT_FALSE passes when the returned error is empty. Its failure leaves just this lambda, not
  // the test, which would go on with a topic missing.
  auto list = [&](const std::string& topic, const std::string& title) {
    ASSERT_FALSE(sessions_->SetTopicTitleWithSource(root, topic, title, "auto"));
    sessions_->PrependTopicInProjectsFile(root, topic);
  };
  // Of the four topics only topic_free meets every condition. topic_open has a tab, topic_used has
  // a conversation on disk, and topic_named has a title other than the blank one.
  list("topic_free", std::string(kBlankTopicTitle));
  list("topic_open", std::string(kBlankTopicTitle));
  list("topic_used", std::string(kBlankTopicTitle));
  list("topic_named", "Notes");
  // topic_open has a busy tab, so it is neither reused nor opened twice.
  control::RuntimeStatus running;
  running.Running = true;
  AddTab("tab_busy", "project", root, "topic_open", Ctrl(running));
  // topic_used has a session with a conversation in the project's session directory.
  std::string dir = sessions_->DesktopSessionDir(root);
  std::string used = filepath::Join(dir, "used.jsonl");
  Write(used, kUserTurn);
  agent::BranchMeta bm;
  bm.topic_id = "topic_used";
  // The session file does not name its topic; this metadata ties it to topic_used. Without it,
  // topic_used would look as free as topic_free.
  ASSERT_FALSE(agent::SaveBranchMeta(used, bm));

  auto got = tabs_->blank_tabs().EnsureBlankTab("project", root);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->topic_id, "topic_free");
  EXPECT_EQ(sessions_->OrderedTopicIDs("project", root).size(), 4u) << "no topic was made";
  // The count is exactly one, so listing the project and its topics above announced nothing
  // through this callback.
  EXPECT_EQ(tree_changes_, 1) << "a new tab announces the project tree";

  // Without a listed blank topic a new one is made and listed first, for the global
  // scope too.
  auto global = tabs_->blank_tabs().EnsureBlankTab("global", "");
  ASSERT_TRUE(global.has_value()) << global.error().Text();
  EXPECT_TRUE(strings::HasPrefix(global->topic_id, "topic_"));
  // The new topic must lead the global list. The announcement count then goes from 1 to 2, one for
  // each tab opened.
  EXPECT_EQ(sessions_->OrderedTopicIDs("global", "").front(), global->topic_id);
  EXPECT_EQ(tree_changes_, 2);
}

TEST_F(BlankTabTest, AReusedTabLosesAnAutomaticTitleAndKeepsAManualOne) {
  struct Case {
    const char* source;
    // The title expected afterwards, which also selects the starting one: the blank title means
    // the topic starts with a derived title that must be dropped, while any other text is itself
    // the starting title and must survive.
    std::string want;
  } cases[] = {{"auto", std::string(kBlankTopicTitle)}, {"manual", "Kept by hand"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    Reset();
    std::string title = c.want == kBlankTopicTitle ? "Derived from a first line" : c.want;
    ASSERT_FALSE(sessions_->SetTopicTitleWithSource("", "topic_t", title, c.source));
    auto tab = AddTab("tab_titled", "global", "", "topic_t", Ctrl());
    // The title is held twice, in the topic store and on the tab. Both start out alike, and the
    // checks below read both, so resetting one without the other fails.
    tab->place.topic_title = title;
    auto got = tabs_->blank_tabs().EnsureBlankTab("global", "");
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->id, tab->id);
    EXPECT_EQ(got->topic_title, c.want);
    EXPECT_EQ(sessions_->TopicTitleForTab("global", "", "topic_t"), c.want);
  }
}

TEST_F(BlankTabTest, TransientBlankSessions) {
  control::RuntimeStatus running;
  running.Running = true;
  struct Case {
    const char* name;
    std::string topic, session_text;
    std::shared_ptr<control::SessionAPI> ctrl;
    // read_only is input, set on the tab before the question; transient is the expected answer,
    // true when a path must be returned.
    bool read_only, transient;
  } cases[] = {
      {"an empty file", "", "", nullptr, false, true},
      {"system messages only", "", kSystemOnly, Ctrl(), false, true},
      {"a user message on disk", "", kUserTurn, nullptr, false, false},
      {"a user message not saved yet", "", "", Ctrl({}, {Msg("system", "s"), Msg("user", "hi")}), false,
       false},
      {"a running turn", "", "", Ctrl(running), false, false},
      {"read-only", "", "", nullptr, true, false},
      {"a topic", "topic_x", "", nullptr, false, false},
  };
  // The file and the controller are both able to veto: an empty file does not help when the
  // history holds an unsaved user message, and a blank history does not help while a turn runs.
  // The read-only and topic rows are otherwise blank, so they fail on that property alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    auto tab = AddTab("tab_t", "global", "", c.topic, c.ctrl, c.session_text);
    tab->read_only = c.read_only;
    auto path = tabs_->blank_tabs().TransientBlankSessionArtifactPath(tab);
    EXPECT_EQ(path.has_value(), c.transient);
    if (path) {
      EXPECT_EQ(*path, tab->session_path);
    }
  }
  Reset();
  // The tab has a blank file on disk, but its path is cleared next, so there is no artifact to
  // name and the answer must be empty.
  auto no_path = AddTab("tab_none", "global", "", "", nullptr);
  no_path->session_path = "";
  EXPECT_FALSE(tabs_->blank_tabs().TransientBlankSessionArtifactPath(no_path));
  auto missing = AddTab("tab_missing", "global", "", "", nullptr);
  fs::remove(missing->session_path);
  EXPECT_FALSE(tabs_->blank_tabs().TransientBlankSessionArtifactPath(missing))
      << "a missing file is not known to be blank";
}

TEST_F(BlankTabTest, DiscardingATransientSessionRemovesEveryFileItOwns) {
  // Opened for real rather than through AddTab, so that the session has a built controller and the
  // files that opening creates.
  auto opened = tabs_->tab_runtimes().opening().OpenGlobalTab("");
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  auto tab = tabs_->tab_registry().TabByID(opened->id);
  ASSERT_NE(tab->ctrl, nullptr) << tab->build.startup_err;
  auto path = tabs_->blank_tabs().TransientBlankSessionArtifactPath(tab);
  ASSERT_TRUE(path.has_value()) << "a built idle tab without a topic";
  std::string dir = filepath::Dir(*path);
  // The path without its extension is the common start of the session's files. The guardian file
  // below is named from it, and the final check looks for anything left with that start.
  std::string stem(strings::TrimSuffix(*path, ".jsonl"));
  std::string bystander = filepath::Join(dir, "other.jsonl");
  // A conversation in the same directory under another name, which shows that the discard goes by
  // session and does not empty the folder.
  Write(bystander, kUserTurn);
  Write(TelemetrySidecarPath(*path), "{}");
  Write(store::SessionGoalState(*path), "{}");
  Write(stem + ".guardian.jsonl", "");
  // Each directory gets a child, so removing them takes a recursive delete; one that handles only
  // empty directories would leave them behind.
  fs::create_directories(store::SessionCheckpointDir(*path) + "/1");
  fs::create_directories(store::SessionJobsDir(*path) + "/job_1");

  // The steps of a close, in order: the tab leaves the App, its controller closes and its lease
  // goes. Only then are the files discarded, when this tab no longer uses the session.
  tabs_->removal_steps().MarkTabRemoved(tab);
  tab->ctrl->Close();
  tab->session_lease.reset();  // a closed tab gives its lease back before the discard
  tabs_->blank_tabs().DiscardTransientBlankSessionArtifacts(*path);
  // Any entry starting with the stem fails the test, so files written by the opening itself are
  // covered as well as those added above.
  for (const auto& entry : fs::directory_iterator(dir))
    EXPECT_FALSE(strings::HasPrefix(entry.path().string(), stem)) << entry.path();
  EXPECT_TRUE(fs::exists(bystander));
  tabs_->blank_tabs().DiscardTransientBlankSessionArtifacts("");  // nothing to do
}

// A file where the global workspace's folder goes: a new global tab, blank or on a
// topic, is refused through the page's methods in the interface's language, with
// the place and the system's cause in that language too, and no tab is made.
TEST_F(BlankTabTest, AGlobalWorkspaceThatCannotBeMadeIsSaidInTheInterfacesLanguage) {
  const std::string root = GlobalWorkspaceRoot();
  // Creates the parent only, leaving the name of the workspace folder free for a regular file, so
  // that making the folder must fail.
  fs::create_directories(fs::path(root).parent_path());
  Write(root, "a file the person keeps here");
  struct Case {
    const i18n::Messages* language;
    std::string frame, step, cause;  // the words before the system's step, the step, its cause
  };
  // The three parts join into the whole message. In English that reads "create global workspace:
  // mkdir ROOT: not a directory", with ROOT standing for the path. The Chinese rows use full-width
  // colons and translate the step and the cause too.
  const Case cases[] = {
      {&i18n::English(), "create global workspace: ", "mkdir " + root + ": ", "not a directory"},
      {&i18n::SimplifiedChinese(), "创建全局工作区：", "创建文件夹 " + root + "：", "不是目录"},
      {&i18n::TraditionalChinese(), "建立全域工作區：", "建立資料夾 " + root + "：", "不是目錄"},
  };
  shell::Methods methods = tabs_->Methods();
  for (const Case& c : cases) {
    // Sets the interface language for one pass of the loop. The method table was made before it,
    // so the language has to be looked up when a call fails, not when the methods are bound.
    i18n::testing::ScopedInterface said(*c.language);
    for (const auto& [method, args] : {std::pair{"EnsureBlankTab", Json::array({"global", ""})},
                                       std::pair{"OpenGlobalTab", Json::array({""})}}) {
      SCOPED_TRACE(std::string(method) + " " + c.frame);
      auto got = methods.at(method)(Context::Background(), args);
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.frame + c.step + c.cause);
    }
  }
  // Checked after all six refusals, two methods in three languages, so a tab left behind by any of
  // them would show.
  EXPECT_TRUE(tabs_->tab_registry().OrderedTabs().empty());
  // The file in the way must keep its text: a refused opening neither replaces nor empties it.
  EXPECT_EQ(Read(root), "a file the person keeps here");
}

}  // namespace
}  // namespace kestrune::desktop
