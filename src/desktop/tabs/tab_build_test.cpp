/*
 * Runs real controller builds over the tab owners, with seams recording what the build's
 * neighbours are told. A test writes a configuration, makes a registered tab with ProjectTab,
 * builds it in the caller or as a task, then checks the tab, the recorded calls and the files.
 * Builds may run on other threads, so the records are kept in Seen behind one mutex. Tests that
 * build several tabs in one workspace remove each tab, close its controller and give back its
 * lease and host reference, so that the next case starts with nothing held.
 */
#include "desktop/tabs/runtime_removal_steps.h"
#include "desktop/tabs/tab_build.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "agent/store/branch_meta.h"
#include "agent/store/lease.h"
#include "agent/store/session_store.h"
#include "boot/options.h"
#include "boot/test_util.h"
#include "config/roots.h"
#include "desktop/app/tab_ends.h"
#include "desktop/app/tab_ends_owners_test_util.h"
#include "desktop/tabs/lease_holder_test_util.h"
#include "desktop/sessions/desktop_sessions.h"
#include "desktop/sessions/session_paths.h"
#include "desktop/sessions/topic_files.h"
#include "desktop/tabs/app_tab_host.h"
#include "desktop/tabs/shared_host.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_controllers.h"
#include "desktop/tabs/tab_persistence.h"
#include "desktop/tabs/tab_restore.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_sink_test_util.h"
#include "desktop/tabs/tab_steps.h"
#include "desktop/tabs/tab_turns.h"
#include "desktop/tabs/tabs_file.h"
#include "desktop/tabs/telemetry_retry.h"
#include "desktop/telemetry/sidecar.h"
#include "desktop/telemetry/test_events.h"
#include "desktop/telemetry/test_flush.h"
#include "event/event.h"
#include "i18n/messages.h"
#include "i18n/testing.h"
#include "proc/command.h"

namespace kestrune::desktop {
namespace {

using namespace std::chrono_literals;
using boot::testing::RecordingSink;
using boot::testing::TextReply;
using testing::LeaseHolder;

// The directory comes from a macro that the build of the tests must define as a string.
std::string FakeServer() {
  return std::string(KESTRUNE_PLUGIN_TESTDATA) + "/fake_mcp_server.py";
}

// What the neighbours of the build saw, recorded through the App's seams.
struct Seen {
  // Guards every field below: the seams write on the build's thread while a test reads or polls.
  std::mutex mu;
  std::vector<std::string> ready, notices, adopted, persisted, telemetry;
  // Empty until a build reaches the build_options seam; a later build overwrites it.
  std::optional<boot::Options> options;
  int indexed = 0;
  // Takes a pointer to a member and returns a copy, so one function reads the lists, the options
  // and the counter, and a test can compare the result without holding the lock.
  template <class T>
  T Get(T Seen::*field) {
    std::lock_guard lock(mu);
    return this->*field;
  }
};

// Fixture with one recording sink and one set of seams for all its tabs. It closes only the
// controllers of tabs still in the registry, so a test that removes a tab closes that controller
// itself.
class TabBuildTest : public boot::testing::BootTest {
 protected:
  TabBuildTest() {
    TabSeams seams;
    // Every tab's controller emits into the same sink, so a test with several tabs cannot tell
    // their events apart by sink.
    seams.controller_sink = [this](WorkspaceTab&) -> event::SinkPtr { return sink_; };
    seams.ready = [this](const std::string& id) { Add(&Seen::ready, id); };
    seams.notice = [this](WorkspaceTab&, event::Level, const std::string& text) {
      Add(&Seen::notices, text);
    };
    seams.adopt_event_sink = [this](WorkspaceTab&, const std::string& p) { Add(&Seen::adopted, p); };
    // The flag is kept as a suffix, so one string comparison checks both the path and whether the
    // file was there.
    seams.init_telemetry = [this](WorkspaceTab&, const std::string& p, bool existed) {
      Add(&Seen::telemetry, p + (existed ? " existing" : " new"));
    };
    seams.index_topic = [this](WorkspaceTab&) {
      std::lock_guard lock(seen_.mu);
      ++seen_.indexed;
      return true;
    };
    seams.build_options = [this](WorkspaceTab& t, boot::Options& o) {
      // With slow_tab_ empty every tab gets extra_, which is itself empty unless a test fills it.
      if (slow_tab_.empty() || t.id == slow_tab_) o.ExtraPlugins = extra_;
      {
        // The lock ends with this block, before the wait below; held through the wait, it would
        // stop another tab's build from recording anything.
        std::lock_guard lock(seen_.mu);
        seen_.options = o;
      }
      if (t.id == slow_tab_ && hold_slow_.valid()) hold_slow_.wait();
    };
    // The seams are handed over at construction, so they are complete before any tab can be built.
    app_ = std::make_unique<testing::TabEndsOwners>(testing::TabEndsOwners::Parts{
        .sessions = NewDesktopSessions({.project_tree_changed = [this] { ++tree_changes_; }}),
        .seams = std::move(seams)});
  }
  ~TabBuildTest() override {
    // Tasks call seams that use seen_ and the other members, and those are destroyed before app_,
    // which is declared first. The tasks must therefore have ended before the destructor's body
    // does.
    app_->tab_steps().WaitTabTasks();
    for (const auto& tab : app_->tab_registry().OrderedTabs())
      if (tab->ctrl) tab->ctrl->Close();
  }

  void Add(std::vector<std::string> Seen::*field, std::string v) {
    std::lock_guard lock(seen_.mu);
    (seen_.*field).push_back(std::move(v));
  }
  // Makes a tab on the fixture's workspace and registers it without building it. Registration
  // matters, since StartTabControllerBuild gives up on a tab the registry does not hold. All these
  // tabs share a workspace root, and with it the session directory and the shared host's key.
  std::shared_ptr<WorkspaceTab> ProjectTab(const std::string& model = "loop/m") {
    auto tab = std::make_shared<WorkspaceTab>();
    tab->id = "tab_" + std::to_string(++tabs_made_);
    tab->place.scope = "project";
    tab->place.workspace_root = work_.path();
    tab->settings.model = model;
    app_->tab_steps().AddTab(tab);
    return tab;
  }
  // The same directory the build uses for this workspace, so a file stored here can be found by
  // its bare name.
  std::string SessionDir() const { return config::ProjectSessionDir(work_.path()); }
  // A stored conversation: an old system prompt, a question and its answer.
  std::string StoredSession(const std::string& name) {
    std::filesystem::create_directories(SessionDir());
    auto s = agent::NewSession("the old system prompt");
    // The first pair fixes the element type; the second is then written with braces alone.
    for (auto [role, text] :
         {std::pair{"user", "what is the tide table word?"}, {"assistant", "the word is heron"}}) {
      provider::Message m;
      m.role = role;
      m.content = text;
      s->Add(std::move(m));
    }
    std::string path = SessionDir() + "/" + name;
    // A returned error is true when something failed, hence EXPECT_FALSE. ASSERT_FALSE would not
    // compile here, because it returns nothing from a function that returns a string.
    EXPECT_FALSE(agent::Save(*s, path));
    return path;
  }
  // A lease that this test's process takes.
  void ExpectNothingHeld(const WorkspaceTab& tab, const std::string& key) {
    EXPECT_EQ(tab.ctrl, nullptr);
    EXPECT_EQ(tab.session_lease, nullptr);
    EXPECT_EQ(tab.shared_host_key, "");
    EXPECT_EQ(app_->tab_runtimes().shared_hosts().SharedHostRefs(key), 0);
  }

  std::unique_ptr<testing::TabEndsOwners> app_;
  Seen seen_;
  std::vector<plugin::ServerLaunch> extra_;
  std::string slow_tab_;  // the tab that gets extra_; "" for every tab
  // While valid and unset, the slow tab's build waits just before it enters Build.
  std::shared_future<void> hold_slow_;
  // Atomic because the change may be reported from a build's thread while the test reads the
  // count.
  std::atomic<int> tree_changes_{0};
  int tabs_made_ = 0;
};

// Follows one successful build from start to end: the options given to Build, the state left on
// the tab, the calls to its neighbours, the tabs file, and the first request of the resumed
// conversation.
TEST_F(TabBuildTest, BuildsAndResumesTheSessionWithItsSettings) {
  WriteUserConfig();
  const std::string path = StoredSession("s1.jsonl");
  auto tab = ProjectTab();
  tab->session_path = "s1.jsonl";  // a relative saved path, pinned in the session directory
  tab->settings.effort = "high";
  tab->settings.token_mode = "eco";
  tab->settings.mode = "plan";
  tab->settings.tool_approval_mode = "auto";
  tab->place.topic_id = "topic_1";
  app_->controllers().builds().BuildTabController(tab);

  // The options handed to Build.
  auto opts = seen_.Get(&Seen::options);
  ASSERT_TRUE(opts.has_value());
  EXPECT_EQ(opts->Model, "loop/m");
  EXPECT_EQ(opts->EffortOverride, std::optional<std::string>("high"));
  EXPECT_EQ(opts->WorkspaceRoot, work_.path());
  // The tab said "eco"; the options carry the normalized name.
  EXPECT_EQ(opts->TokenMode, "economy");
  EXPECT_EQ(opts->SessionDir, SessionDir());
  // Looked up by the workspace root after the build, which shows that the controller was given the
  // registered host and not one of its own.
  EXPECT_EQ(opts->SharedHost, app_->tab_runtimes().shared_hosts().LookupSharedHost(work_.path()));
  EXPECT_EQ(opts->MutationLease, app_->tab_runtimes().shared_hosts().LookupSharedMutationLease(work_.path()));
  EXPECT_NE(opts->SharedHost, nullptr);
  EXPECT_EQ(opts->Sink, sink_);

  // The tab, ready on its session with its settings.
  ASSERT_EQ(tab->build.startup_err, "");
  ASSERT_NE(tab->ctrl, nullptr);
  EXPECT_TRUE(tab->build.ready);
  EXPECT_EQ(tab->label, tab->ctrl->Label());
  EXPECT_EQ(tab->shared_host_key, work_.path());
  // One open tab accounts for one reference.
  EXPECT_EQ(app_->tab_runtimes().shared_hosts().SharedHostRefs(work_.path()), 1);
  EXPECT_EQ(tab->ctrl->SessionPath(), path);
  ASSERT_NE(tab->session_lease, nullptr);
  // The lease excludes a second holder even within this process, and the error's type shows that
  // the refusal is about the lease and not about reading the file.
  EXPECT_TRUE(agent::TryAcquireSessionLease(path).error().As<agent::SessionLeaseError>() != nullptr);
  EXPECT_TRUE(tab->ctrl->PlanMode());
  EXPECT_FALSE(tab->ctrl->AutoApproveTools());
  // Setting the mode resets the approval mode, so "auto" is still here only because
  // PrepareTabController sets it after the mode.
  EXPECT_EQ(tab->ctrl->ToolApprovalMode(), "auto");
  auto history = tab->ctrl->History();
  // System prompt, question and answer make three; the assertion keeps the indexes below in range.
  ASSERT_GE(history.size(), 3u);
  EXPECT_EQ(history[0].role, "system");
  EXPECT_NE(history[0].content, "the old system prompt");  // the fresh prompt
  EXPECT_EQ(history[2].content, "the word is heron");
  // The tab was given the bare name s1.jsonl, and its neighbours get the full path.
  EXPECT_EQ(seen_.Get(&Seen::adopted), std::vector<std::string>{path});
  EXPECT_EQ(seen_.Get(&Seen::telemetry), std::vector<std::string>{path + " existing"});
  EXPECT_EQ(seen_.Get(&Seen::indexed), 1);
  EXPECT_EQ(tree_changes_.load(), 1);
  EXPECT_EQ(seen_.Get(&Seen::ready), std::vector<std::string>{tab->id});
  EXPECT_TRUE(seen_.Get(&Seen::notices).empty());
  // The tabs file holds the settled model and the session.
  auto file = DecodeTabsFile(fileutil::testing::ReadFileOrDie(home_.Join("state/desktop-tabs.json")));
  ASSERT_EQ(file.tabs.size(), 1u);
  EXPECT_EQ(file.tabs[0].model, "loop/m");
  EXPECT_EQ(file.tabs[0].session_path, path);

  // The resumed conversation reaches the model service (in plan mode the answer
  // then waits for the plan's approval).
  server_.Push(TextReply("still heron"));
  tab->ctrl->Submit("and again?");
  // The approval comes after the model's answer, so the request is certain to have been recorded
  // by the time it is read below.
  ASSERT_TRUE(sink_->WaitFor(event::Kind::kApprovalRequest));
  auto got = server_.received();
  ASSERT_EQ(got.size(), 1u);
  // The stored answer is sent on, while the stored system prompt has been replaced and is not.
  EXPECT_NE(got[0].body.find("the word is heron"), std::string::npos);
  EXPECT_EQ(got[0].body.find("the old system prompt"), std::string::npos);
}

// A tab's session tells the user's permission-request hook (a real bash script that
// keeps its standard input) of a call put to the person, who still decides it.
TEST_F(TabBuildTest, AnApprovalRaisesTheUsersPermissionRequestHook) {
  // In "ask" mode the bash call has to wait for a person, and that wait is what raises the hook.
  WriteUserConfig("[permissions]\nmode = \"ask\"\n");
  const std::string mark = home_.Join("permission.json");
  const std::string script = home_.Join("permission.sh");
  // The script writes to a temporary name and then renames it, so the wait below, which looks only
  // for the final name, cannot find a half-written file.
  boot::testing::WriteFile(script,
                           "#!/bin/bash\ncat > '" + mark + ".tmp' && mv '" + mark + ".tmp' '" + mark + "'\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  boot::testing::WriteFile(
      home_.Join("config/settings.json"),
      Json{{"hooks", {{"PermissionRequest", Json::array({{{"command", script}}})}}}}.dump());
  // Two replies for one turn: the first asks for the tool, the second ends the turn once the
  // tool's result has been sent back.
  server_.Push(boot::testing::ToolCallReply("call-1", "bash", Json{{"command", "touch made.txt"}}));
  server_.Push(TextReply("made"));
  auto tab = ProjectTab();
  app_->controllers().builds().BuildTabController(tab);
  ASSERT_NE(tab->ctrl, nullptr) << tab->build.startup_err;
  tab->ctrl->Submit("make a file");
  ASSERT_TRUE(sink_->WaitFor(event::Kind::kApprovalRequest));
  // The hook runs beside the prompt; a bound far above any loaded run.
  const auto until = std::chrono::steady_clock::now() + 60s;
  // The loop also ends quietly at the time limit; the assertion after it is what fails then.
  while (!std::filesystem::exists(mark) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(std::filesystem::exists(mark));
  const Json payload = Json::parse(fileutil::testing::ReadFileOrDie(mark));
  EXPECT_EQ(payload["event"], "PermissionRequest");
  EXPECT_EQ(payload["toolName"], "bash");
  EXPECT_EQ(payload["subject"], "touch made.txt");
  EXPECT_EQ(payload["toolArgs"], (Json{{"command", "touch made.txt"}}));
  // The hook has already run, yet the prompt still waits: being told of the request does not
  // decide it.
  EXPECT_TRUE(tab->ctrl->PendingPrompt());
  std::string id;
  for (const auto& e : sink_->events()) {
    if (e.kind == event::Kind::kApprovalRequest) id = e.approval.id;
  }
  // The answer must carry the id from the recorded event; the turn goes on only after it.
  EXPECT_TRUE(tab->ctrl->Approve(id, true, false, false));
  ASSERT_TRUE(sink_->WaitFor(event::Kind::kTurnDone));
  // The file shows that the approved command really ran, in the tab's workspace.
  EXPECT_TRUE(std::filesystem::exists(work_.Join("made.txt")));
}

TEST_F(TabBuildTest, FallbackModelNoticeOnlyForATabWithAModelOfItsOwn) {
  WriteUserConfig();
  // Both cases settle on loop/m. Only the tab that named gone/x has something to be told; an empty
  // model merely takes the default.
  struct Case {
    std::string own;
    std::vector<std::string> notices;
  };
  const Case cases[] = {
      {"gone/x", {"model \"gone/x\" is no longer available; switched to loop/m"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(seen_.mu);
      // The fixture lives through all the cases, so earlier notices would otherwise be counted
      // again.
      seen_.notices.clear();
    }
    auto tab = ProjectTab(c.own);
    app_->controllers().builds().BuildTabController(tab);
    EXPECT_EQ(tab->build.startup_err, "") << c.own;
    EXPECT_EQ(tab->settings.model, "loop/m") << c.own;
    EXPECT_EQ(seen_.Get(&Seen::notices), c.notices) << c.own;
    // Removal takes the tab out of the registry, where the fixture's destructor would have found
    // it, so the controller, the lease and the host reference are given back by hand.
    app_->tab_ends().removal_steps().MarkTabRemoved(tab);
    tab->ctrl->Close();
    tab->session_lease.reset();
    app_->tab_runtimes().shared_hosts().ReleaseSharedHost(tab->shared_host_key);
  }
}

// A model whose provider has no key is said at the tab's start in the interface's
// language, with where the key goes or the model the tab went on with; the names
// stay as written.
TEST_F(TabBuildTest, AModelWhoseProviderHasNoKeyIsSaidInTheInterfacesLanguage) {
  // A service away from this machine asks for a key; this one is never reached.
  const std::string bare =
      "[[providers]]\nname = \"bare\"\nkind = \"openai\"\nbase_url = \"https://models.invalid/v1\"\n"
      "model = \"m\"\napi_key_env = \"BARE_KEY_NEVER_SET\"\n";
  struct Case {
    const i18n::Messages* language;
    std::string config;  // after the providers
    std::string want;
  };
  // With "switched" the default loop/m is usable, so the tab moves there. With "alone" the default
  // is the same bare/m the tab asked for, so there is nothing to move to and the notice says where
  // the key goes.
  const std::string switched = "default_model = \"loop/m\"\n" + ProviderTable("loop", "m") + bare;
  const std::string alone = "default_model = \"bare/m\"\n" + bare;
  const Case cases[] = {
      {&i18n::English(), switched, "model \"bare/m\" cannot be used: provider \"bare\" has no key; switched to loop/m"},
      {&i18n::SimplifiedChinese(), switched, "模型 \"bare/m\" 无法使用：提供商 \"bare\" 没有密钥，已切换到 loop/m"},
      {&i18n::TraditionalChinese(), switched, "模型 \"bare/m\" 無法使用：供應商 \"bare\" 沒有金鑰，已切換到 loop/m"},
      {&i18n::English(), alone, "model \"bare/m\" cannot be used: provider \"bare\" has no key — add it in Settings › Models"},
      {&i18n::SimplifiedChinese(), alone, "模型 \"bare/m\" 无法使用：提供商 \"bare\" 没有密钥，请在“设置 › 模型”中添加"},
      {&i18n::TraditionalChinese(), alone, "模型 \"bare/m\" 無法使用：供應商 \"bare\" 沒有金鑰，請在「設定 › 模型」中新增"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // Must stay alive through the build, since the notice is worded while the build runs.
    i18n::testing::ScopedInterface said(*c.language);
    // Each build loads the configuration anew, so rewriting the file is enough to change the case.
    boot::testing::WriteFile(home_.Join("config/config.toml"), c.config);
    {
      std::lock_guard lock(seen_.mu);
      seen_.notices.clear();
    }
    auto tab = ProjectTab("bare/m");
    app_->controllers().builds().BuildTabController(tab);
    EXPECT_EQ(seen_.Get(&Seen::notices), std::vector<std::string>{c.want});
    app_->tab_ends().removal_steps().MarkTabRemoved(tab);
    // The case is about the notice and does not require that a controller was built.
    if (tab->ctrl) tab->ctrl->Close();
    tab->session_lease.reset();
    app_->tab_runtimes().shared_hosts().ReleaseSharedHost(tab->shared_host_key);
  }
}

// A folder where the tab's conversation file was: the tab starts a new conversation,
// leaves the folder as it was and says so in the interface's language, naming it.
TEST_F(TabBuildTest, AFolderWhereTheConversationWasIsSaidInTheInterfacesLanguage) {
  WriteUserConfig();
  struct Case {
    const i18n::Messages* language;
    std::string name;
    std::string before, after;  // around the folder's path
  };
  const Case cases[] = {
      {&i18n::English(), "en", "The earlier conversation could not be read, so this tab starts a new one; its file was left as it was (",
       " is a folder, not a conversation's file)."},
      {&i18n::SimplifiedChinese(), "zh", "无法读取之前的对话，此标签页将开始新的对话；原文件保持不变（", " 是一个文件夹，不是对话文件）。"},
      {&i18n::TraditionalChinese(), "zh-TW", "無法讀取先前的對話，此分頁將開始新的對話；原檔案保持不變（", " 是一個資料夾，不是對話檔案）。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    i18n::testing::ScopedInterface said(*c.language);
    // Each case has a folder of its own, since the folders are left in place.
    const std::string folder = SessionDir() + "/" + c.name + ".jsonl";
    std::filesystem::create_directories(folder);
    // A file inside makes it visible, at the end of the case, if the folder was emptied or
    // replaced.
    boot::testing::WriteFile(folder + "/kept.txt", "the person's own");
    auto tab = ProjectTab();
    // TabBuildPinnedSession returns no session for a folder but fills in the reason, which ends up
    // between the two halves of the expected text.
    tab->session_path = folder;
    app_->controllers().builds().BuildTabController(tab);
    ASSERT_NE(tab->ctrl, nullptr) << tab->build.startup_err;
    std::vector<std::string> held;
    // This notice is read from the tab's own held notices, not from the notice seam.
    for (const HeldTabNotice& n : tab->held_notices.List()) held.push_back(n.text);
    EXPECT_EQ(held, std::vector<std::string>{c.before + folder + c.after});
    // Its words in each language go with it, so the page turns it when the person
    // switches.
    std::map<std::string, std::string> forms;
    // All three languages are expected in every case, keyed by their codes, whichever one is in
    // use.
    for (const Case& other : cases) forms[other.name] = other.before + folder + other.after;
    ASSERT_EQ(tab->held_notices.List().size(), 1u);
    EXPECT_EQ(tab->held_notices.List()[0].forms, forms);
    // The new conversation has a path of its own, so saving it cannot touch the folder.
    EXPECT_NE(tab->session_path, folder);
    EXPECT_EQ(fileutil::testing::ReadFileOrDie(folder + "/kept.txt"), "the person's own");
    app_->tab_ends().removal_steps().MarkTabRemoved(tab);
    tab->ctrl->Close();
    tab->session_lease.reset();
    app_->tab_runtimes().shared_hosts().ReleaseSharedHost(tab->shared_host_key);
  }
}

// Each case stops the build at a different step, and all must end alike: ready, with the error
// shown, nothing held and the tab announced.
TEST_F(TabBuildTest, FailuresEndReadyWithTheErrorAndHoldNothing) {
  struct Case {
    std::string name;
    std::function<void(WorkspaceTab&)> arrange;
    std::string want;  // a part of StartupErr
  };
  // Declared outside the cases and filled by their arrange functions, so the leases are still held
  // while the build runs.
  std::unique_ptr<LeaseHolder> holder;
  std::unique_ptr<agent::SessionLease> own_lease;
  const Case cases[] = {
      {"configuration",
       [&](WorkspaceTab&) {
         // An array that is never closed, so the configuration cannot be parsed.
         boot::testing::WriteFile(home_.Join("config/config.toml"), "default_model = [\n");
       },
       "config"},
      {"build",
       [&](WorkspaceTab&) {
         // The file parses and the model resolves, so the failure comes later, from the provider's
         // unknown kind.
         boot::testing::WriteFile(home_.Join("config/config.toml"),
                                  "default_model = \"odd/m\"\n" + ProviderTable("odd", "m", "bogus"));
       },
       "provider: unknown kind \"bogus\""},
      {"lease held here",
       [&](WorkspaceTab& t) {
         // Replaces the broken configuration of the cases before, so that only the lease can fail.
         WriteUserConfig();
         t.session_path = StoredSession("held.jsonl");
         // Held by this very process, whereas the next case has another process hold it; both must
         // be refused.
         own_lease = std::move(*agent::TryAcquireSessionLease(t.session_path));
       },
       "session lease held by another runtime"},
      {"lease held by a child process",
       [&](WorkspaceTab& t) {
         WriteUserConfig();
         t.session_path = StoredSession("child.jsonl");
         holder = std::make_unique<LeaseHolder>(t.session_path);
       },
       "session lease held by another runtime: " + SessionDir() + "/child.jsonl"},
  };
  for (const Case& c : cases) {
    auto tab = ProjectTab(c.name == "build" ? "odd/m" : "loop/m");
    c.arrange(*tab);
    app_->controllers().builds().BuildTabController(tab);
    EXPECT_TRUE(tab->build.ready) << c.name;
    EXPECT_NE(tab->build.startup_err, "") << c.name;
    EXPECT_NE(tab->build.startup_err.find(c.want), std::string::npos)
        << c.name << ": " << tab->build.startup_err;
    ExpectNothingHeld(*tab, work_.path());
    // The announcements pile up over the cases, so the last one is compared.
    EXPECT_EQ(seen_.Get(&Seen::ready).back(), tab->id) << c.name;
  }
}

// A closed tab's usage record that the disk refused went to a retry owner, which
// holds the session's lease while it retries; a tab opening that session takes the
// record and the lease back instead of failing until the disk recovers.
TEST_F(TabBuildTest, AnOpeningTabTakesTheSessionBackFromItsRetryOwner) {
  WriteUserConfig();
  const std::string path = StoredSession("retried.jsonl");
  telemetry::testing::FakeTimers timers;
  auto closed = std::make_shared<WorkspaceTab>();
  closed->id = "tab_closed";
  closed->session_path = path;
  // The save function refuses every write, so the finished turn stays unsaved and there is
  // something to hand to a retry owner.
  closed->telemetry = telemetry::TabTelemetry::Create(
      {timers.Factory(),
       [](const std::string&, const telemetry::TabTelemetrySnapshot&) {
         return telemetry::TelemetrySaveResult{false, 0, Error::New("disk full")};
       },
       nullptr});
  // The closed tab must hold the lease beforehand, because the retry owner keeps the session
  // through it.
  closed->session_lease = std::move(*agent::TryAcquireSessionLease(path));
  telemetry::testing::FakeTab view;
  view.session_path = path;
  // A start and an end make one finished turn, the single run expected at the end.
  telemetry::testing::Emit(closed->telemetry, view, telemetry::testing::TurnStarted());
  telemetry::testing::Emit(closed->telemetry, view, telemetry::testing::TurnDone());
  // The flush has to fail, or no retry would be due.
  ASSERT_FALSE(closed->telemetry->FlushTelemetryNow(TelemetrySidecarPath(path)).ok());
  app_->tab_runtimes().telemetry_retries().ManageTelemetryRetryAfterFailure(closed, path);
  // Checks the starting point: without an owner here, the opening below would prove nothing.
  ASSERT_NE(app_->tab_runtimes().telemetry_retries().TelemetryRetryOwner(path), nullptr);

  auto tab = ProjectTab();
  tab->session_path = path;
  app_->controllers().builds().BuildTabController(tab);
  ASSERT_EQ(tab->build.startup_err, "");
  ASSERT_NE(tab->ctrl, nullptr);
  EXPECT_EQ(app_->tab_runtimes().telemetry_retries().TelemetryRetryOwner(path), nullptr);
  // Had the retry owner kept the lease, the build would have ended with the "held by another
  // runtime" error.
  ASSERT_NE(tab->session_lease, nullptr);
  ASSERT_NE(tab->telemetry, nullptr);
  EXPECT_EQ(tab->telemetry->TelemetrySnapshot().runs.size(), 1u) << "the unsaved turn came back";
  // The record came back still unsaved, so the new tab has to know that it must be written.
  EXPECT_TRUE(tab->telemetry->PersistenceState().dirty);
}

TEST_F(TabBuildTest, AReadOnlyTabTakesNoLease) {
  WriteUserConfig();
  auto tab = ProjectTab();
  tab->read_only = true;
  tab->session_path = StoredSession("channel.jsonl");
  // Another process holds the session, which would make the build of a writable tab fail.
  LeaseHolder holder(tab->session_path);
  app_->controllers().builds().BuildTabController(tab);
  ASSERT_EQ(tab->build.startup_err, "");
  ASSERT_NE(tab->ctrl, nullptr);
  // The controller is bound to the session all the same; only the lease is left out.
  EXPECT_EQ(tab->ctrl->SessionPath(), tab->session_path);
  EXPECT_EQ(tab->session_lease, nullptr);
}

// A tab closed while its build waits in Build for a slow server: no announcement,
// and neither a shared-host reference nor a lease is left behind. Another tab's
// build meanwhile does not wait for it.
TEST_F(TabBuildTest, ATabClosedDuringBuildGetsNothingAndLeaksNothing) {
  WriteUserConfig();
  const std::string fake_dir = home_.Join("fake");
  std::filesystem::create_directories(fake_dir);
  plugin::ServerLaunch slow;
  slow.name = "slow";
  slow.command = "python3";
  slow.args = {FakeServer()};
  slow.env = {{"FAKE_DIR", fake_dir}, {"FAKE_INIT_DELAY", "30"}};
  extra_ = {slow};
  // With a runtime context StartTabControllerBuild uses a task. Without one it would build in the
  // caller, and this test would wait forever on a future that it sets itself further down.
  static_cast<AppTabHost&>(app_->tab_host()).SetRuntimeContext(Context::Background());
  auto tab = ProjectTab();
  // Set before the build starts, because the build_options seam reads slow_tab_ and hold_slow_
  // without a lock.
  slow_tab_ = tab->id;
  std::promise<void> release;
  hold_slow_ = release.get_future().share();
  app_->controllers().builds().StartTabControllerBuild(tab);

  // The other tab is built while the first one's build is held at the door of
  // Build, however long either takes on a loaded machine.
  auto other = ProjectTab();
  // A workspace of its own gives this tab its own shared host, so the two builds have no host in
  // common.
  other->place.workspace_root = home_.Join("other");
  std::filesystem::create_directories(other->place.workspace_root);
  app_->controllers().builds().StartTabControllerBuild(other);
  testing::WaitUntil([&] { return !seen_.Get(&Seen::ready).empty(); });
  // Exactly one announcement: the second tab finished while the first was held.
  EXPECT_EQ(seen_.Get(&Seen::ready), std::vector<std::string>{other->id});
  EXPECT_FALSE(tab->build.ready);

  // The server has started: the build is inside Build, waiting for it.
  release.set_value();
  ASSERT_TRUE(testing::WaitUntil([&] { return std::filesystem::exists(fake_dir + "/starting"); }));
  EXPECT_FALSE(tab->build.ready);

  app_->tab_ends().removal_steps().MarkTabRemoved(tab);
  // Returns once the cancelled build has ended, so the checks below see its final state and no
  // late announcement can slip past them.
  app_->tab_steps().WaitTabTasks();
  EXPECT_EQ(seen_.Get(&Seen::ready), std::vector<std::string>{other->id});
  ExpectNothingHeld(*tab, work_.path());
  // Giving back the closed tab's reference must leave the other workspace's count alone.
  EXPECT_EQ(app_->tab_runtimes().shared_hosts().SharedHostRefs(other->place.workspace_root), 1);
  // The other tab is given back here so that the check for child processes below covers everything
  // the test started.
  other->ctrl->Close();
  other->session_lease.reset();
  app_->tab_runtimes().shared_hosts().ReleaseSharedHost(other->place.workspace_root);
  // Removal took the cancel function off the tab when it called it.
  EXPECT_EQ(tab->build.cancel, nullptr);
  EXPECT_TRUE(boot::testing::ChildProcesses().empty());
}

TEST_F(TabBuildTest, AFinishingBuildClearsOnlyItsOwnCancelFunction) {
  boot::testing::WriteFile(home_.Join("config/config.toml"), "default_model = [\n");  // fails fast
  // The build is run as generation 1. A tab at 1 still belongs to it, so the function is cleared;
  // a tab at 2 has a newer build, whose function must stay.
  struct Case {
    uint64_t tab_generation;
    bool cleared;
  };
  for (Case c : {Case{1, true}, Case{2, false}}) {
    auto tab = ProjectTab();
    bool newer_called = false, own_called = false;
    tab->build.generation = c.tab_generation;
    // Stands for the function registered on the tab, kept apart from the build's own so that the
    // test can tell which one was called.
    tab->build.cancel = [&] { newer_called = true; };
    app_->controllers().builds().BuildTabControllerWithContext(tab, nullptr, Context::Background(), 1,
                                                            [&] { own_called = true; });
    EXPECT_EQ(tab->build.cancel == nullptr, c.cleared) << c.tab_generation;
    EXPECT_TRUE(own_called);  // a failed build ends its own context
    // Clearing the registered function only drops it; calling it would end a newer build's
    // context.
    EXPECT_FALSE(newer_called);
  }
}

}  // namespace
}  // namespace kestrune::desktop
