// The fresh system prompt of a resumed conversation, and the rebuild of the active
// tab after a settings change, with real controllers from the real build against a
// model service on loopback.
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "agent/store/lease.h"
#include "agent/store/session_store.h"
#include "boot/build.h"
#include "control/controller.h"
#include "desktop/app/tab_ends.h"
#include "desktop/sessions/session_stub_test.h"
#include "desktop/settings/settings_area.h"
#include "desktop/settings/settings_writes.h"
#include "desktop/app/settings_ends_test_util.h"
#include "desktop/tabs/app_tab_host.h"
#include "desktop/tabs/fresh_system_prompt.h"
#include "desktop/tabs/runtime_removal_steps.h"
#include "desktop/tabs/tab_agent_settings.h"
#include "desktop/tabs/tab_steps.h"
#include "desktop/tabs/tab_turns.h"
#include "platform/shell/recording.h"
#include "provenance/reject_records.h"

namespace kestrune::desktop {
namespace {

using boot::testing::TextReply;
using testing::SettingsEndsTest;
using testing::WaitUntil;

// Checks which system prompt a conversation carries once its controller is replaced, and what
// state a tab is left in when a rebuild succeeds, fails or becomes stale. The prompt tests resume
// message lists through ResumeRecorder and compare both the session handed over and the
// controller's own history. The rebuild tests pass a change to ApplyConfigChange, which saves the
// user file before it rebuilds the active tab, so file, controller, lease and ready events are
// checked separately. The build_options seam sees the options of a build under mu_ and lets a test
// step in while that build is under way.
provider::Message Msg(std::string role, std::string content) {
  provider::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

// A real controller seen through History, Resume and SetSessionPath, keeping the
// session it was resumed with.
class ResumeRecorder : public control::stub::StubSession {
 public:
  explicit ResumeRecorder(std::shared_ptr<control::Controller> real) : real_(std::move(real)) {}
  std::vector<provider::Message> History() const override { return real_->History(); }
  void Resume(std::shared_ptr<agent::Session> session, std::string_view path) override {
    // The pointer is copied before the next line moves it on; the other way round, resumed would
    // be left null.
    resumed = session;
    real_->Resume(std::move(session), path);
  }
  void SetSessionPath(std::string_view path) override {
    set_path = std::string(path);
    real_->SetSessionPath(path);
  }
  std::shared_ptr<agent::Session> resumed;
  std::string set_path;

 private:
  std::shared_ptr<control::Controller> real_;
};

// Controllers made here are kept in built_ until the fixture ends, since a ResumeRecorder shares
// its controller but does not close it.
class FreshPromptTest : public SettingsEndsTest {
 protected:
  // Builds a controller for the model loop/m. Without with_prompt the system_prompt seam answers
  // with an empty string, which gives a controller that has no prompt of its own to put in place
  // of a stored one.
  std::shared_ptr<control::Controller> Controller(bool with_prompt) {
    boot::Options o = BaseOptions();
    o.Model = "loop/m";
    if (!with_prompt) o.seams.system_prompt = [](const auto&) -> Result<std::string> { return std::string(); };
    auto built = boot::Build(Context::Background(), std::move(o));
    EXPECT_TRUE(built) << built.error().Text();
    built_.push_back(*built);
    return *built;
  }
  ~FreshPromptTest() override {
    // Runs before the base fixture is torn down, so the controllers are closed while what they
    // were built on still exists.
    for (auto& c : built_) c->Close();
  }
  std::vector<std::shared_ptr<control::Controller>> built_;
};

TEST_F(FreshPromptTest, TheSixCases) {
  WriteUserConfig();
  std::filesystem::create_directories(SessionDir());
  // The expected prompt is read from a controller of the same build instead of being written out,
  // so the table stays right when the composed prompt changes.
  const std::string prompt = SystemPromptFrom(Controller(true)->History());
  ASSERT_FALSE(prompt.empty());
  provider::Message dressed = Msg("system", "the old prompt");
  dressed.reasoning_content = "thinking";
  dressed.reasoning_signature = "sig";
  dressed.tool_calls.push_back(provider::ToolCall{});
  dressed.tool_call_id = "call_1";
  dressed.name = "n";
  dressed.created_at = 42;
  dressed.checkpoint_turn = 3;
  dressed.checkpoint_association_id = "assoc";
  const std::vector<provider::Message> talk = {Msg("system", "the old prompt"), Msg("user", "hi"),
                                               Msg("assistant", "hello")};
  std::vector<provider::Message> talk_fresh = talk;
  // Only the content of the first message differs; the user's and the assistant's messages must
  // come through untouched.
  talk_fresh[0].content = prompt;
  // stored is what the file at the path holds beforehand, and when it is empty no file is written.
  // give_path decides whether the resume is told that path at all; want_record asks whether the
  // new session still knows what was persisted.
  struct Case {
    const char* name;
    bool controller_prompt = true;
    std::vector<provider::Message> messages;
    std::vector<provider::Message> stored;  // written to the path first when not empty
    bool give_path = false;
    std::vector<provider::Message> want;    // the controller's conversation afterwards
    bool want_record = false;               // resumed with the loaded session's record
  };
  std::vector<provider::Message> dressed_want = {dressed, Msg("user", "hi")};
  // What belonged to the old prompt's text goes with it: reasoning, signature, tool calls, tool
  // call id and name are emptied. The message's place in the conversation stays, so created_at 42,
  // checkpoint_turn 3 and the association "assoc" are still expected.
  dressed_want[0].content = prompt;
  dressed_want[0].reasoning_content.clear();
  dressed_want[0].reasoning_signature.clear();
  dressed_want[0].tool_calls.clear();
  dressed_want[0].tool_call_id.clear();
  dressed_want[0].name.clear();
  // A conversation without a system message gets one in front, so one message becomes two. The
  // last two rows resume the same three messages and expect the same result, but differ in the
  // file: if it matches, the persisted record is carried over; if its last message is "other", it
  // is not, because the record would describe another conversation.
  const Case cases[] = {
      {"no system message", true, {Msg("user", "hi")}, {}, false, {Msg("system", prompt), Msg("user", "hi")}},
      {"a controller without a prompt", false, talk, {}, false, talk},
      {"fields of the replaced prompt", true, {dressed, Msg("user", "hi")}, {}, false, dressed_want},
      {"the file but for its prompt", true, talk, talk, true, talk_fresh, true},
      {"a file that differs", true, talk, {talk[0], talk[1], Msg("assistant", "other")}, true, talk_fresh, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a path of its own, so a file saved for one is not found by the next.
    const std::string path = SessionDir() + "/fresh" + std::to_string(++n) + ".jsonl";
    if (!c.stored.empty()) {
      auto s = agent::NewSessionWithMessages(c.stored);
      ASSERT_FALSE(agent::Save(*s, path));
    }
    ResumeRecorder ctrl(Controller(c.controller_prompt));
    ResumeWithFreshSystemPrompt(&ctrl, c.messages, c.give_path ? path : "");
    ASSERT_NE(ctrl.resumed, nullptr);
    EXPECT_EQ(ctrl.resumed->Snapshot(), c.want);
    // The line above looks at the session that was handed over, this one at what the controller
    // made of it; they could differ if Resume were given one thing and kept another.
    EXPECT_EQ(ctrl.History(), c.want);
    EXPECT_EQ(ctrl.resumed->persisted().ok, c.want_record);
  }
  {
    SCOPED_TRACE("an empty conversation only sets the path");
    ResumeRecorder ctrl(Controller(true));
    ResumeWithFreshSystemPrompt(&ctrl, {}, SessionDir() + "/none.jsonl");
    // A null session proves that Resume was not called: with no messages there is nothing to put a
    // prompt on, and only the path is passed on.
    EXPECT_EQ(ctrl.resumed, nullptr);
    EXPECT_EQ(ctrl.set_path, SessionDir() + "/none.jsonl");
    ResumeWithFreshSystemPrompt(nullptr, talk, "x");  // no controller: nothing
  }
  {
    SCOPED_TRACE("an empty first system message resumes as stored");
    // An empty first system message is not filled in, and the later one is not taken for the
    // prompt either. Nothing changes, so the very same pointer comes back.
    auto stored = agent::NewSessionWithMessages({Msg("system", ""), Msg("user", "hi"), Msg("system", "later")});
    EXPECT_EQ(SessionWithFreshSystemPrompt(stored, prompt), stored);
    EXPECT_EQ(SessionWithFreshSystemPrompt(nullptr, prompt), nullptr);
    auto with = agent::NewSessionWithMessages(talk);
    auto fresh = SessionWithFreshSystemPrompt(with, prompt);
    // A replaced prompt yields another session object, which lets a caller tell by the pointer
    // whether anything was changed.
    ASSERT_NE(fresh, with);
    EXPECT_EQ(fresh->Snapshot(), talk_fresh);
  }
}

TEST_F(FreshPromptTest, ARestoredTabAndAModelChangeGoOnUnderTheNewPrompt) {
  WriteUserConfig(Other());
  auto tab = Tab();
  const std::vector<provider::Message> restored = tab->ctrl->History();
  // The lines below index the first message, so an empty history has to stop the test here.
  ASSERT_FALSE(restored.empty());
  EXPECT_EQ(restored[0].role, "system");
  EXPECT_NE(restored[0].content, "the old system prompt");
  EXPECT_FALSE(restored[0].content.empty());
  EXPECT_EQ(History(*tab), std::vector<std::string>{"remember the word heron"});
  // Holding the old controller also keeps its address in use, so the new one cannot be mistaken
  // for it in the comparison below.
  auto old = tab->ctrl;
  ASSERT_FALSE(app_->tab_agent_settings().SetModelForTab(tab->id, "other/m"));
  ASSERT_NE(tab->ctrl, old);
  std::vector<provider::Message> changed = tab->ctrl->History();
  ASSERT_FALSE(changed.empty());
  // The prompt must sit in the first message; the check after it rules out that it is merely the
  // stored one carried along.
  EXPECT_EQ(changed[0].content, SystemPromptFrom(changed));
  EXPECT_NE(changed[0].content, "the old system prompt");
  EXPECT_EQ(History(*tab), std::vector<std::string>{"remember the word heron"});
}

// The rebuild after a settings change, through ApplyConfigChange as every settings
// page reaches it, over a window.
class ConfigRebuildTest : public SettingsEndsTest {
 protected:
  // Answers with a key that appears nowhere else, so finding it in a build's options proves that
  // the build asked this service for its profile.
  class Profiles final : public SettingsService {
   public:
    std::optional<skill::RuntimeProfile> SkillRuntimeProfileForMode(std::string_view, bool student) override {
      skill::RuntimeProfile p;
      p.key = student ? "student" : "standard-under-test";
      return p;
    }
  };
  ConfigRebuildTest() {
    TabSeams seams;
    // Called for a build with its tab and options. Each call adds one entry to profiles_seen_, so
    // the length of that list is also the number of builds.
    seams.build_options = [this](WorkspaceTab& t, boot::Options& o) {
      std::lock_guard lock(mu_);
      profiles_seen_.push_back(o.SkillRuntimeProfile ? o.SkillRuntimeProfile->key : "");
      o.RejectSnapshotResolver = [](std::string_view, std::string_view, std::string_view)
          -> Result<provenance::RejectSnapshotAuthority> { return Fail(Error::New("resolver under test")); };
      resolvers_set_ += o.RejectSnapshotResolver != nullptr;
      // Comes last, so a test's own edit sees the options as the lines above left them. It runs
      // while mu_ is held.
      if (edit_options_) edit_options_(t, o);
    };
    MakeApp(
        testing::SettingsEndsOwners::Parts{.seams = std::move(seams), .settings = std::make_shared<Profiles>()});
  }
  void Start() { app_->Startup(window_); }
  // Reads the file from disk at each call, so it shows what was really saved; a file that cannot
  // be opened gives an empty string.
  std::string SavedUserFile() {
    std::ifstream in(home_.Join("config/config.toml"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Counts the agent:ready events whose payload is exactly this tab's id; those of other tabs do
  // not add to it.
  int Readies(const std::string& tab_id) {
    int n = 0;
    for (const auto& e : window_.Events()) n += e.name == "agent:ready" && e.payload == Json(tab_id);
    return n;
  }

  std::vector<std::string> profiles_seen_;  // under mu_
  int resolvers_set_ = 0;                   // under mu_
};

TEST_F(ConfigRebuildTest, TheConversationGoesOnUnderTheNewPromptWithTheSameOptionsAsTheFirstBuild) {
  WriteUserConfig();
  auto tab = Tab();
  Start();
  auto old = tab->ctrl;
  const std::string path = tab->session_path;
  ASSERT_FALSE(app_->settings().writes().ApplyConfigChange([](config::Config& cfg) {
    cfg.agent.system_prompt = "You keep herons and answer in one word.";
    return Error();
  }));
  ASSERT_NE(tab->ctrl, nullptr);
  EXPECT_NE(tab->ctrl, old);
  EXPECT_TRUE(tab->build.ready);
  EXPECT_EQ(tab->build.startup_err, "");
  // The rebuild changes the controller, not the conversation: tab and controller both stay on the
  // session file they had.
  EXPECT_EQ(tab->session_path, path);
  EXPECT_EQ(tab->ctrl->SessionPath(), path);
  EXPECT_NE(SystemPromptFrom(tab->ctrl->History()).find("You keep herons"), std::string::npos);
  EXPECT_EQ(History(*tab), std::vector<std::string>{"remember the word heron"});
  EXPECT_EQ(Readies(tab->id), 1);
  {
    std::lock_guard lock(mu_);
    // One entry for the first build and one for the rebuild. A rebuild that put its options
    // together in another way would show a different or empty key in second place.
    EXPECT_EQ(profiles_seen_, (std::vector<std::string>{"standard-under-test", "standard-under-test"}));
    EXPECT_EQ(resolvers_set_, 2);
  }
  server_.Push(TextReply("heron"));
  ASSERT_FALSE(app_->turns().SubmitToTab(tab->id, "which word?"));
  // The request count reaches 1 while the turn is still going on, so the end of the turn is waited
  // for as well.
  ASSERT_TRUE(WaitUntil([&] { return server_.count() == 1 && !tab->ctrl->RuntimeStatus().Running; }));
  const std::string body = server_.received().back().body;
  // The request body is what the model is really told: the new prompt and the earlier message are
  // in it, and the replaced prompt is not.
  EXPECT_NE(body.find("You keep herons"), std::string::npos);
  EXPECT_NE(body.find("remember the word heron"), std::string::npos);
  EXPECT_EQ(body.find("the old system prompt"), std::string::npos);
}

// A change of the tab's own model, effort or token mode makes it a new controller as
// a configuration change does, and says so as that does: once per change that
// rebuilt, none for a value the tab already has.
TEST_F(ConfigRebuildTest, ATabsOwnSettingThatRebuildsItAnnouncesItReady) {
  WriteUserConfig(Other());
  auto tab = Tab();
  Start();
  // Events so far are taken as the baseline, so only those caused by the changes below are
  // counted.
  const int before = Readies(tab->id);
  auto old = tab->ctrl;
  ASSERT_FALSE(app_->tab_agent_settings().SetModelForTab(tab->id, "other/m"));
  ASSERT_NE(tab->ctrl, old);
  EXPECT_EQ(Readies(tab->id), before + 1);
  ASSERT_FALSE(app_->tab_agent_settings().SetModelForTab(tab->id, "other/m"));
  EXPECT_EQ(Readies(tab->id), before + 1) << "unchanged";
  // Taken again after the first change. Compared with the first controller, the check below would
  // pass even if the token mode had rebuilt nothing.
  old = tab->ctrl;
  ASSERT_FALSE(app_->tab_agent_settings().SetTokenModeForTab(tab->id, "economy"));
  ASSERT_NE(tab->ctrl, old);
  EXPECT_EQ(Readies(tab->id), before + 2);
}

TEST_F(ConfigRebuildTest, ARemovedModelFallsBackWithANotice) {
  WriteUserConfig(Other());
  auto tab = Tab("other/m");
  Start();
  ASSERT_FALSE(app_->settings().writes().ApplyConfigChange([](config::Config& cfg) {
    // Dropping the provider takes other/m, the model this tab runs on, out of the configuration
    // while the tab's setting still names it.
    std::erase_if(cfg.providers, [](const config::ProviderEntry& p) { return p.name == "other"; });
    return Error();
  }));
  // The fallback is written into the tab's own setting, so a later build starts from loop/m and
  // does not look for the missing model again.
  EXPECT_EQ(tab->settings.model, "loop/m");
  ASSERT_NE(tab->ctrl, nullptr);
  EXPECT_EQ(island_->Notices(),
            std::vector<std::string>{"model \"other/m\" is no longer available; switched to loop/m"});
  EXPECT_EQ(History(*tab), std::vector<std::string>{"remember the word heron"});
}

TEST_F(ConfigRebuildTest, AFailingBuildLeavesTheFileSavedAndTheTabWithoutAController) {
  WriteUserConfig();
  auto tab = Tab();
  Start();
  Error err = app_->settings().writes().ApplyConfigChange([](config::Config& cfg) {
    // The change itself can be saved; it is the build that fails afterwards, when it needs the
    // prompt file and does not find it.
    cfg.agent.system_prompt_file = "missing-prompt.md";
    return Error();
  });
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("system_prompt_file"), std::string::npos) << err.Text();
  EXPECT_NE(SavedUserFile().find("missing-prompt.md"), std::string::npos) << "the file stays saved";
  EXPECT_EQ(tab->ctrl, nullptr);
  // ready means that building is over, not that it worked: the reason stands in startup_err, and
  // one agent:ready event has reached the window.
  EXPECT_TRUE(tab->build.ready);
  EXPECT_EQ(tab->build.startup_err, err.Text());
  // The lease is given up along with the controller; a tab that can no longer write the session
  // must not keep others from it.
  EXPECT_EQ(tab->session_lease, nullptr);
  EXPECT_EQ(Readies(tab->id), 1);
  Error refused = app_->turns().SubmitToTab(tab->id, "hello?");
  // A later message is answered with the stored build error behind a fixed frame, and the zero
  // count below shows that nothing was sent to the model.
  EXPECT_EQ(refused.Text(), "workspace failed to start: " + err.Text());
  EXPECT_EQ(server_.count(), 0u);
}

TEST_F(ConfigRebuildTest, AFailingLeaseClosesTheNewController) {
  WriteUserConfig();
  auto tab = Tab();
  Start();
  const std::string path = tab->session_path;
  // Another writer takes the session between the old controller's close and the
  // new one's lease.
  std::unique_ptr<agent::SessionLease> other;
  WithOptions([&](WorkspaceTab& t, boot::Options&) {
    // The tab's own lease has to go first, as the session could not be taken by anyone else while
    // it is held.
    t.session_lease.reset();
    auto got = agent::TryAcquireSessionLease(path);
    if (got) other = std::move(*got);
  });
  Error err = app_->settings().writes().ApplyConfigChange([](config::Config& cfg) {
    cfg.agent.system_prompt = "new";
    return Error();
  });
  // The hook refers to locals of this test, so it is taken out as soon as the rebuild has
  // returned.
  WithOptions(nullptr);
  ASSERT_TRUE(err);
  // Makes sure the competing lease was really obtained; otherwise the error above would have some
  // other cause and the test would prove nothing.
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(tab->ctrl, nullptr);
  EXPECT_TRUE(tab->build.ready);
  EXPECT_EQ(tab->build.startup_err, err.Text());
  EXPECT_EQ(Readies(tab->id), 1);
  EXPECT_TRUE(app_->turns().SubmitToTab(tab->id, "hello?"));
}

TEST_F(ConfigRebuildTest, ASessionThatCannotBeSavedKeepsTheOldController) {
  class Unsaved : public control::stub::StubSession {
   public:
    // Refusing the snapshot stops the rebuild at its first step, before the old controller would
    // be closed.
    Error Snapshot() override { return Error::New("disk full"); }
    std::string SessionPath() const override { return "/s/x.jsonl"; }
    void Close() override { closed = true; }
    std::atomic<bool> closed{false};
  };
  auto stub = std::make_shared<Unsaved>();
  auto tab = std::make_shared<WorkspaceTab>();
  tab->id = "tab_unsaved";
  tab->place.scope = "project";
  tab->place.workspace_root = work_.path();
  tab->ctrl = stub;
  // The tab is put together by hand around the stub, so its controller does not come from a build.
  app_->tab_steps().AddTab(tab);
  Start();
  WriteUserConfig();
  Error err = app_->settings().writes().ApplyConfigChange([](config::Config& cfg) {
    cfg.agent.system_prompt = "new";
    return Error();
  });
  EXPECT_EQ(err.Text(), "save current session before rebuilding settings: disk full");
  EXPECT_EQ(tab->ctrl, stub);
  // The unsaved conversation exists only in this controller, so closing it after a failed save
  // would lose it.
  EXPECT_FALSE(stub->closed);
  EXPECT_NE(SavedUserFile().find("new"), std::string::npos) << "the save came first";
}

TEST_F(ConfigRebuildTest, ATabClosedBeforeTheRebuildMakesItStale) {
  WriteUserConfig();
  auto tab = Tab();
  Start();
  // Taken before the writer starts, so the rebuild cannot get past this lock until the tab has
  // been marked as removed.
  std::unique_lock hold(tab->controller_mu);
  // Zero stands for a writer that has not started yet; the wait below does not look up a thread
  // until the real id is there.
  std::atomic<pid_t> tid{0};
  Error err;
  std::thread writer([&] {
    tid = ::gettid();
    err = app_->settings().writes().ApplyConfigChange([](config::Config& cfg) {
      cfg.agent.system_prompt = "stale";
      return Error();
    });
  });
  // Once the file is saved the writer goes on to the rebuild, which waits for the
  // tab's controller lock held here.
  ASSERT_TRUE(WaitUntil([&] {
    // The saved text alone is not enough, since the writer may still be on its way from the save
    // to the lock.
    if (SavedUserFile().find("stale") == std::string::npos || tid == 0) return false;
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The line reads id, name in parentheses, state. The name may itself contain a parenthesis, so
    // the last one is searched for: in "71 (a) b) S 1" it is at index 8, and index 10 holds the
    // state. S means sleeping, here taken as waiting for the lock.
    size_t close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'S';
  }));
  // Must come before the unlock: the rebuild then gets the lock with the tab already gone and has
  // to notice that itself. The other way round it could finish before the removal.
  app_->tab_ends().removal_steps().MarkTabRemoved(tab);
  hold.unlock();
  // err is written by the writer thread, so it is read only after the join.
  writer.join();
  EXPECT_EQ(err.Text(), "settings rebuild became stale because the tab was closed");
}

}  // namespace
}  // namespace kestrune::desktop
