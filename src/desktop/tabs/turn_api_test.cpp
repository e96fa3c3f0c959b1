#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "control/rewind_plans.h"
#include "control/service_records.h"
#include "control/session_destroy.h"
#include "desktop/core/state_test_util.h"
#include "desktop/sessions/desktop_sessions.h"
#include "desktop/tabs/mode_session_test.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_owners_test_util.h"
#include "desktop/tabs/tab_steps.h"
#include "desktop/tabs/tab_turns.h"
#include "event/event.h"
#include "i18n/messages.h"
#include "i18n/shown.h"
#include "i18n/testing.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop {
namespace {

// Protected content is any text holding "SECRET"; "grant" authorizes it once.
class OneGrantKnowledge final : public KnowledgeBridge {
 public:
  Error RequireSensitiveSubmissionAuthorization(std::string_view, std::string_view text,
                                                std::string_view authorization) override {
    bool secret = text.find("SECRET") != std::string_view::npos;
    if (!secret) return authorization.empty() ? Error{} : kErrSensitiveAuthorization;
    if (authorization != "grant" || used_) return kErrSensitiveAuthorization;
    used_ = true;
    return {};
  }
  void CloseProtectedKnowledge() override {}

 private:
  bool used_ = false;
};

// A session that writes down what it was asked, in order.
class RecordingSession : public testing::ModeSession {
 public:
  std::set<std::string> pending;  // approval and question ids
  std::string refusal;            // the admission error of every submission, when set

  Result<control::SubmissionDisposition> SubmitTrackedDisplay(std::string_view id, std::string_view display,
                                                              std::string_view input) override {
    calls.push_back("tracked " + std::string(id) + " " + std::string(display) + "|" + std::string(input));
    if (!refusal.empty()) return Fail(Error::New(refusal));
    return control::SubmissionDisposition("accepted");
  }
  Error SubmitDisplayAcknowledged(std::string_view display, std::string_view input) override {
    calls.push_back("submit " + std::string(display) + "|" + std::string(input));
    return refusal.empty() ? Error{} : Error::New(refusal);
  }
  bool Approve(const std::string& id, bool, bool, bool) override { return pending.erase(id) > 0; }
  bool AnswerQuestion(const std::string& id, std::vector<event::AskAnswer> answers) override {
    std::string line = "answer " + id;
    for (const auto& a : answers)
      for (const auto& s : a.selected) line += " " + a.question_id + "=" + s;
    calls.push_back(line);
    return pending.erase(id) > 0;
  }
  void ReplayPendingPrompts() override { calls.push_back("replay"); }
};

class TurnApiTest : public testing::PrivateRootsTest {
 protected:
  TurnApiTest() {
    tabs_ = std::make_unique<testing::TabOwners>(testing::TabOwners::Parts{
        .sessions = NewDesktopSessions(), .knowledge = [this]() -> KnowledgeBridge& { return knowledge_; }});
  }
  std::shared_ptr<WorkspaceTab> Tab(const std::string& id, std::shared_ptr<RecordingSession> ctrl = nullptr) {
    auto tab = std::make_shared<WorkspaceTab>();
    tab->id = id;
    tab->place.topic_id = "topic_1";  // so that no topic is made
    tab->ctrl = std::move(ctrl);
    tabs_->tab_steps().AddTab(tab);
    return tab;
  }
  OneGrantKnowledge knowledge_;
  std::unique_ptr<testing::TabOwners> tabs_;
};

std::string Text(const Error& err) {
  return err ? err.Text() : "";
}
template <class T>
std::string Text(const Result<T>& r) {
  return r ? "" : r.error().Text();
}

TEST_F(TurnApiTest, EachRefusalComesInItsTurn) {
  auto refusing = std::make_shared<RecordingSession>();
  refusing->refusal = "a turn is already running";
  Tab("channel")->read_only = true;
  Tab("failed")->build.startup_err = "no such model";
  Tab("refusing", refusing);
  auto ok = std::make_shared<RecordingSession>();
  Tab("ok", ok);
  struct Case {
    std::string tab, id, input, auth, want;
  } cases[] = {
      // Later checks would refuse each of these too: the first one to run answers.
      {"channel", "   ", "SECRET", "", "submission ID is required"},
      {"channel", "s", "SECRET", "", "sensitive submission requires explicit authorization"},
      {"channel", "s", "plain", "grant", "sensitive submission requires explicit authorization"},
      {"channel", "s", "plain", "", "channel session is read-only"},
      {"nowhere", "s", "plain", "", "workspace is still starting"},
      {"failed", "s", "plain", "", "workspace failed to start: no such model"},
      {"refusing", "s", "plain", "", "a turn is already running"},
      {"ok", "s", "SECRET plan", "grant", ""},
      {"ok", "s", "SECRET again", "grant", "sensitive submission requires explicit authorization"},
  };
  for (const auto& c : cases) {
    auto r = tabs_->turns().SubmitTrackedToTab(c.tab, {c.id, "", c.input, c.auth});
    EXPECT_EQ(Text(r), c.want) << c.tab << " " << c.input;
    if (r) {
      EXPECT_EQ(r->submission_id, c.id);
    }
  }
  EXPECT_EQ(ok->calls, (std::vector<std::string>{"tracked s SECRET plan|SECRET plan"}));

  // The untracked methods carry no authorization: protected content never passes.
  EXPECT_EQ(Text(tabs_->turns().SubmitToTab("ok", "SECRET")),
            "sensitive submission requires explicit authorization");
  EXPECT_EQ(Text(tabs_->turns().SteerForTab("ok", "SECRET")),
            "sensitive submission requires explicit authorization");
  EXPECT_EQ(Text(tabs_->turns().SubmitDisplayToTab("ok", "shown", "SECRET")),
            "sensitive submission requires explicit authorization");
  EXPECT_EQ(Text(tabs_->turns().SubmitDisplayToTab("ok", "SECRET shown", "plain")), "");
  EXPECT_FALSE(tabs_->turns().SubmitUserTurnToTab("ok", "SECRET"));
  EXPECT_FALSE(tabs_->turns().SubmitUserTurnToTab("failed", "plain"));
  EXPECT_FALSE(tabs_->turns().SubmitUserTurnToTab("channel", "plain"));
  EXPECT_EQ(ok->calls.back(), "submit SECRET shown|plain");
}

TEST_F(TurnApiTest, WithoutAnyTabTheWorkspaceIsStillStarting) {
  EXPECT_EQ(Text(tabs_->turns().Submit("hello")), "workspace is still starting");
  EXPECT_EQ(Text(tabs_->turns().RunShell("ls")), "workspace is still starting");
  tabs_->turns().Cancel();  // nothing to reach, nothing reported
}

TEST_F(TurnApiTest, TheEffortCommandStaysInTheTab) {
  auto ctrl = std::make_shared<RecordingSession>();
  Tab("building");  // its controller is still being built
  Tab("channel")->read_only = true;
  Tab("live", ctrl);
  EXPECT_EQ(Text(tabs_->turns().SubmitToTab("building", "/efforts")), "workspace is still starting");
  EXPECT_EQ(Text(tabs_->turns().SubmitToTab("building", "/effort")), "");
  // A level rebuilds the tab with it, even while its first build runs.
  EXPECT_EQ(Text(tabs_->turns().SubmitToTab("building", "  /effort high ")), "");
  EXPECT_EQ(Text(tabs_->turns().SubmitToTab("channel", "/effort high")), "channel session is read-only");
  EXPECT_EQ(Text(tabs_->turns().SubmitToTab("live", "/effort")), "");
  // A tracked local command goes the untracked way and completes at once.
  auto r = tabs_->turns().SubmitTrackedToTab("live", {"t1", "shown", " /effort low", ""});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, "completed");
  EXPECT_EQ(r->submission_id, "t1");
  EXPECT_TRUE(ctrl->calls.empty()) << ctrl->calls.front();
}

// A refused turn leaves the tab without a topic, except where the topic is given
// before the controller is asked.
TEST_F(TurnApiTest, ARefusedTurnGivesATopicOnlyWhereItComesFirst) {
  struct Case {
    std::string name;
    std::function<Error(testing::TabOwners&)> call;
    std::string want;
    bool topic;
  } cases[] = {
      {"submit", [](testing::TabOwners& a) { return a.turns().SubmitToTab("t", "hi"); }, "busy", false},
      {"display", [](testing::TabOwners& a) { return a.turns().SubmitDisplayToTab("t", "shown", "hi"); }, "busy", false},
      {"tracked",
       [](testing::TabOwners& a) {
         return a.turns().SubmitTrackedToTab("t", {"s", "", "hi", ""}).error();
       },
       "busy", false},
      {"resume", [](testing::TabOwners& a) { return a.turns().SubmitResumeDisplayToTab("t", "Resume", "go on"); },
       "resume submission admission is unavailable", true},
      {"edited", [](testing::TabOwners& a) { return a.turns().SubmitEditedDisplayToTab("t", "shown", "hi", "old"); }, "",
       true},
      {"shell", [](testing::TabOwners& a) { return a.turns().RunShellForTab("t", "ls"); }, "", true},
      {"steer", [](testing::TabOwners& a) { return a.turns().SteerForTab("t", "hi"); }, "", false},
  };
  for (const auto& c : cases) {
    auto ctrl = std::make_shared<RecordingSession>();
    ctrl->refusal = "busy";
    auto tab = Tab("t", ctrl);
    tab->place.topic_id = "";
    EXPECT_EQ(Text(c.call(*tabs_)), c.want) << c.name;
    EXPECT_EQ(!tab->place.topic_id.empty(), c.topic) << c.name;
  }
}

TEST_F(TurnApiTest, AnsweringTwiceFindsNothingPending) {
  auto ctrl = std::make_shared<RecordingSession>();
  ctrl->pending = {"ap\"1", "q1"};
  Tab("t", ctrl);
  EXPECT_EQ(Text(tabs_->turns().Approve("ap\"1", true, false, false)), "");
  EXPECT_EQ(Text(tabs_->turns().ApproveTab("t", "ap\"1", true, false, false)),
            "approval request \"ap\\\"1\" is no longer pending");
  std::vector<TabTurns::QuestionAnswer> answers{{"a", {"yes", "typed"}}, {"b", {}}};
  EXPECT_EQ(Text(tabs_->turns().AnswerQuestionForTab("t", "q1", answers)), "");
  EXPECT_EQ(ctrl->calls.back(), "answer q1 a=yes a=typed");
  EXPECT_EQ(Text(tabs_->turns().AnswerQuestion("q1", answers)), "question \"q1\" is no longer pending");
  // An id with blanks around it names no tab and does not fall back to the active one.
  EXPECT_EQ(Text(tabs_->turns().ApproveTab(" t ", "x", true, false, false)),
            "approval target is no longer available");
  EXPECT_EQ(Text(tabs_->turns().AnswerQuestionForTab(" t ", "x", {})),
            "question target is no longer available");
}

// The same answers in a Chinese interface: the card the person answered says why
// nothing took it in the interface's language.
TEST_F(TurnApiTest, AnAnswerNothingWaitsForIsRefusedInTheInterfacesLanguage) {
  auto ctrl = std::make_shared<RecordingSession>();
  Tab("t", ctrl);
  struct Row {
    const i18n::Messages* language;
    std::string approval, question, no_approval_target, no_question_target;
  } rows[] = {
      {&i18n::SimplifiedChinese(), R"(批准请求 "ap1" 已不在等待中)", R"(问题 "q1" 已不在等待回答)",
       "等待批准的会话已不可用", "提出这个问题的会话已不可用"},
      {&i18n::TraditionalChinese(), R"(核准請求 "ap1" 已不在等待中)", R"(問題 "q1" 已不在等待回答)",
       "等待核准的工作階段已無法使用", "提出這個問題的工作階段已無法使用"},
  };
  for (const auto& row : rows) {
    i18n::testing::ScopedInterface said(*row.language);
    EXPECT_EQ(Text(tabs_->turns().ApproveTab("t", "ap1", true, false, false)), row.approval);
    EXPECT_EQ(Text(tabs_->turns().AnswerQuestionForTab("t", "q1", {})), row.question);
    EXPECT_EQ(Text(tabs_->turns().ApproveTab("gone", "ap1", true, false, false)), row.no_approval_target);
    EXPECT_EQ(Text(tabs_->turns().AnswerQuestionForTab("gone", "q1", {})), row.no_question_target);
  }
}

TEST_F(TurnApiTest, UndoWithoutControllerNamesWhyTheWorkspaceIsNotReady) {
  Tab("failed")->build.startup_err = "provider refused the key";
  Tab("starting");
  EXPECT_EQ(Text(tabs_->turns().UndoPermissionRuleForTab("failed", "u1")),
            "workspace failed to start: provider refused the key");
  EXPECT_EQ(Text(tabs_->turns().UndoPermissionRuleForTab("starting", "u1")), "workspace is still starting");
  EXPECT_EQ(Text(tabs_->turns().UndoPermissionRuleForTab("gone", "u1")), "workspace is still starting");
}

TEST_F(TurnApiTest, ReplayReachesEachRuntimeOnce) {
  auto open = std::make_shared<RecordingSession>(), detached = std::make_shared<RecordingSession>(),
       both = std::make_shared<RecordingSession>();
  Tab("open", open);
  auto shared = Tab("both", both);
  Tab("starting");
  auto away = std::make_shared<WorkspaceTab>();
  away->id = "away";
  away->ctrl = detached;
  tabs_->tab_steps().AddDetachedSession("s-away", away);
  tabs_->tab_steps().AddDetachedSession("s-both", shared);
  tabs_->turns().ReplayPendingPrompts();
  for (const auto& s : {open, detached, both}) EXPECT_EQ(s->calls, (std::vector<std::string>{"replay"}));
}

// The page's calls: malformed arguments are refused with a clear error before
// anything runs, and a receipt comes back in the page's keys.
TEST_F(TurnApiTest, BoundMethodsReadThePagesArguments) {
  auto ctrl = std::make_shared<RecordingSession>();
  ctrl->pending = {"q1"};
  Tab("t", ctrl);
  shell::Methods m = tabs_->Methods();
  auto call = [&](const std::string& name, Json args) -> std::string {
    auto r = m.at(name)(Context::Background(), args);
    return r ? r->dump() : "error: " + r.error().Text();
  };
  struct Case {
    std::string name;
    Json args;
    std::string want;
  } cases[] = {
      {"SubmitTrackedToTab", Json::array({"t", {{"submissionId", "s1"}, {"display", ""}, {"input", "hi"}}}),
       R"({"submissionId":"s1","status":"accepted"})"},
      {"SubmitTrackedToTab", Json::array({"t", {{"submissionId", 5}, {"input", "hi"}}}),
       "error: argument 2: submissionId must be a text"},
      {"QueueTrackedToTab", Json::array({"t", "hi"}), "error: argument 2 must be a tracked submission"},
      {"AnswerQuestionForTab",
       Json::array({"t", "q1", Json::array({{{"questionId", "a"}, {"selected", {1}}}})}),
       "error: argument 3 must be a list of answers"},
      {"AnswerQuestionForTab",
       Json::array({"t", "q1", Json::array({{{"questionId", "a"}, {"selected", {"x"}}}})}), "null"},
      {"ApproveTab", Json::array({"t", "a1", true, "yes", false}), "error: argument 4 must be true or false"},
      {"ApprovalCanRemember", Json::array({"read_file", "src/main.cpp"}), "true"},
      {"SetMode", Json::array({"plan"}), "null"},
      {"CancelTab", Json::array({}), "error: argument 1 must be a text"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.name, c.args), c.want) << c.name << " " << c.args.dump();
  EXPECT_EQ(ctrl->calls,
            (std::vector<std::string>{"tracked s1 hi|hi", "answer q1 a=x", "mode plan", "approval ask"}));
}

// The page's argument that is not what the method takes is refused through the bridge
// with the refusal's words in each language, the record it wanted named in each
// language's own words, whatever the interface's language when it was said.
TEST_F(TurnApiTest, AnArgumentRefusedThroughTheBridgeNamesTheRecordInEachLanguage) {
  Tab("t", std::make_shared<RecordingSession>());
  shell::Methods m = tabs_->Methods();
  const i18n::Text& record = i18n::text::kPageRecordTrackedSubmission;
  const i18n::Text& refusal = i18n::text::kErrArgRecordFmt;
  const Json forms = {{"en", Sprintf(refusal.en, 2, record.en)},
                      {"zh", Sprintf(refusal.zh, 2, record.zh)},
                      {"zh-TW", Sprintf(refusal.tw, 2, record.tw)}};
  for (const i18n::Messages* language : {&i18n::English(), &i18n::SimplifiedChinese(), &i18n::TraditionalChinese()}) {
    i18n::testing::ScopedInterface said(*language);
    const std::string reply = shell::Dispatch(
        m, Context::Background(), Json{{"name", "QueueTrackedToTab"}, {"args", Json::array({"t", "hi"})}}.dump());
    Result<Json> parsed = ParseJson(reply);
    ASSERT_TRUE(parsed) << reply;
    EXPECT_EQ((*parsed)["forms"], forms) << i18n::ActiveLanguage();
    EXPECT_EQ((*parsed)["error"], forms[std::string(i18n::ActiveLanguage())]) << reply;
  }
}

}  // namespace
}  // namespace kestrune::desktop
