#include "control/session_api.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>
#include <type_traits>

#include "autoresearch/records.h"
#include "autoresearch/summary.h"
#include "billing/balance.h"
#include "checkpoint/records.h"
#include "control/approvals_test_util.h"
#include "control/chat_controller.h"
#include "control/controller_options.h"
#include "control/guarded_turns.h"
#include "control/ref_sources.h"
#include "control/selective_reject.h"
#include "control/session_checkpoints.h"
#include "control/session_lifecycle.h"
#include "control/snapshot_pipeline.h"
#include "control/turn_submission.h"
#include "control/service_records.h"
#include "control/session_abilities.h"
#include "fileutil/test_util.h"
#include "jobs/job.h"
#include "memory/docs.h"
#include "mutation/lease.h"

namespace kestrune::control {
namespace {

using fileutil::testing::TempDir;
using testing::kBound;
using testing::ToolCall;

// The chat contract is a part of the desktop's, and the real controller meets both;
// the chat gateway's view is a bot controller and nothing more.
static_assert(std::is_base_of_v<BotController, SessionAPI>);
static_assert(std::is_base_of_v<SessionAPI, Controller> && !std::is_abstract_v<Controller>);
static_assert(std::is_base_of_v<BotController, ChatController> && !std::is_abstract_v<ChatController>);
static_assert(!std::is_base_of_v<SessionAPI, ChatController>);

// A host holding only SessionAPI finds the controller's optional abilities through
// its accessors; the chat view offers none of them.
TEST(SessionAPI, OptionalAbilitiesAreFoundOnTheController) {
  testing::Fixture f;
  SessionAPI& s = *f.ctl;
  const SessionAPI& cs = s;
  EXPECT_NE(s.Quiescer(), nullptr);
  EXPECT_NE(s.ShutdownSnapshots(), nullptr);
  EXPECT_NE(s.ResumeSubmission(), nullptr);
  EXPECT_NE(cs.ProvenanceSnapshots(), nullptr);
  EXPECT_NE(s.Rejector(), nullptr);
  ChatController chat(f.ctl);
  BotController& bot = chat;
  EXPECT_EQ(dynamic_cast<ResumeSubmitter*>(&bot), nullptr);
  EXPECT_EQ(dynamic_cast<SessionAPI*>(&bot), nullptr);
}

// The host asks for those abilities by name: each accessor gives the owner that has
// the ability, never the controller itself and never null, and the ability answers
// for the session.
TEST(SessionAPI, AbilityAccessorsGiveTheControllersOwnAbilities) {
  testing::Fixture f;
  Controller& ctl = *f.ctl;
  SessionAPI& s = ctl;
  const SessionAPI& cs = s;
  struct Case {
    const char* name;
    const void* got;
    const void* want;  // the owner; null where the controller hands out no other way to it
  } cases[] = {
      {"quiescer", s.Quiescer(), nullptr},
      {"shutdown snapshots", s.ShutdownSnapshots(), static_cast<ShutdownSnapshotter*>(&ctl.Saves())},
      {"resume submission", s.ResumeSubmission(), static_cast<ResumeSubmitter*>(&ctl.Submission())},
      {"provenance snapshots", cs.ProvenanceSnapshots(), static_cast<const ProvenanceReader*>(&ctl.Checkpointing())},
      {"rejector", s.Rejector(), static_cast<ProvenanceRejector*>(ctl.selectiveReject())},
      {"host handlers", s.HostHandlers(), nullptr},
      {"external folders", cs.ExternalFolders(), static_cast<const ExternalFolderRefs*>(&ctl.Refs())},
      {"canceller", s.Canceller(), static_cast<RunCanceller*>(&ctl.Turns())},
      {"teardown", s.Teardown(), static_cast<SessionTeardown*>(&ctl.Lifecycle())},
  };
  for (const auto& c : cases) {
    EXPECT_NE(c.got, nullptr) << c.name;
    EXPECT_NE(c.got, dynamic_cast<const void*>(&s)) << c.name;
    if (c.want) {
      EXPECT_EQ(c.got, c.want) << c.name;
    }
  }

  // The handlers the host sets are the ones the session calls.
  std::atomic<int> changed{0};
  s.HostHandlers()->SetCheckpointBindingChangedHandler([&changed] { ++changed; });
  TempDir tmp;
  s.SetSessionPath(tmp.Join("moved.jsonl"));
  EXPECT_GT(changed.load(), 0);
  EXPECT_TRUE(cs.ProvenanceSnapshots()->CheckpointProvenanceSnapshot().Current);
  // A run that is not the active one is not cancelled; once quiesced, the session
  // takes no turn.
  EXPECT_FALSE(s.Canceller()->CancelRun(s.RuntimeStatus().RunGeneration + 1));
  s.Quiescer()->QuiesceForeground();
  EXPECT_TRUE(s.SubmitDisplayAcknowledged("after", "after"));
  EXPECT_FALSE(s.Running());
}

// A session handed its reject service keeps the hunk operations away from the desktop:
// the rejector it hands out is still there, and answers each as unavailable.
TEST(SessionAPI, AHandedOverRejectServiceLeavesARejectorThatIsUnavailable) {
  TempDir tmp;
  ControllerOptions opts;
  auto lease = mutation::NewLease();
  opts.RejectService = std::make_shared<SelectiveReject>(lease, nullptr, tmp.path());
  testing::Fixture f(std::move(opts), lease);
  ASSERT_NE(f.ctl, nullptr);
  EXPECT_EQ(f.ctl->selectiveReject(), nullptr);
  ProvenanceRejector* rejector = f.ctl->Rejector();
  ASSERT_NE(rejector, nullptr);
  const std::string unavailable = kErrSelectiveRejectUnavailable.Text();
  EXPECT_EQ(rejector->ApplyRejectHunk("tab-1", "reject-preview-1", false).error().Text(), unavailable);
  EXPECT_EQ(rejector->PreviewRejectHunk("tab-1", "s", "h").error().Text(), unavailable);
  EXPECT_EQ(rejector->LoadRejectIntentForRecovery().error().Text(), unavailable);
  EXPECT_EQ(rejector->ResolveRejectRecovery("reject-bind-0").Text(), unavailable);
}

// A host asking for a group reaches the part that owns it, never the controller
// itself, and the part holds the very state the session's own methods read and change:
// a group wired to a second copy of its owner would answer apart from the session.
TEST(SessionAPI, EachGroupIsItsOwnerAndHoldsTheStateTheSessionReads) {
  testing::Fixture f;
  SessionAPI& s = *f.ctl;
  const void* session = f.ctl.get();
  EXPECT_NE(static_cast<const void*>(&s.ApprovalsGroup()), session);
  EXPECT_NE(static_cast<const void*>(&s.ExtensionsGroup()), session);
  EXPECT_NE(static_cast<const void*>(&s.GoalsGroup()), session);
  EXPECT_NE(static_cast<const void*>(&s.HistoryGroup()), session);
  EXPECT_NE(static_cast<const void*>(&s.ModesGroup()), session);
  const SessionAPI& reader = s;
  EXPECT_EQ(&reader.ApprovalsGroup(), &s.ApprovalsGroup());
  EXPECT_EQ(&reader.ModesGroup(), &s.ModesGroup());

  s.ApprovalsGroup().SetToolApprovalMode("yolo");
  EXPECT_EQ(s.ToolApprovalMode(), "yolo");
  EXPECT_TRUE(s.Bypass());
  s.SetMode(/*plan=*/true, /*yolo=*/false);
  EXPECT_TRUE(s.ModesGroup().PlanMode());
  EXPECT_FALSE(reader.ApprovalsGroup().AutoApproveTools());
  s.ModesGroup().SetPlanMode(false);
  EXPECT_FALSE(s.PlanMode());

  s.GoalsGroup().SetGoal("ship the release");
  EXPECT_EQ(s.Goal(), "ship the release");
  s.ClearGoal();
  EXPECT_EQ(reader.GoalsGroup().Goal(), "");

  EXPECT_EQ(s.ExtensionsGroup().Commands(), s.Commands());
  EXPECT_EQ(s.ExtensionsGroup().HookRunner(), s.HookRunner());
  EXPECT_EQ(s.HistoryGroup().Checkpoints().size(), s.Checkpoints().size());
  EXPECT_EQ(s.HistoryGroup().CompactRatio(), s.CompactRatio());
}

// The branches and the state are parts of their own: what the session reads of them is
// theirs, and releasing the resources through the state's group closes the session.
TEST(SessionAPI, TheBranchesAndStateGroupsAreTheirOwnersAndReleasingClosesTheSession) {
  testing::Fixture f;
  SessionAPI& s = *f.ctl;
  const void* session = f.ctl.get();
  EXPECT_NE(static_cast<const void*>(&s.BranchesGroup()), session);
  EXPECT_NE(static_cast<const void*>(&s.StateGroup()), session);
  const SessionAPI& reader = s;
  EXPECT_EQ(&reader.BranchesGroup(), &s.BranchesGroup());
  EXPECT_EQ(&reader.StateGroup(), &s.StateGroup());

  ASSERT_FALSE(s.TurnsGroup().RunTurn(Context::Background(), "a turn to count"));
  ASSERT_TRUE(f.WaitIdle());
  EXPECT_EQ(s.StateGroup().ContextSnapshot(), s.ContextSnapshot());
  EXPECT_EQ(s.StateGroup().SessionCache(), s.SessionCache());
  EXPECT_EQ(s.StateGroup().Memory(), s.Memory());
  EXPECT_EQ(s.StateGroup().ImageInputEnabled(), s.ImageInputEnabled());
  EXPECT_EQ(s.StateGroup().ComposeSynthetic("plain"), s.ComposeSynthetic("plain"));
  EXPECT_FALSE(s.StateGroup().HasRefs("no references here"));
  EXPECT_EQ(s.BranchesGroup().BranchTreeText(), s.BranchTreeText());
  EXPECT_FALSE(s.BranchesGroup().IsDestroyingSession("/nowhere/x.jsonl"));
  // Without a session folder there is nothing to branch into, by either way of asking.
  EXPECT_FALSE(s.BranchesGroup().Branch("other"));
  EXPECT_FALSE(s.Branch("other"));

  s.StateGroup().ReleaseResources();
  EXPECT_TRUE(s.SubmitDisplayAcknowledged("after", "after"));
  s.Close();  // a second close does nothing
  EXPECT_FALSE(s.Running());
}

bool SawUserText(const provider::testing::SSEServer& server, std::string_view text) {
  for (const auto& r : server.received()) {
    if (r.body.find(text) != std::string::npos) return true;
  }
  return false;
}

// The turns are a part of their own too: a turn sent through the group is the one the
// session reports, in the session file the session names.
TEST(SessionAPI, TheTurnsGroupIsItsOwnerAndHoldsTheTurnsTheSessionReports) {
  testing::Fixture f;
  SessionAPI& s = *f.ctl;
  EXPECT_NE(static_cast<const void*>(&s.TurnsGroup()), static_cast<const void*>(f.ctl.get()));
  const SessionAPI& reader = s;
  EXPECT_EQ(&reader.TurnsGroup(), &s.TurnsGroup());
  EXPECT_EQ(&s.TurnsGroup().Label(), &s.Label());
  EXPECT_EQ(s.TurnsGroup().SessionPath(), s.SessionPath());

  ASSERT_FALSE(s.TurnsGroup().RunTurn(Context::Background(), "through the group"));
  ASSERT_TRUE(f.WaitIdle());
  EXPECT_TRUE(SawUserText(f.server, "through the group"));
  const auto history = s.History();
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.size(), s.TurnsGroup().History().size());
  EXPECT_EQ(history.back().content, s.TurnsGroup().History().back().content);
  EXPECT_FALSE(s.TurnsGroup().Running());
}

// A chat sender reaches the user's shell by no road: every bot operation that could
// take a "!" line runs nothing, and a turn or guidance keeps the line as model text.
TEST(ChatController, ShellLinesNeverRun) {
  struct Case {
    std::string name;
    std::function<Error(BotController&, const std::string&)> send;
    bool model_turn;  // the line reaches the model as the user's text
  };
  std::vector<Case> cases = {
      {"RunShell",
       [](BotController& b, const std::string& l) {
         b.RunShell(l.substr(1));
         return Error();
       },
       false},
      {"Submit",
       [](BotController& b, const std::string& l) {
         b.Submit(l);
         return Error();
       },
       false},
      {"Submit padded",
       [](BotController& b, const std::string& l) {
         b.Submit("  " + l);
         return Error();
       },
       false},
      {"SubmitDisplay",
       [](BotController& b, const std::string& l) {
         b.SubmitDisplay("d", l);
         return Error();
       },
       false},
      {"SubmitDisplayAcknowledged",
       [](BotController& b, const std::string& l) { return b.SubmitDisplayAcknowledged("d", l); }, false},
      {"SubmitEditedDisplay",
       [](BotController& b, const std::string& l) {
         b.SubmitEditedDisplay("d", l, "before");
         return Error();
       },
       false},
      {"SubmitHTTP",
       [](BotController& b, const std::string& l) {
         b.SubmitHTTP(l);
         return Error();
       },
       false},
      {"RunTurn", [](BotController& b, const std::string& l) { return b.RunTurn(Context::Background(), l); },
       true},
      {"Steer",
       [](BotController& b, const std::string& l) {
         b.Steer(l);
         return Error();
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir ws;
    ControllerOptions opts;
    opts.WorkspaceRoot = ws.path();
    testing::Fixture f(std::move(opts));
    ChatController bot(f.ctl);
    const std::string line = "!touch " + ws.Join("ran");
    Error err = c.send(bot, line);
    if (c.model_turn) {
      EXPECT_FALSE(err) << err.Text();
      ASSERT_TRUE(f.WaitIdle());
      EXPECT_TRUE(SawUserText(f.server, line)) << "the line went to the model";
    } else {
      ASSERT_TRUE(f.WaitIdle());
      EXPECT_EQ(f.server.count(), 0u) << "no model turn either";
      if (c.name == "SubmitDisplayAcknowledged") {
        EXPECT_TRUE(err.Is(kErrChatShell)) << err.Text();
      }
      auto notices = testing::NoticeTexts(*f.sink);
      ASSERT_FALSE(notices.empty()) << "the sender is told";
      if (c.name != "SubmitHTTP") {
        EXPECT_EQ(notices.back(), kErrChatShell.Text());
      }
    }
    EXPECT_FALSE(std::filesystem::exists(ws.Join("ran")));
  }
}

// A "!" line steering a running chat turn is guidance for the model, never a command.
TEST(ChatController, ShellLineSteeringARunningTurnIsGuidance) {
  TempDir ws;
  auto poke = std::make_shared<testing::PokeTool>();
  ControllerOptions opts;
  opts.WorkspaceRoot = ws.path();
  testing::ApprovalFixture f(permission::New("ask", {}, {}, {}), std::move(opts),
                             {ToolCall("p1", "poke", Json::object())});
  f.registry->Add(poke);
  ChatController chat(f.ctl);
  BotController& bot = chat;
  bot.EnableInteractiveApproval();
  auto turn = std::async(std::launch::async, [&] { return bot.RunTurn(Context::Background(), "poke it"); });
  ASSERT_TRUE(f.WaitPrompt(0));
  const std::string line = "!touch " + ws.Join("ran");
  bot.Steer(line);
  ASSERT_TRUE(bot.Approve(f.LastPrompt().id, true, false, false));
  ASSERT_EQ(turn.wait_for(kBound), std::future_status::ready);
  Error err = turn.get();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(f.server.count(), 2u) << "the guidance joined the running turn";
  EXPECT_TRUE(SawUserText(f.server, line));
  EXPECT_TRUE(bot.SteerConsumed());
  EXPECT_FALSE(std::filesystem::exists(ws.Join("ran")));
}

// The same line from the desktop runs: the table above would show nothing if the
// fixture could not run a shell command at all.
TEST(ChatController, DesktopStillRunsShellLines) {
  TempDir ws;
  ControllerOptions opts;
  opts.WorkspaceRoot = ws.path();
  testing::Fixture f(std::move(opts));
  SessionAPI& desktop = *f.ctl;
  desktop.Submit("!touch " + ws.Join("ran"));
  ASSERT_TRUE(f.sink->WaitFor(event::Kind::kTurnDone, 1));
  EXPECT_TRUE(std::filesystem::exists(ws.Join("ran")));
}

// A session with none of its optional parts answers every read with an empty value
// and starts nothing for it.
TEST(SessionAPI, ReadsWithoutComponentsAnswerEmpty) {
  auto sink = std::make_shared<testing::CheckingSink>();
  ControllerOptions opts;
  opts.Sink = sink;
  auto built = New(std::move(opts));
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  std::shared_ptr<Controller> ctl = *built;
  SessionAPI& s = *ctl;
  const Context bg = Context::Background();

  EXPECT_TRUE(s.AllSkills().empty());
  EXPECT_TRUE(s.Skills().empty());
  EXPECT_TRUE(s.DisabledSkills().empty());
  EXPECT_FALSE(s.AutoResearchFindings(5).has_value());
  EXPECT_FALSE(s.AutoResearchList().has_value());
  EXPECT_FALSE(s.AutoResearchSummary().has_value());
  auto balance = s.Balance(bg);
  ASSERT_TRUE(balance.has_value()) << balance.error().Text();
  EXPECT_FALSE(balance->has_value());
  EXPECT_EQ(s.CheckpointConversationTurns(1), 0);
  EXPECT_FALSE(s.CheckpointHasBoundary(1));
  EXPECT_TRUE(s.CheckpointTurnsByMessageIndex().empty());
  EXPECT_TRUE(s.Checkpoints().empty());
  auto commands = s.Commands();
  EXPECT_TRUE(commands == nullptr || commands->empty());
  EXPECT_EQ(s.CompactRatio(), 0.0);
  EXPECT_TRUE(s.ConfiguredMCPNames().empty());
  EXPECT_TRUE(s.DisconnectedMCPNames().empty());
  EXPECT_EQ(s.ContextSnapshot(), std::make_pair(int64_t{0}, int64_t{0}));
  EXPECT_EQ(s.SessionCache(), std::make_pair(int64_t{0}, int64_t{0}));
  EXPECT_FALSE(s.CustomCommand("/nothing here").has_value());
  EXPECT_FALSE(s.RunSkill("/nothing here").has_value());
  auto prompt = s.MCPPrompt(bg, "/nothing here");
  ASSERT_TRUE(prompt.has_value()) << prompt.error().Text();
  EXPECT_FALSE(prompt->has_value());
  EXPECT_EQ(s.Goal(), "");
  EXPECT_TRUE(s.History().empty());
  EXPECT_EQ(s.HookRunner(), nullptr);
  EXPECT_EQ(s.Host(), nullptr);
  EXPECT_FALSE(s.ImageInputEnabled());
  EXPECT_FALSE(s.InspectJob("job-1").has_value());
  EXPECT_TRUE(s.JobHistory().empty());
  EXPECT_TRUE(s.Jobs().empty());
  EXPECT_FALSE(s.StopJob("job-1"));
  EXPECT_EQ(s.LastUsage(), nullptr);
  auto memory = s.Memory();
  EXPECT_TRUE(memory == nullptr || memory->docs.empty());
  EXPECT_TRUE(s.Todos().empty());
  EXPECT_FALSE(s.ToolResult("call-1").has_value());
  EXPECT_FALSE(s.PendingPrompt());
  EXPECT_FALSE(s.Running());
  EXPECT_FALSE(s.CancelRequested());
  EXPECT_EQ(s.RuntimeStatus().BackgroundJobs, 0);
  EXPECT_EQ(s.Turn(), 0);
  EXPECT_FALSE(s.IsDestroyingSession("/nowhere.jsonl"));
  EXPECT_FALSE(s.HasRefs("plain words"));
  // Reading did not make an MCP host.
  EXPECT_EQ(s.Host(), nullptr);
  EXPECT_TRUE(testing::NoticeTexts(*sink).empty());
}

// A whole chat turn with nothing but the bot operations: a tracked submission, the
// streamed reply and the tool call's approval, the turn's end, then what the chat side
// reads back; the desktop's view of the same session follows.
TEST(ChatController, WholeChatTurnThroughBotOperations) {
  auto poke = std::make_shared<testing::PokeTool>();
  testing::ApprovalFixture f(permission::New("ask", {}, {}, {}), {},
                             {ToolCall("p1", "poke", Json::object())});
  f.registry->Add(poke);
  ChatController chat(f.ctl);
  BotController& bot = chat;
  bot.EnableInteractiveApproval();

  auto accepted = bot.SubmitTrackedDisplay("chat-1", "poke it", "poke it");
  ASSERT_TRUE(accepted.has_value()) << accepted.error().Text();
  EXPECT_EQ(*accepted, kDispositionAccepted);
  ASSERT_TRUE(f.WaitPrompt(0));
  EXPECT_TRUE(bot.PendingPrompt());
  EXPECT_TRUE(bot.RuntimeStatus().Running);
  EXPECT_EQ(bot.RuntimeStatus().SubmissionID, "chat-1");
  EXPECT_FALSE(bot.Approve("no-such-prompt", true, false, false));
  ASSERT_TRUE(bot.Approve(f.LastPrompt().id, true, false, false));
  ASSERT_TRUE(f.sink->WaitFor(event::Kind::kTurnDone, 1));

  auto done = f.sink->of(event::Kind::kTurnDone);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].submission_id, "chat-1");
  EXPECT_FALSE(f.sink->of(event::Kind::kText).empty()) << "the reply was streamed";
  EXPECT_EQ(poke->runs.load(), 1);
  // The turn-done event goes out while the turn is still finishing.
  auto until = std::chrono::steady_clock::now() + kBound;
  while (bot.Running() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_FALSE(bot.Running());
  EXPECT_FALSE(bot.PendingPrompt());
  auto result = bot.ToolResult("p1");
  ASSERT_TRUE(result.has_value());
  EXPECT_NE(result->Output.find("poked"), std::string::npos);
  auto history = bot.History();
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.back().content, "done");

  SessionAPI& desktop = *f.ctl;
  EXPECT_EQ(desktop.RuntimeStatus().BackgroundJobs, 0);
  EXPECT_TRUE(desktop.Jobs().empty());
  auto checkpoints = desktop.Checkpoints();
  ASSERT_EQ(checkpoints.size(), 1u) << "the chat turn opened its checkpoint";
  EXPECT_EQ(desktop.CheckpointTurnsByMessageIndex().size(), 1u);
}

}  // namespace
}  // namespace kestrune::control
