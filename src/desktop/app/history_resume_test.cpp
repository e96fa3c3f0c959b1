// Restoring, purging, renaming and resuming sessions through the session pages and
// the ends of tabs as the App composes them (without the App), over real tabs whose
// controllers run against a model service on loopback and real session files
// and trash entries. A stub controller stands in only where a teardown in progress is
// needed.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "agent/store/branch_meta.h"
#include "agent/store/session_list.h"
#include "agent/store/session_store.h"
#include "boot/test_util.h"
#include "control/controller.h"
#include "desktop/app/removals.h"
#include "desktop/app/session_history.h"
#include "desktop/app/session_list_rows.h"
#include "desktop/app/session_pages.h"
#include "desktop/app/session_resume.h"
#include "desktop/app/tab_ends.h"
#include "desktop/app/history_real_test_util.h"
#include "desktop/sessions/session_stub_test.h"
#include "desktop/sessions/history_pages.h"
#include "desktop/sessions/prompt_history.h"
#include "desktop/sessions/session_side_files.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/tabs/session_bindings.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_closing.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_controllers.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_steps.h"
#include "desktop/tabs/tab_turns.h"
#include "fileutil/test_util.h"
#include "i18n/messages.h"
#include "i18n/testing.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop {
namespace {

using boot::testing::TextReply;
using fileutil::testing::ReadFileOrDie;
using provider::testing::Data;
using provider::testing::Reply;

// Keeps just the user prompts, in order, so a check on which session is shown does not depend on
// system prompts or replies. A session holding "from the other session" and "stored answer" gives
// a list with one entry.
std::vector<std::string> ResumeUsers(const std::vector<HistoryMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages)
    if (m.role == "user") out.push_back(m.content);
  return out;
}

// A reply whose end the test releases: its text comes at once, its finish only then.
Reply HeldReply(const std::string& text) {
  Reply r;
  // The first piece has text and a null finish_reason, which leaves the turn open; the second has
  // "stop" and the [DONE] mark that ends the stream. Between the two a controller stays running
  // for as long as the test wants.
  r.pieces = {Data(MustMarshal(Json{{"choices", Json::array({Json{{"delta", Json{{"content", text}}},
                                                                  {"finish_reason", nullptr}}})}})),
              Data(MustMarshal(Json{{"choices", Json::array({Json{{"delta", Json::object()},
                                                                  {"finish_reason", "stop"}}})}})) +
                  "data: [DONE]\n\n"};
  // The second piece waits for server_.Release(), so a test that scripts this reply has to release
  // it before it can expect the turn to end.
  r.end = Reply::End::kHold;
  return r;
}

// Each test starts from the same state: tab_1 is active, its real controller is idle after one
// finished turn "hello", first_ is the path of that session and dir_ the directory it lies in.
class ResumeTest : public testing::HistoryRealTest {
 protected:
  void SetUp() override {
    // Pushed before any turn is submitted, since the turn asks the service at once. The service
    // repeats its last reply, so later turns without a script of their own are answered too.
    server_.Push(TextReply("answer"));
    OpenTab("tab_1");
    ASSERT_NE(tab_->ctrl, nullptr) << tab_->build.startup_err;
    // Calls that name no tab, or give an empty id, act on the active tab, so tests of those forms
    // depend on this step.
    ASSERT_FALSE(app_->tab_runtimes().opening().SetActiveTab("tab_1"));
    // Turn returns only once the controller is idle. Without that wait a resume right after set-up
    // could meet a running turn and detach the controller instead of closing it.
    ASSERT_TRUE(Turn("tab_1", "hello"));
    first_ = tab_->ctrl->SessionPath();
    dir_ = tab_->ctrl->SessionDir();
  }
  // A session file of the tab's directory holding one user turn.
  std::string SavedSession(const std::string& name, const std::string& prompt) {
    provider::Message user, reply;
    user.role = "user";
    user.content = prompt;
    reply.role = "assistant";
    reply.content = "stored answer";
    auto session = agent::NewSessionWithMessages({user, reply});
    std::string path = dir_ + "/" + name;
    // EXPECT and not ASSERT, because a fatal gtest assertion can only be used in a function
    // returning void. An Error converts to true when it holds a failure, hence EXPECT_FALSE for
    // success.
    EXPECT_FALSE(agent::Save(*session, path));
    return path;
  }
  // Asks the registry for the tab by id, so the answer is what the program holds for tab_1 after a
  // rebind or a refusal.
  std::string Current() { return CurrentSessionPath(*app_->tab_registry().TabByID("tab_1")); }

  std::string first_, dir_;
};

// The rows share one tab and run in order, each building on what the last one left. The first five
// keep the tab on first_, the page form moves it to the other session, and the last row needs it
// there so that opening first_ is a real move back.
TEST_F(ResumeTest, ResumeAndChannelOpeningFollowTheEdgeList) {
  const std::string other = SavedSession("other.jsonl", "from the other session");
  const std::string pending = SavedSession("pending.jsonl", "half gone");
  // The file itself stays in place and readable; the mark alone is what makes the resume below
  // fail.
  ASSERT_FALSE(agent::MarkCleanupPending(pending, "delete"));
  const std::string elsewhere = home_.Join("elsewhere/x.jsonl");
  // The controller to compare with: rows that stay on the shown session must keep this very
  // object, and the row that moves to another session must replace it.
  auto ctrl_before = tab_->ctrl;

  struct Row {
    std::string name;
    std::function<void()> run;
  } rows[] = {
      {"resuming the shown session only clears the read-only flag",
       [&] {
         // The flag is set by hand so that the resume has something to clear. As first_ is already
         // the tab's session, nothing is rebuilt and the controller stays the same object.
         app_->session_pages().resume().SetTabReadOnly("tab_1", true);
         auto got = app_->session_pages().resume().ResumeSessionForTab("tab_1", first_);
         ASSERT_TRUE(got) << got.error().Text();
         EXPECT_EQ(ResumeUsers(*got), std::vector<std::string>{"hello"});
         EXPECT_FALSE(tab_->read_only);
         EXPECT_EQ(tab_->ctrl, ctrl_before);
       }},
      {"a channel session shown for resume turns read-only without a rebuild, and back",
       [&] {
         auto channel = app_->session_pages().resume().OpenChannelSessionPageForTab("tab_1", first_, 60);
         ASSERT_TRUE(channel) << channel.error().Text();
         EXPECT_EQ(channel->total_turns, 1);
         EXPECT_TRUE(tab_->read_only);
         EXPECT_EQ(tab_->ctrl, ctrl_before);
         // Read-only is enforced when a prompt is submitted: the controller is idle and could take
         // the turn, yet the submission is refused until a plain resume clears the flag.
         EXPECT_EQ(app_->turns().SubmitToTab("tab_1", "may I?").Text(), "channel session is read-only");
         ASSERT_TRUE(app_->session_pages().resume().ResumeSessionForTab("tab_1", first_));
         EXPECT_FALSE(tab_->read_only);
       }},
      {"a session pending clean-up",
       [&] {
         auto got = app_->session_pages().resume().ResumeSessionForTab("tab_1", pending);
         ASSERT_FALSE(got);
         EXPECT_EQ(got.error().Text(), "session is pending cleanup");
         EXPECT_EQ(Current(), first_);
       }},
      {"a session of another directory",
       [&] {
         // No file is written at this path in the test, and the refusal still speaks of the
         // directory: where the path lies decides, not whether the file can be read.
         auto got = app_->session_pages().resume().ResumeSessionForTab("tab_1", elsewhere);
         ASSERT_FALSE(got);
         EXPECT_EQ(got.error().Text(), "session path outside session dir: " + elsewhere);
       }},
      {"an unknown tab",
       [&] {
         // The session path is a good one here, so the unknown tab id is the only reason left for
         // the refusal.
         EXPECT_EQ(app_->session_pages().resume().ResumeSessionForTab("tab_9", other).error().Text(),
                   "tab is not ready");
       }},
      {"the page form with an empty id resumes into the active tab",
       [&] {
         // The empty id stands for tab_1, made active in SetUp. The last argument is the most
         // turns a page holds; the session has one, so the page shows it whole.
         auto page = app_->session_pages().resume().ResumeSessionPageForTab("", other, 60);
         ASSERT_TRUE(page) << page.error().Text();
         EXPECT_EQ(ResumeUsers(page->messages), std::vector<std::string>{"from the other session"});
         EXPECT_EQ(Current(), other);
         EXPECT_NE(tab_->ctrl, ctrl_before);
         ASSERT_NE(tab_->ctrl, nullptr);
         EXPECT_EQ(app_->tab_registry().DetachedRuntime(first_), nullptr);  // idle: closed, not detached
       }},
      {"a channel session elsewhere rebinds and turns read-only",
       [&] {
         // The row before left the tab on the other session, so first_ is now a different one:
         // this takes a rebind as well as the read-only flag, unlike the earlier channel row.
         auto got = app_->session_pages().resume().OpenChannelSessionForTab("tab_1", first_);
         ASSERT_TRUE(got) << got.error().Text();
         EXPECT_EQ(Current(), first_);
         EXPECT_TRUE(tab_->read_only);
         ASSERT_TRUE(app_->session_pages().resume().ResumeSessionForTab("tab_1", first_));
         EXPECT_FALSE(tab_->read_only);
       }},
  };
  // A fatal assertion inside a row leaves only that row's lambda, so the following rows still run.
  // Since they share the tab, the first failure reported is the one to look at.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.run();
  }

  // A second composition with no tabs at all: the empty id finds no active tab, and the answer is
  // the same as for an unknown id.
  testing::TabEndsOwners empty;
  auto none = empty.session_pages().resume().ResumeSessionPageForTab("", other, 60);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "tab is not ready");
}

TEST_F(ResumeTest, ABusyTurnGoesOnDetachedWhileTheTabMovesOn) {
  const std::string other = SavedSession("other.jsonl", "from the other session");
  server_.Script({HeldReply("late answer")});
  // Counted before the submission. The wait below needs a request beyond this number and a running
  // controller, so the resume surely comes while the service is in the middle of answering.
  const size_t asked = server_.count();
  ASSERT_FALSE(app_->turns().SubmitToTab("tab_1", "slow one"));
  // Holding the pointer keeps the old controller alive and comparable after the tab has let go of
  // it.
  auto old = tab_->ctrl;
  ASSERT_TRUE(testing::WaitUntil([&] { return server_.count() > asked && old->Running(); }));

  auto got = app_->session_pages().resume().ResumeSessionForTab("tab_1", other);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(ResumeUsers(*got), std::vector<std::string>{"from the other session"});
  ASSERT_NE(tab_->ctrl, nullptr);
  EXPECT_NE(tab_->ctrl, old);
  EXPECT_EQ(Current(), other);
  // Detached runtimes are found by session path, not by tab: the tab has moved on, and the old
  // controller is now reached through first_.
  auto detached = app_->tab_registry().DetachedRuntime(first_);
  ASSERT_NE(detached, nullptr);
  EXPECT_EQ(detached->ctrl, old);
  EXPECT_TRUE(old->Running());
  EXPECT_TRUE(
      app_->tab_runtimes().bindings().SessionOpen(dir_, first_));  // the detached runtime still holds it

  server_.Release();
  // Reads the file from disk, which shows that the detached turn wrote to its own session and not
  // to the one the tab now shows. A load that fails or finds no messages counts as not yet, which
  // also keeps back() from being called on an empty list.
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto saved = agent::LoadSession(first_);
    if (!saved) return false;
    auto messages = (*saved)->Snapshot();
    return !messages.empty() && messages.back().content == "late answer";
  })) << "the detached turn did not write its session";
  // Once idle it is saved, closed and forgotten.
  EXPECT_TRUE(testing::WaitUntil([&] { return app_->tab_registry().DetachedRuntime(first_) == nullptr; }));
}

// Goes through the rebind in the order of its steps. Failures before the tab moves must leave
// controller and path as they were; a failure in the build comes after the move and leaves the tab
// on the new path without a controller.
TEST_F(ResumeTest, FailuresBeforeTheMoveKeepTheOldBinding) {
  const std::string other = SavedSession("other.jsonl", "from the other session");
  auto old = tab_->ctrl;
  const Error boom = Error::New("disk full");
  struct Row {
    std::string name;
    std::function<void(TabControllerBuilds::RebindSteps&)> inject;
    std::string want;
  } rows[] = {
      {"telemetry", [&](TabControllerBuilds::RebindSteps& s) { s.flush_telemetry = [&](WorkspaceTab&, const std::string&) { return boom; }; },
       "flush telemetry before switching sessions: disk full"},
      {"session save", [&](TabControllerBuilds::RebindSteps& s) { s.save_session = [&](WorkspaceTab&) { return boom; }; },
       "save current session before switching sessions: disk full"},
      {"metadata", [&](TabControllerBuilds::RebindSteps& s) { s.save_meta = [&](WorkspaceTab&, const std::string&) { return boom; }; },
       "save current session metadata before switching sessions: disk full"},
      {"barrier", [&](TabControllerBuilds::RebindSteps& s) { s.barrier_flush = [&](WorkspaceTab&, const std::string&) { return boom; }; },
       "flush telemetry at session replacement barrier: disk full"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Made anew for each row, so it carries that row's failing step alone and the error text tells
    // which step stopped the move.
    TabControllerBuilds::RebindSteps steps;
    row.inject(steps);
    app_->controllers().builds().SetRebindSteps(steps);
    auto got = app_->session_pages().resume().ResumeSessionForTab("tab_1", other);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), row.want);
    EXPECT_EQ(tab_->ctrl, old);
    EXPECT_EQ(Current(), first_);
  }
  // An unchanged pointer would not show that the controller still works, so a full turn is run
  // through it.
  ASSERT_TRUE(Turn("tab_1", "still here"));  // the old controller still serves the tab

  // A busy runtime that cannot be detached stays the tab's.
  server_.Script({HeldReply("late")});
  const size_t asked = server_.count();
  ASSERT_FALSE(app_->turns().SubmitToTab("tab_1", "busy"));
  ASSERT_TRUE(testing::WaitUntil([&] { return server_.count() > asked && old->Running(); }));
  TabControllerBuilds::RebindSteps no_detach;
  // Stands for a runtime that refuses to be detached. The turn is held open, so the resume cannot
  // simply close the controller; it has to give up and leave the running turn with the tab.
  no_detach.detach = [](const std::shared_ptr<WorkspaceTab>&) { return false; };
  app_->controllers().builds().SetRebindSteps(no_detach);
  auto busy = app_->session_pages().resume().ResumeSessionForTab("tab_1", other);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Text(), "current session runtime cannot be detached");
  EXPECT_EQ(tab_->ctrl, old);
  EXPECT_TRUE(old->Running());
  server_.Release();
  // The next part needs an idle controller: were the turn still running, the resume would have to
  // detach it, and the check below that first_ has no detached runtime could fail.
  ASSERT_TRUE(testing::WaitUntil([&] { return !old->Running(); }));

  // A failed build after the move leaves the new path and its start-up error.
  TabControllerBuilds::RebindSteps failing_build;
  // Sets the start-up error and makes no controller. The resume puts its own prefix before that
  // text, giving "resume session: no model".
  failing_build.build = [](const std::shared_ptr<WorkspaceTab>& t, const LoadedTabSession&) {
    t->build.startup_err = "no model";  // what a build that failed leaves on the tab
  };
  app_->controllers().builds().SetRebindSteps(failing_build);
  auto failed = app_->session_pages().resume().ResumeSessionForTab("tab_1", other);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "resume session: no model");
  EXPECT_EQ(Current(), other);
  EXPECT_EQ(app_->tab_registry().CtrlByTabID("tab_1"), nullptr);
  EXPECT_EQ(app_->tab_registry().DetachedRuntime(first_), nullptr);

  const std::string third = SavedSession("third.jsonl", "third");
  TabControllerBuilds::RebindSteps no_build;
  // A build that leaves neither a controller nor an error. The rebind must notice the missing
  // controller itself and not report success, so it has a message of its own for this case.
  no_build.build = [](const std::shared_ptr<WorkspaceTab>&, const LoadedTabSession&) {};
  app_->controllers().builds().SetRebindSteps(no_build);
  EXPECT_EQ(
      app_->controllers().builds().RebindTabToSessionPath(app_->tab_registry().TabByID("tab_1"), third).Text(),
      "resume session: controller was not built");
  // Two spaces count as no path at all, so a blank one is refused for being absent and not for
  // lying outside the directory.
  EXPECT_EQ(
      app_->controllers().builds().RebindTabToSessionPath(app_->tab_registry().TabByID("tab_1"), "  ").Text(),
      "session path is required");
  EXPECT_EQ(app_->controllers().builds().RebindTabToLoadedSessionPath(nullptr, third, nullptr).Text(),
            "tab is not ready");
}

TEST_F(ResumeTest, RenameTrimsAndABlankTitleClears) {
  const std::string other = SavedSession("other.jsonl", "from the other session");
  const std::string base = "other.jsonl";
  // A session missing from the list gives "<not listed>", so it cannot pass for one whose title
  // was cleared, which gives an empty string.
  auto title_of = [&]() -> std::string {
    for (const auto& row : app_->session_pages().history().ListSessions())
      if (row.path == other) return row.title;
    return "<not listed>";
  };
  const int told = tree_changes_;
  // One rename shows up in three places: the listed row, the directory's titles under the file's
  // base name, and the session's branch metadata. Each has to hold the trimmed text, "Release
  // notes" without the spaces around it.
  ASSERT_FALSE(app_->session_pages().resume().RenameSession(other, "  Release notes  "));
  EXPECT_EQ(title_of(), "Release notes");
  EXPECT_EQ(LoadSessionTitles(dir_)[base], "Release notes");
  EXPECT_EQ(agent::LoadBranchMeta(other)->meta.custom_title, "Release notes");
  // Only a rise is required, since the number of announcements a rename makes is not part of the
  // rule.
  EXPECT_GT(tree_changes_, told);
  // Blank after trimming means clear: the entry under the base name is removed, not kept with an
  // empty value, and the metadata's title becomes empty.
  ASSERT_FALSE(app_->session_pages().resume().RenameSession(other, " \t "));
  EXPECT_EQ(title_of(), "");
  EXPECT_FALSE(LoadSessionTitles(dir_).contains(base));
  EXPECT_EQ(agent::LoadBranchMeta(other)->meta.custom_title, "");
  EXPECT_EQ(app_->session_pages().resume().RenameSession(home_.Join("x/y.jsonl"), "t").Text(),
            "session path outside session dir: " + home_.Join("x/y.jsonl"));
}

// A controller of the session directory that is still tearing one session down.
class TearingDown : public control::stub::StubSession {
 public:
  // dir_ belongs to the base class, so it cannot be named in the initializer list and is assigned
  // in the body.
  TearingDown(std::string dir, std::string path) : path_(std::move(path)) { dir_ = std::move(dir); }
  // True for the one path it was given, so a check on any other session is not held up by this
  // controller.
  bool IsDestroyingSession(std::string_view path) override { return path == path_; }

 private:
  std::string path_;
};

TEST_F(ResumeTest, RestoreWaitsForTeardownAndOpenSessionsAndPurgeIsSilent) {
  const std::string other = SavedSession("other.jsonl", "from the other session");
  // Gives the session a project, a folder and a topic before it is deleted; restoring has to file
  // it under that topic again, which is checked near the end.
  ASSERT_FALSE(agent::UpdateBranchMetaPreserveUpdated(other, [&](agent::BranchMeta& m) {
    m.scope = "project";
    m.workspace_root = work_.path();
    m.topic_id = "topic_restored";
  }));
  auto topics = [&] { return app_->sessions().OrderedTopicIDs("project", work_.path()); };
  ASSERT_FALSE(app_->tab_ends().removals().DeleteSession(other));
  // Looks the session up in the trash by its file name. The empty string means it is not there,
  // which later serves as the check that it has left the trash.
  auto trashed_path = [&]() -> std::string {
    for (const auto& row : app_->session_pages().history().ListTrashedSessions())
      if (row.path.find("other.jsonl") != std::string::npos) return row.path;
    return "";
  };
  const std::string trashed = trashed_path();
  ASSERT_FALSE(trashed.empty());

  auto tearing = std::make_shared<WorkspaceTab>();
  tearing->id = "tab_tearing";
  // The tab is given the stub directly, without a build. Its claim to be still destroying the
  // session is what must stop the restore, so that a teardown and a restore never work on the same
  // path at once.
  tearing->ctrl = std::make_shared<TearingDown>(dir_, other);
  app_->tab_steps().AddTab(tearing);
  EXPECT_EQ(app_->session_pages().resume().RestoreSession(trashed).Text(),
            "session cleanup is still in progress: other.jsonl");
  {
    // Switches the interface language for this block only; the refusal must be worded in the
    // language in force at the time of the call.
    i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
    EXPECT_EQ(app_->session_pages().resume().RestoreSession(trashed).Text(), "会话仍在清理中：other.jsonl");
  }
  // Closed before the next case, as its teardown claim would go on refusing the restore and hide
  // the reason tested next.
  ASSERT_FALSE(app_->tab_ends().closing().CloseTab("tab_tearing"));

  auto holder = std::make_shared<WorkspaceTab>();
  holder->id = "tab_holder";
  holder->place.scope = "project";
  holder->place.workspace_root = work_.path();
  // This tab has no controller, only the path. That is enough for the session to count as open, so
  // a restore is refused for tabs that are not running too.
  holder->session_path = other;
  app_->tab_steps().AddTab(holder);
  EXPECT_EQ(app_->session_pages().resume().RestoreSession(trashed).Text(), "session is open: other.jsonl");
  {
    i18n::testing::ScopedInterface traditional(i18n::TraditionalChinese());
    EXPECT_EQ(app_->session_pages().resume().RestoreSession(trashed).Text(), "工作階段已開啟：other.jsonl");
  }
  ASSERT_FALSE(app_->tab_ends().closing().CloseTab("tab_holder"));

  // Scanned while the session is in the trash, to have a nonce to compare with the one after the
  // restore.
  auto tape = app_->session_pages().prompts().Scan("");
  ASSERT_TRUE(tape) << tape.error().Text();
  const int told = tree_changes_;
  // The streamed text is evaluated only when the assertion fails, so a passing run restores once.
  // On a failure the text comes from a second attempt.
  ASSERT_FALSE(app_->session_pages().resume().RestoreSession(trashed))
      << app_->session_pages().resume().RestoreSession(trashed).Text();
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_GT(tree_changes_, told);
  EXPECT_TRUE(trashed_path().empty());
  std::vector<std::string> filed = topics();
  EXPECT_NE(std::find(filed.begin(), filed.end(), "topic_restored"), filed.end())
      << "the session is filed under its topic again";
  auto fresh = app_->session_pages().prompts().Scan("");
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->nonce, tape->nonce);  // the restored session's prompts are read anew

  // Deleted again so that the trash has an entry to purge. The count is taken after this, leaving
  // any announcement of the deletion out of the comparison.
  ASSERT_FALSE(app_->tab_ends().removals().DeleteSession(other));
  const std::string again = trashed_path();
  const int before_purge = tree_changes_;
  ASSERT_FALSE(app_->session_pages().resume().PurgeTrashedSession(again));
  EXPECT_TRUE(trashed_path().empty());
  // The count must be exactly the same: the session had already left the project tree when it was
  // deleted, so purging has nothing to announce.
  EXPECT_EQ(tree_changes_, before_purge);
  EXPECT_EQ(app_->session_pages().resume().PurgeTrashedSession(home_.Join("x/.trash/a/a.jsonl")).Text(),
            "trashed session path outside known session dirs: " + home_.Join("x/.trash/a/a.jsonl"));
}

TEST_F(ResumeTest, BoundMethodsTakeThePagesArguments) {
  const std::string other = SavedSession("other.jsonl", "from the other session");
  shell::Methods methods = app_->Methods();
  // at() throws for a name that is not bound, so a missing method fails the test instead of being
  // quietly added as an empty entry.
  auto call = [&](const std::string& name, Json args) { return methods.at(name)(Context::Background(), args); };
  auto page = call("ResumeSessionPage", Json::array({other, 60}));
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ((*page)["totalTurns"], 1);
  EXPECT_EQ((*page)["messages"].back()["content"], "stored answer");
  auto list = call("ResumeSessionForTab", Json::array({"tab_1", first_}));
  ASSERT_TRUE(list) << list.error().Text();
  // The message before this one is the system prompt that the real controller put first, so the
  // prompt "hello" is at index 1.
  EXPECT_EQ((*list)[1]["content"], "hello");
  auto channel = call("OpenChannelSessionForTab", Json::array({"tab_1", first_}));
  ASSERT_TRUE(channel) << channel.error().Text();
  EXPECT_TRUE(tab_->read_only);
  // Names no tab, so it acts on the active one. The tab already shows first_, so the visible
  // effect is the cleared read-only flag.
  EXPECT_TRUE(call("ResumeSession", Json::array({first_})));
  EXPECT_FALSE(tab_->read_only);
  auto renamed = call("RenameSession", Json::array({other, "Named"}));
  ASSERT_TRUE(renamed) << renamed.error().Text();
  // A method with nothing to return answers null on success, which the page can tell from an
  // error.
  EXPECT_TRUE(renamed->is_null());
  auto refused = call("ResumeSessionPageForTab", Json::array({"tab_9", other, 60}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "tab is not ready");
  // A number where a path is expected has to come back as an error of the call.
  EXPECT_FALSE(call("RestoreSession", Json::array({42})));
}

// Paths the page names that are no session of the folder are refused before anything
// is read, moved or bound, as strictly in every language: each refusal reaches the
// page in the interface's language with its three forms, with no English word but
// the path as the page wrote it.
TEST_F(ResumeTest, SessionPathsThePageMayNotNameAreRefusedInEachLanguage) {
  const std::string outside = home_.Join("elsewhere/stray.jsonl");
  // The file exists with known contents, so the refusals come from the path rules and not from a
  // missing file, and a later read can show that nobody changed it.
  boot::testing::WriteFile(outside, "{}\n");
  const std::string notes = dir_ + "/notes.json";
  boot::testing::WriteFile(notes, "{}\n");
  const std::string link = dir_ + "/link.jsonl";
  // The link lies in the session folder and ends in .jsonl, so by its name it would pass; only
  // following it shows that it leads out, which is why it has a message of its own.
  std::filesystem::create_symlink(outside, link);
  struct Frame {
    std::string en, zh, tw;
  };
  const Frame kOutside{"session path outside session dir: ", "会话文件不在会话文件夹中：",
                       "工作階段檔案不在工作階段資料夾中："};
  const Frame kEscapes{"session path escapes session dir: ", "会话文件经由链接指向会话文件夹之外：",
                       "工作階段檔案經由連結指向工作階段資料夾之外："};
  const Frame kNotSession{"not a session file: ", "这不是会话文件：", "這不是工作階段檔案："};
  struct Case {
    std::string path;
    const Frame* frame;
  };
  // Two paths are relative. They meet the same rules as the full ones, and the message must repeat
  // them as given: "notes.json" stays "notes.json" and is not turned into a full path.
  const Case cases[] = {{outside, &kOutside}, {"../stray.jsonl", &kOutside}, {link, &kEscapes},
                        {notes, &kNotSession}, {"notes.json", &kNotSession}};
  shell::Methods methods = app_->Methods();
  // The arguments that follow the path in each call. With the path put first, RenameSession gets
  // [path, "Named"] and DeleteSession gets [path]. Four methods, five paths and two languages make
  // 40 refusals.
  const std::vector<std::pair<std::string, Json>> calls = {
      {"ResumeSession", Json::array()}, {"RenameSession", Json::array({"Named"})},
      {"ResumeSessionPage", Json::array({60})}, {"DeleteSession", Json::array()}};
  for (const auto* language : {&i18n::SimplifiedChinese(), &i18n::TraditionalChinese()}) {
    i18n::testing::ScopedInterface in(*language);
    const bool simplified = language == &i18n::SimplifiedChinese();
    for (const Case& c : cases) {
      for (const auto& [method, rest] : calls) {
        Json args = Json::array({c.path});
        for (const Json& a : rest) args.push_back(a);
        // Goes through Dispatch with JSON text and not straight to the method, because the reply
        // as the page receives it carries the "forms" checked below.
        const Json reply = Json::parse(
            shell::Dispatch(methods, Context::Background(), Json{{"name", method}, {"args", args}}.dump()));
        const std::string said = (simplified ? c.frame->zh : c.frame->tw) + c.path;
        EXPECT_EQ(reply.value("error", ""), said) << method << " " << c.path;
        // All three forms must be there whichever language is in force; only "error" follows the
        // interface.
        EXPECT_EQ(reply.value("forms", Json()), (Json{{"en", c.frame->en + c.path}, {"zh", c.frame->zh + c.path},
                                        {"zh-TW", c.frame->tw + c.path}}))
            << method << " " << c.path;
        // The path is cut out first because its own Latin letters would match. What remains may
        // hold no run of two or more of them, so an English word left in the message is caught.
        std::string words = reply.value("error", "");
        if (auto at = words.find(c.path); at != std::string::npos) words.erase(at, c.path.size());
        EXPECT_FALSE(std::regex_search(words, std::regex("[A-Za-z]{2,}"))) << method << ": " << words;
      }
    }
  }
  // Nothing was moved, bound or renamed: the files are where they were, the tab on its
  // own session.
  EXPECT_EQ(ReadFileOrDie(outside), "{}\n");
  EXPECT_EQ(ReadFileOrDie(notes), "{}\n");
  // is_symlink looks at the link itself and not at its target, so this shows that the link was
  // neither removed nor replaced by a file.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(Current(), first_);
  // DeleteSession was among the calls, so an empty trash shows that none of the refused paths was
  // moved there.
  EXPECT_TRUE(app_->session_pages().history().ListTrashedSessions().empty());
}

}  // namespace
}  // namespace kestrune::desktop
