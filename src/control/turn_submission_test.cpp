// The submission paths on their own: real guarded turns and a real visible turns'
// loop, whose run of a turn the test records, with a double of the composer that
// resolves "@note" to a fixed context, a double of the agent that takes steering only
// while the test lets it, and real bash for the shell commands. Tracked submissions
// answer what became of them, a turn's references are resolved by the scope its entry
// point allows, and a shell command is a "bash" call of its own.
#include "control/turn_submission.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/task_group.h"
#include "base/test_wait.h"
#include "checkpoint/records.h"
#include "control/admission.h"
#include "control/bound_session.h"
#include "control/checkpoint_manager.h"
#include "control/collaborators.h"
#include "control/guarded_loop_bed_test_util.h"
#include "control/guarded_turns.h"
#include "control/session_approvals.h"
#include "control/session_snapshots.h"
#include "control/test_sinks.h"
#include "control/turn_admission.h"
#include "control/visible_turn_loop.h"
#include "event/event.h"
#include "event/sink.h"
#include "fileutil/test_util.h"
#include "i18n/messages.h"
#include "mutation/lease.h"
#include "provider/message.h"
#include "provider/usage.h"

namespace kestrune::control {
namespace {

class SubmissionAgentDouble final : public GuardedTurnAgent, public VisibleTurnAgent {
 public:
  bool LastRunRecoveryAttempted() const override { return false; }
  bool LastRunCompletedTodoPlan() const override { return false; }
  std::optional<provider::ImageGenerationRequest> TurnImageGeneration() const override { return std::nullopt; }
  bool Steer(std::string text) override {
    std::lock_guard lock(mu);
    if (!takes) return false;
    steered.push_back(std::move(text));
    return true;
  }
  std::shared_ptr<const provider::Usage> LastUsage() const override { return nullptr; }
  std::string LastAssistantText() const override { return ""; }
  std::pair<std::string, bool> ImageGenerationModel() const override { return {}; }
  std::mutex mu;
  bool takes = false;
  std::vector<std::string> steered;
};

// "@note" reads as "NOTE BODY" in either scope; the scope asked for is kept.
class NoteComposer final : public InputComposer {
 public:
  ResolvedRefs ResolveRefs(const Context&, std::string_view text) override { return resolve("full", text); }
  ResolvedRefs ResolveScopedRefs(const Context&, std::string_view text) override {
    return resolve("scoped", text);
  }
  std::string Compose(std::string_view text) override { return std::string(text); }
  std::vector<std::string> Scopes() {
    std::lock_guard lock(mu_);
    return scopes_;
  }

 private:
  ResolvedRefs resolve(std::string scope, std::string_view text) {
    std::lock_guard lock(mu_);
    scopes_.push_back(scope);
    if (text.find("@note") == std::string_view::npos) return {};
    return {"NOTE BODY", {"read note (" + scope + ")"}};
  }
  std::mutex mu_;
  std::vector<std::string> scopes_;
};

// Until the admission is free again: a turn's turn-done event is emitted before its
// delivery ends, and only then may the next turn start without waiting.
bool SubmissionAdmissionFreed(const TurnAdmission& admission) {
  const auto until = std::chrono::steady_clock::now() + kTestEventWait;
  while (admission.Busy()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct SubmissionFixture : testing::GuardedLoopBed {
  fileutil::testing::TempDir ws;
  std::shared_ptr<SubmissionAgentDouble> agent = std::make_shared<SubmissionAgentDouble>();
  std::shared_ptr<NoteComposer> composer = std::make_shared<NoteComposer>();
  std::shared_ptr<testing::CheckingSink> sink = std::make_shared<testing::CheckingSink>();
  std::unique_ptr<TurnSubmission> submission;
  std::mutex mu;
  // "visible <sent> | <raw> | <display>" and "run <prompt>", in the order they ran.
  std::vector<std::string> ran;
  // A visible turn waits here when set, so that one runs while the test submits.
  std::atomic<testing::Latch*> hold{nullptr};
  testing::Latch inside;

  explicit SubmissionFixture(std::chrono::nanoseconds shell_timeout = std::chrono::minutes(2)) {
    WireGuardedLoop(sink, agent,
                    [this](const Context&, const std::string& prompt, const std::string& raw,
                           const std::string& display, const std::string&, bool) {
                      note("visible " + prompt + " | " + raw + " | " + display);
                      inside.Open();
                      testing::Latch* gate = hold.load();
                      if (gate != nullptr && !gate->Wait()) return Error::New("stuck");
                      return Error{};
                    });

    TurnSubmission::Parts p;
    p.turns = turns.get();
    p.loop = loop.get();
    p.composer = composer;
    p.sink = sink;
    p.run = [this](const Context&, const std::string& prompt) {
      note("run " + prompt);
      return Error{};
    };
    p.shell_timeout = shell_timeout;
    p.workspace_root = ws.path();
    submission = std::make_unique<TurnSubmission>(std::move(p));
  }
  ~SubmissionFixture() {
    (void)turns->Admission().Close();
    turns->Admission().WaitIdle();
    tasks->Wait();
  }
  void note(std::string line) {
    std::lock_guard lock(mu);
    ran.push_back(std::move(line));
  }
  std::vector<std::string> Ran() {
    std::lock_guard lock(mu);
    return ran;
  }
  void WaitDone(size_t n) {
    ASSERT_TRUE(sink->WaitFor(event::Kind::kTurnDone, n));
    ASSERT_TRUE(SubmissionAdmissionFreed(turns->Admission()));
  }
  std::vector<std::string> Notices() const {
    std::vector<std::string> out;
    for (const auto& e : sink->of(event::Kind::kNotice))
      out.push_back(std::string(e.level == event::Level::kWarn ? "warn: " : "info: ") + e.text);
    return out;
  }
};

TEST(TurnSubmissionOwner, TrackedSubmissionsSayWhatBecameOfThemAndRefuseLocalCommands) {
  using Park = TurnSubmission::Park;
  SubmissionFixture f;
  const std::string local = "tracked model submission does not accept local commands";
  struct Refused {
    std::string id, input, want;
  };
  for (const auto& c : std::vector<Refused>{{" ", "hello", "submission ID is required"},
                                            {"s", "  /help", local},
                                            {"s", "!ls", local}}) {
    SCOPED_TRACE(c.input);
    auto got = f.submission->Tracked(c.id, "", c.input, kErrSubmissionTakesNoLocalCommand, Park::kNever);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
    auto exact = f.submission->TrackedExactImmediate(c.id, "", c.input);
    ASSERT_FALSE(exact.has_value());
    EXPECT_EQ(exact.error().Text(), c.want);
    auto steered = f.submission->SteerTracked(c.id, "", c.input);
    ASSERT_FALSE(steered.has_value());
    EXPECT_EQ(steered.error().Text(),
              c.want == local ? "tracked guidance does not accept local commands" : c.want);
  }
  EXPECT_TRUE(f.Ran().empty());

  testing::Latch release;
  f.hold = &release;
  EXPECT_EQ(
      f.submission->Tracked("a", "shown a", "look at @note", kErrSubmissionTakesNoLocalCommand, Park::kNever)
          .value_or(""),
      kDispositionAccepted);
  ASSERT_TRUE(f.inside.Wait());
  // While it runs: a turn that may wait parks, the others are refused.
  EXPECT_EQ(f.submission->Tracked("b", "", "then b", kErrSubmissionTakesNoLocalCommand, Park::kWhileRunning)
                .value_or(""),
            kDispositionQueued);
  for (Park park : {Park::kNever, Park::kImmediate}) {
    auto refused = f.submission->Tracked("c", "", "c", kErrSubmissionTakesNoLocalCommand, park);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().Is(kErrTurnRunning));
  }
  auto exact = f.submission->TrackedExactImmediate("d", "", "d");
  ASSERT_FALSE(exact.has_value());
  EXPECT_TRUE(exact.error().Is(kErrTurnRunning));
  // Guidance goes into the running turn when it takes it, else it queues.
  {
    std::lock_guard lock(f.agent->mu);
    f.agent->takes = true;
  }
  EXPECT_EQ(f.submission->SteerTracked("e", "", "go left").value_or(""), kDispositionGuidance);
  {
    std::lock_guard lock(f.agent->mu);
    f.agent->takes = false;
  }
  EXPECT_EQ(f.submission->SteerTracked("f", "", "then f").value_or(""), kDispositionQueued);
  f.hold = nullptr;
  release.Open();
  f.WaitDone(3);

  EXPECT_EQ(f.Ran(), (std::vector<std::string>{
                         "visible Referenced context:\n\nNOTE BODY\n\nlook at @note | look at @note | shown a",
                         "visible then b | then b | ", "visible then f | then f | "}));
  EXPECT_EQ(f.agent->steered, std::vector<std::string>{"go left"});
  EXPECT_EQ(f.Notices(), std::vector<std::string>{"info: read note (full)"});
  std::vector<std::string> ids;
  for (const auto& e : f.sink->of(event::Kind::kTurnDone)) ids.push_back(e.submission_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "f"}));

  // The exact form sends the input itself, its references unresolved.
  EXPECT_EQ(f.submission->TrackedExactImmediate("g", "shown", "look at @note").value_or(""),
            kDispositionAccepted);
  f.WaitDone(4);
  EXPECT_EQ(f.Ran().back(), "visible look at @note | look at @note | shown");
  EXPECT_EQ(f.composer->Scopes(), (std::vector<std::string>{"full", "full", "full"}));
}

TEST(TurnSubmissionOwner, SteeringWithNoTurnToTakeItRunsItAsATurnOfItsOwnInTheChatsScope) {
  SubmissionFixture f;
  f.submission->Steer("check @note");
  f.WaitDone(1);
  f.submission->Steer("plain");
  f.WaitDone(2);
  EXPECT_EQ(f.Ran(), (std::vector<std::string>{"run NOTE BODY\n\ncheck @note", "run plain"}));
  EXPECT_EQ(f.composer->Scopes(), (std::vector<std::string>{"scoped", "scoped"}));
  EXPECT_EQ(f.Notices(), std::vector<std::string>{"warn: read note (scoped)"});

  // A chat's own submission of a referenced turn reads in the chat's scope too.
  EXPECT_EQ(f.submission->AdmitRefTurn("see @note", "see @note", "", "", true, TurnSubmission::Park::kNever, ""),
            kAccepted);
  f.WaitDone(3);
  EXPECT_EQ(f.composer->Scopes().back(), "scoped");
}

TEST(TurnSubmissionOwner, AnAcknowledgedLineIsLocalOrAModelTurnAndAResumeSaysItIsOne) {
  SubmissionFixture f;
  int local = 0;
  auto count = [&] { local++; };
  EXPECT_FALSE(f.submission->Acknowledged("", " /tree", count));
  EXPECT_EQ(local, 1);
  EXPECT_FALSE(f.submission->SubmitResumeDisplay("resume shown", "  carry on  "));
  f.WaitDone(1);
  EXPECT_EQ(f.Ran().back(), "visible <kestrune-recovery>\ncarry on | <kestrune-recovery>\ncarry on | resume shown");

  testing::Latch release;
  f.hold = &release;
  // Admission claims the turn before it answers, so it runs from here on.
  EXPECT_FALSE(f.submission->Acknowledged("shown", "a model turn", count));
  EXPECT_TRUE(f.submission->Acknowledged("", "!ls", count).Is(kErrTurnRunning));
  EXPECT_TRUE(f.submission->Acknowledged("", "another", count).Is(kErrTurnRunning));
  EXPECT_TRUE(f.submission->SubmitResumeDisplay("", "again").Is(kErrTurnRunning));
  EXPECT_EQ(local, 1);
  f.hold = nullptr;
  release.Open();
  f.WaitDone(2);
}

TEST(TurnSubmissionOwner, AShellCommandIsABashCallOfItsOwnInTheWorkspace) {
  SubmissionFixture f;
  f.submission->RunShell("   ");
  EXPECT_EQ(f.sink->of(event::Kind::kTurnDone).size(), 0u);
  EXPECT_EQ(f.Notices(), std::vector<std::string>{"info: " + i18n::English().ShellExecEmpty});

  f.submission->RunShell("  echo out; touch made  ");
  f.WaitDone(1);
  auto dispatch = f.sink->of(event::Kind::kToolDispatch);
  auto result = f.sink->of(event::Kind::kToolResult);
  ASSERT_EQ(dispatch.size(), 1u);
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(dispatch[0].tool.name, "bash");
  EXPECT_EQ(dispatch[0].tool.id, "shell-echo out; touch made");
  EXPECT_EQ(dispatch[0].tool.args, "{\"command\":\"echo out; touch made\"}");
  EXPECT_EQ(result[0].tool.output, "out\n");
  EXPECT_TRUE(fileutil::testing::Exists(f.ws.Join("made")));
  EXPECT_EQ(result[0].tool.err, "");
  EXPECT_EQ(f.sink->of(event::Kind::kTurnDone)[0].run_outcome, "completed");
  EXPECT_TRUE(f.Ran().empty());  // nothing reached the model

  f.submission->RunShell("exit 3");
  f.WaitDone(2);
  EXPECT_NE(f.sink->of(event::Kind::kToolResult)[1].tool.err, "");
  auto done = f.sink->of(event::Kind::kTurnDone)[1];
  EXPECT_EQ(done.run_outcome, "failed");
  EXPECT_FALSE(done.err);  // the call's own error says it; the turn adds nothing
}

}  // namespace
}  // namespace kestrune::control
