// Forks, branches and switches over real session files in a temporary session
// directory, with turns run by a real executor against a model service on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "agent/store/branch_meta.h"
#include "agent/store/session_list.h"
#include "agent/store/session_store.h"
#include "control/bound_session.h"
#include "control/branch_test_util.h"
#include "control/branch_tree.h"
#include "control/session_branches.h"
#include "i18n/testing.h"
#include "mutation/lease.h"

namespace kestrune::control {
namespace {

using testing::Branching;
using testing::Contents;
using testing::FileContents;
using testing::Latch;
using testing::Meta;
using testing::Msg;
using testing::NoticeTexts;
using testing::Transcripts;
using testing::Warnings;

// A conversation of n turns holds 1 + 2n messages: the system prompt, then a question and an
// answer for each turn. Turns count from zero, so turn t begins at index 1 + 2t; the message
// counts in the tests below follow from this.
const std::vector<std::string> kThreeTurns = {"sys", "q0", "done", "q1", "done", "q2", "done"};

TEST(Fork, CopiesTheConversationBeforeTheTurn) {
  Branching b;
  b.Turns(3);
  ASSERT_EQ(Contents(b.ctl().History()), kThreeTurns);
  // Three turns have the numbers 0 to 2, so 3 has no boundary. CheckpointConversationTurns counts
  // from the given turn to the end: 3 from turn 0, 1 from turn 2, and 0 past the last.
  EXPECT_TRUE(b.ctl().CheckpointHasBoundary(2));
  EXPECT_FALSE(b.ctl().CheckpointHasBoundary(3));
  EXPECT_EQ(b.ctl().CheckpointConversationTurns(0), 3);
  EXPECT_EQ(b.ctl().CheckpointConversationTurns(2), 1);
  EXPECT_EQ(b.ctl().CheckpointConversationTurns(3), 0);

  // The turn named is the first one left out: forking at 1 keeps the prompt and turn 0, and drops
  // q1 with all that follows.
  auto forked = b.ctl().Fork(1);
  ASSERT_TRUE(forked) << forked.error().Text();
  const std::vector<std::string> before_turn_1 = {"sys", "q0", "done"};
  EXPECT_EQ(FileContents(*forked), before_turn_1);
  agent::BranchMeta meta = Meta(*forked);
  EXPECT_EQ(meta.id, agent::BranchID(*forked));
  EXPECT_EQ(meta.parent_id, agent::BranchID(b.main));
  EXPECT_EQ(meta.fork_turn, 1);
  // The cut is an index into the messages and not a turn: prompt, q0 and its answer are three
  // messages but only one turn.
  EXPECT_EQ(meta.fork_message_index, 3);
  EXPECT_EQ(meta.turns, 1);
  EXPECT_EQ(meta.preview, "q0");
  EXPECT_EQ(meta.schema_version, 1);
  EXPECT_EQ(meta.name, "");
  EXPECT_GT(meta.revision, 0) << "the save's revision is kept";
  EXPECT_FALSE(meta.created_at.IsZero());
  // The controller works on the copy now; the parent file holds everything.
  EXPECT_EQ(b.ctl().SessionPath(), *forked);
  EXPECT_EQ(Contents(b.ctl().History()), before_turn_1);
  EXPECT_EQ(FileContents(b.main), kThreeTurns);
  // The reset belongs to the move and not to the copy: ForkSession, which stays, leaves this count
  // at 0.
  EXPECT_EQ(b.guardian->resets, 1);
  EXPECT_EQ(NoticeTexts(*b.f->sink).back(), "forked conversation at turn 1 into a new session");
}

TEST(Fork, ForkSessionLeavesTheControllerWhereItIs) {
  Branching b;
  b.Turns(3);
  // The blanks around the name are trimmed before it is stored. Turn 2 begins at index 1 + 2 * 2,
  // so five messages are copied.
  auto forked = b.ctl().ForkSession(2, "  retry  ");
  ASSERT_TRUE(forked) << forked.error().Text();
  EXPECT_EQ(b.ctl().SessionPath(), b.main);
  EXPECT_EQ(Contents(b.ctl().History()), kThreeTurns);
  EXPECT_EQ(FileContents(*forked), (std::vector<std::string>{"sys", "q0", "done", "q1", "done"}));
  agent::BranchMeta meta = Meta(*forked);
  EXPECT_EQ(meta.name, "retry");
  EXPECT_EQ(meta.parent_id, agent::BranchID(b.main));
  EXPECT_EQ(meta.fork_turn, 2);
  EXPECT_EQ(meta.turns, 2);
  EXPECT_EQ(b.guardian->resets, 0);
  // The same turn once more after the controller stayed: the boundaries still hold.
  EXPECT_TRUE(b.ctl().ForkSession(2, ""));
}

// The binding cannot move while a recovery holds the workspace: the copy stays
// behind for the user, and the controller goes on where it was.
TEST(Fork, FailureAfterTheCopyLeavesItBehind) {
  Branching b;
  b.Turns(2);
  // An Error is true when it holds a failure, so this asks that the block was set. It must stand
  // before the fork, which then gets as far as writing its copy and fails on the move.
  ASSERT_FALSE(b.ctl().Bound().Lease()->Block("reject-bind-1", Error::New("recovering")));
  i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
  auto forked = b.ctl().Fork(1);
  ASSERT_FALSE(forked);
  EXPECT_EQ(forked.error().Text(), testing::BlockedLeaseSaid("reject-bind-1", "recovering")[1].text);
  // The kind is checked apart from the text, because the text depends on the interface's language
  // and callers can rely on the kind in any of them.
  EXPECT_TRUE(forked.error().Is(mutation::kErrMutationBlocked));
  EXPECT_EQ(Warnings(*b.f->sink), std::vector<std::string>{forked.error().Text()});
  EXPECT_EQ(b.ctl().SessionPath(), b.main);
  // The parent and the copy that was left behind. The guardian was not reset, since the controller
  // did not change its session.
  EXPECT_EQ(Transcripts(b.dir.path()), 2u);
  EXPECT_EQ(b.guardian->resets, 0);
}

TEST(Branch, CopiesEverythingAndMovesToIt) {
  Branching b;
  b.Turns(2);
  auto branched = b.ctl().Branch("idea two");
  ASSERT_TRUE(branched) << branched.error().Text();
  const std::vector<std::string> all = {"sys", "q0", "done", "q1", "done"};
  EXPECT_EQ(FileContents(*branched), all);
  agent::BranchMeta meta = Meta(*branched);
  // A branch copies the whole conversation and so has no turn it was cut at, which -1 records. The
  // message index is then the full length, 1 + 2 * 2 = 5.
  EXPECT_EQ(meta.fork_turn, -1);
  EXPECT_EQ(meta.fork_message_index, 5);
  EXPECT_EQ(meta.name, "idea two");
  EXPECT_EQ(meta.parent_id, agent::BranchID(b.main));
  EXPECT_EQ(meta.turns, 2);
  EXPECT_EQ(b.ctl().SessionPath(), *branched);
  // Drops the six characters of ".jsonl": the goal state is kept beside the session file under the
  // same stem, and must follow the controller to the branch.
  EXPECT_EQ(b.goals->state_path, branched->substr(0, branched->size() - 6) + ".goal-state.json");
  EXPECT_EQ(NoticeTexts(*b.f->sink).back(), "created branch " + agent::BranchID(*branched));
  EXPECT_EQ(FileContents(b.main), all);

  // A later turn lands in the branch only.
  b.Turns(1);
  EXPECT_EQ(FileContents(b.main), all);
  // Two more messages than the five copied, while the parent still has its five: the new turn was
  // saved to the file now bound.
  EXPECT_EQ(FileContents(*branched).size(), 7u);
}

TEST(Branch, NothingToBranchWritesNoFile) {
  Branching b;
  // The controller already has a session path, but no turn has run, so there is no conversation to
  // copy. The refusal comes before the first write: not even the parent's file exists afterwards.
  auto branched = b.ctl().Branch("x");
  ASSERT_FALSE(branched);
  EXPECT_EQ(branched.error().Text(), "nothing to branch yet");
  EXPECT_EQ(Transcripts(b.dir.path()), 0u);
  EXPECT_EQ(Warnings(*b.f->sink), std::vector<std::string>{"nothing to branch yet"});
  EXPECT_EQ(b.ctl().SessionPath(), b.main);
}

// Every refusal is returned and told as a warning, and nothing is written.
TEST(Branch, RefusalsAreWarnings) {
  struct Case {
    std::string name;
    std::function<Error(Controller&)> call;
    std::string want;
  };
  // Brings results of different value types down to one Error. A success becomes an empty Error,
  // whose text then fails the comparison with the refusal wanted, so a call that wrongly goes
  // through is noticed.
  auto err_of = [](auto result) { return result ? Error{} : result.error(); };
  // Turn 0 exists when these calls are made, so the forks are refused for the running turn and not
  // for their argument. The order of the rows is also the order in which the warnings are
  // expected.
  std::vector<Case> running = {
      {"fork", [&](Controller& c) { return err_of(c.Fork(0)); }, "cannot fork while a turn is running"},
      {"fork session", [&](Controller& c) { return err_of(c.ForkSession(0, "")); },
       "cannot fork while a turn is running"},
      {"branch", [&](Controller& c) { return err_of(c.Branch("")); },
       "cannot branch while a turn is running"},
      {"switch", [&](Controller& c) { return err_of(c.SwitchBranch("main")); },
       "cannot switch branches while a turn is running"},
      {"summarize from", [](Controller& c) { return c.SummarizeFrom(Context::Background(), 0); },
       "cannot summarize while a turn is running"},
      {"summarize up to", [](Controller& c) { return c.SummarizeUpTo(Context::Background(), 0); },
       "cannot summarize while a turn is running"},
  };
  {
    SCOPED_TRACE("while a turn runs");
    Branching b;
    b.Turns(1);
    size_t files = Transcripts(b.dir.path());
    // One latch tells the test that the turn has begun, the other keeps the turn from ending until
    // each call was tried. The turn's body holds both by reference, so they must live until it has
    // returned.
    Latch started, release;
    ASSERT_EQ(b.ctl().Turns().Admit(
                  [&](const Context&) {
                    started.Open();
                    release.Wait();
                    return Error{};
                  },
                  false, false, ""),
              0);
    // Without this wait the calls below could come before the turn's body has begun.
    ASSERT_TRUE(started.Wait());
    for (const auto& c : running) EXPECT_EQ(c.call(b.ctl()).Text(), c.want) << c.name;
    release.Open();
    // Lets the turn finish while the latches it refers to are still in scope.
    ASSERT_TRUE(b.f->WaitIdle());
    std::vector<std::string> wants;
    for (const auto& c : running) wants.push_back(c.want);
    // The whole list is compared, so a refusal told twice, or not at all, fails as well as a wrong
    // text.
    EXPECT_EQ(Warnings(*b.f->sink), wants);
    EXPECT_EQ(Transcripts(b.dir.path()), files);
  }
  {
    SCOPED_TRACE("unavailable");
    Branching b;
    b.Turns(1);
    // False leaves this controller without a session directory, so it has a conversation but no
    // place to write a copy.
    Branching no_dir(false);
    no_dir.Turns(1);
    auto sink = std::make_shared<testing::CheckingSink>();
    // Given a sink and nothing else: it can warn, but has neither checkpoints to fork from nor a
    // session to branch.
    ControllerOptions bare_opts;
    bare_opts.Sink = sink;
    auto bare = *New(std::move(bare_opts));
    // A braced list is evaluated from left to right, so the calls happen in the order of the rows.
    // Rows of one controller stand together, first b, then no_dir, then bare, because the warnings
    // are gathered sink by sink below; a row moved out of its group would break that comparison.
    // Turn 4 does not exist after one turn, and a blank query is answered with the usage line
    // instead of being looked up.
    std::vector<std::pair<Error, std::string>> got = {
        {err_of(b.ctl().Fork(4)), "fork unavailable for turn 4 (resumed session)"},
        {err_of(b.ctl().SwitchBranch("  ")), "usage: /switch <branch id|name>"},
        {err_of(b.ctl().SwitchBranch("nope")), "branch \"nope\" not found"},
        {b.ctl().SummarizeUpTo(Context::Background(), 4),
         "summarize unavailable for turn 4 (resumed session)"},
        {err_of(no_dir.ctl().Fork(0)), "fork needs session persistence, which is disabled"},
        {err_of(no_dir.ctl().Branch("")), "branch needs session persistence, which is disabled"},
        {err_of(bare->Fork(0)), "checkpoints unavailable"},
        {err_of(bare->Branch("")), "branch unavailable"},
        {bare->SummarizeFrom(Context::Background(), 0), "checkpoints unavailable"},
    };
    std::vector<std::string> texts;
    for (const auto& [err, want] : got) {
      EXPECT_EQ(err.Text(), want);
      texts.push_back(err.Text());
    }
    std::vector<std::string> warned = Warnings(*b.f->sink);
    // Joins the other two sinks in the order of the rows above.
    for (auto* s : {no_dir.f->sink.get(), sink.get()}) {
      for (auto& w : Warnings(*s)) warned.push_back(w);
    }
    EXPECT_EQ(warned, texts);
    // The one file is the session of b itself, written by its first turn.
    EXPECT_EQ(Transcripts(b.dir.path()), 1u);
    EXPECT_EQ(no_dir.ctl().Branches().error().Text(), "session persistence is disabled");
    // This returns only a string and has no error to give, so the reason stands where the tree
    // would be.
    EXPECT_EQ(no_dir.ctl().BranchTreeText(), "branches: session persistence is disabled");
  }
}

TEST(Switch, MovesToAListedSessionAsItWasLeft) {
  Branching b;
  b.Turns(2);
  auto branched = b.ctl().Branch("idea two");
  ASSERT_TRUE(branched);
  // Lands in the branch, which now has seven messages against the five of the main session; the
  // lengths below show which file was loaded.
  b.Turns(1);
  // A third session left by an earlier run mid-turn, under an older system prompt.
  std::string old = b.dir.Join("20250101-000000.000000000-old.jsonl");
  auto stale = agent::NewSessionWithMessages(
      {Msg("system", "old sys"), Msg("user", "earlier"), Msg("assistant", "partial")});
  ASSERT_FALSE(agent::SaveSnapshot(*stale, old));
  ASSERT_FALSE(agent::MarkSessionInFlightTurn(old, 1, false));
  // Forgets the loads made so far, so that the check after the switch sees those of the switch
  // alone.
  b.guardian->loaded.clear();

  auto back = b.ctl().SwitchBranch(agent::BranchID(b.main));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->path, b.main);
  EXPECT_EQ(b.ctl().SessionPath(), b.main);
  EXPECT_EQ(Contents(b.ctl().History()), (std::vector<std::string>{"sys", "q0", "done", "q1", "done"}));
  EXPECT_EQ(NoticeTexts(*b.f->sink).back(), "switched to branch " + agent::BranchID(b.main));
  EXPECT_EQ(b.goals->terminal_restores, 1);
  EXPECT_EQ(b.goals->running_restores, 0) << "a running goal is never taken up by a switch";
  // The path is asked for after the switch, so it is the one of the session moved to, and it was
  // loaded exactly once.
  EXPECT_EQ(b.guardian->loaded, std::vector<std::string>{b.ctl().Bound().GuardianPath()});

  // Found by name with the case ignored. The notice then gives the name with the id in brackets,
  // while the unnamed main session above was told by its id alone.
  auto named = b.ctl().SwitchBranch("IDEA TWO");
  ASSERT_TRUE(named) << named.error().Text();
  EXPECT_EQ(b.ctl().SessionPath(), *branched);
  EXPECT_EQ(NoticeTexts(*b.f->sink).back(),
            "switched to branch idea two (" + agent::BranchID(*branched) + ")");
  EXPECT_EQ(Contents(b.ctl().History()).size(), 7u);

  // None of a resume's repairs: the old prompt, the cut-off turn and its marker stay.
  ASSERT_TRUE(b.ctl().SwitchBranch(old.substr(b.dir.path().size() + 1, 20)));
  EXPECT_EQ(Contents(b.ctl().History()), (std::vector<std::string>{"old sys", "earlier", "partial"}));
  EXPECT_TRUE(Meta(old).in_flight_turn.has_value());

  // A session whose removal has begun cannot be switched to.
  ASSERT_FALSE(agent::MarkCleanupPending(b.main, "clear"));
  auto hidden = b.ctl().SwitchBranch(agent::BranchID(b.main));
  ASSERT_FALSE(hidden);
  // The session is left out of the lookup, so the answer is the same as for an id that does not
  // exist, and the controller stays on the session it had.
  EXPECT_EQ(hidden.error().Text(), "branch \"" + agent::BranchID(b.main) + "\" not found");
  EXPECT_EQ(b.ctl().SessionPath(), old);
}

TEST(Switch, TreeShowsWhereEachSessionCameFrom) {
  Branching b;
  b.Turns(2);
  auto forked = b.ctl().Fork(1);
  ASSERT_TRUE(forked);
  // The main session has a fixed id, so its line can be written out; the id of the fork is made
  // when the test runs and has to be computed. Neither has a name, so both show the first
  // question, q0, as their title. The fork at turn 1 holds one turn of the two.
  std::string want = "branches:\n└─ 0101-000000.000  q0  2 turns\n   └─ " +
                     shortBranchID(agent::BranchID(*forked)) + "  q0  1 turn  current";
  EXPECT_EQ(b.ctl().BranchTreeText(), want);
}

// The front door's session commands answered by the controller's own operations.
struct ControllerCommands : SessionCommands {
  // Not owned, and null at first: the controller is built with these commands, so it can be filled
  // in only afterwards, and must be before the first line is submitted.
  Controller* ctl = nullptr;
  // Drops the value of a success, since these commands report only whether they failed.
  template <class T>
  static Error ErrorOf(const Result<T>& r) {
    return r ? Error{} : r.error();
  }
  std::string BranchTreeText() override { return ctl->BranchTreeText(); }
  Error Branch(std::string_view name) override { return ErrorOf(ctl->Branch(name)); }
  // The index arrives already counted from zero: a typed "/branch 3" ends as fork turn 2, so
  // nothing is subtracted here.
  Error ForkNamed(int64_t index, std::string_view name, bool switch_to) override {
    return ErrorOf(ctl->Branching().Fork(index, name, switch_to));
  }
  Error SwitchBranch(std::string_view target) override { return ErrorOf(ctl->SwitchBranch(target)); }
  // No test types a line to this object that needs the checkpoints or a rewind, so these answer
  // with nothing and with an error.
  std::vector<int64_t> CheckpointTurns() override { return {}; }
  Error Rewind(int64_t, RewindScope) override { return Error::New("no rewind here"); }
  Error NewSession() override { return ctl->NewSession(); }
  Error ClearSession() override { return ctl->ClearSession(); }
  Error SnapshotSession() override { return ctl->Snapshot(); }
  void PlanExec(std::string_view, std::string_view) override {}
};

TEST(BranchCommand, ForksOrBranchesAsTyped) {
  // A leading number is a turn counted from 1, so "/branch 3 retry" forks at turn 2 and copies 1 +
  // 2 * 2 = 5 messages. Without one the rest of the line is the name and all seven messages are
  // copied. 0 lies before the first turn and gets the usage line.
  struct Case {
    std::string line;
    std::string name;
    int64_t fork_turn;
    size_t copied;  // 0: nothing is written
  } cases[] = {
      {"/branch", "", -1, 7},
      {"/branch idea two", "idea two", -1, 7},
      {"/branch 3 retry", "retry", 2, 5},
      {"/branch 0", "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto commands = std::make_shared<ControllerCommands>();
    Branching b(true, commands);
    // The controller exists only from here on, and the commands need it before anything is
    // submitted.
    commands->ctl = b.f->ctl.get();
    b.Turns(3);
    // The outcome is read right after this call without a wait: with these commands the line is
    // answered before Submit returns.
    b.ctl().Submit(c.line);
    if (c.copied == 0) {
      EXPECT_EQ(Transcripts(b.dir.path()), 1u);
      EXPECT_EQ(NoticeTexts(*b.f->sink).back(), "usage: /branch [turn] [name]");
      EXPECT_EQ(b.ctl().SessionPath(), b.main);
      continue;
    }
    ASSERT_NE(b.ctl().SessionPath(), b.main);
    agent::BranchMeta meta = Meta(b.ctl().SessionPath());
    EXPECT_EQ(meta.name, c.name);
    EXPECT_EQ(meta.fork_turn, c.fork_turn);
    EXPECT_EQ(FileContents(b.ctl().SessionPath()).size(), c.copied);

    b.ctl().Submit("/tree");
    // The copy is the last child of the only root, so its mark ends the whole text and not just a
    // line within it.
    EXPECT_TRUE(NoticeTexts(*b.f->sink).back().ends_with("  current")) << NoticeTexts(*b.f->sink).back();
    b.ctl().Submit("/switch " + agent::BranchID(b.main));
    EXPECT_EQ(b.ctl().SessionPath(), b.main);
    EXPECT_EQ(NoticeTexts(*b.f->sink).back(), "switched to branch " + agent::BranchID(b.main));
  }
}

// A controller its host gave no session commands answers them with the session's own
// owners: each moves the binding as typed, a failure is said once, and "/compact"
// saves what it compacted.
TEST(OwnSessionCommands, AControllerWithoutAHostsCommandsAnswersThemItself) {
  Branching b;
  b.Turns(3);
  const std::string main_id = agent::BranchID(b.main);
  // The notices a line added; "/new", "/clear" and "/compact" answer from a task.
  auto said = [&](const std::string& line, size_t answers) {
    const size_t before = b.f->sink->of(event::Kind::kNotice).size();
    b.ctl().Submit(line);
    EXPECT_TRUE(b.f->sink->WaitFor(event::Kind::kNotice, before + answers)) << line;
    auto all = NoticeTexts(*b.f->sink);
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  };
  struct Case {
    std::string line;
    int64_t fork_turn;  // of the copy moved to
    std::string name;
    size_t copied;
  } branches[] = {{"/branch", -1, "", 7}, {"/branch 3 retry", 2, "retry", 5}};
  for (const auto& c : branches) {
    SCOPED_TRACE(c.line);
    // Holds in the second round because the first ended by switching back; otherwise the next copy
    // would be taken from the branch.
    ASSERT_EQ(b.ctl().SessionPath(), b.main);
    said(c.line, 1);
    ASSERT_NE(b.ctl().SessionPath(), b.main);
    agent::BranchMeta meta = Meta(b.ctl().SessionPath());
    EXPECT_EQ(meta.name, c.name);
    EXPECT_EQ(meta.fork_turn, c.fork_turn);
    EXPECT_EQ(FileContents(b.ctl().SessionPath()).size(), c.copied);
    auto tree = said("/tree", 1);
    ASSERT_EQ(tree.size(), 1u);
    EXPECT_TRUE(tree[0].ends_with("  current")) << tree[0];
    // The main session is the only root and has three turns. The newline at the end shows that its
    // children follow below.
    EXPECT_NE(tree[0].find("└─ 0101-000000.000  q0  3 turns\n"), std::string::npos) << tree[0];
    EXPECT_EQ(said("/switch " + main_id, 1), (std::vector<std::string>{"switched to branch " + main_id}));
    EXPECT_EQ(b.ctl().SessionPath(), b.main);
  }
  // The main session and one copy from each round; switching back wrote no further file.
  EXPECT_EQ(Transcripts(b.dir.path()), 3u);
  // A failure is the branches' own warn notice, said once.
  const size_t warned = Warnings(*b.f->sink).size();
  EXPECT_EQ(said("/switch nowhere", 1), (std::vector<std::string>{"branch \"nowhere\" not found"}));
  // The line's notice and the warning are the same one, so the count grows by one and not by two.
  EXPECT_EQ(Warnings(*b.f->sink).size(), warned + 1);
  EXPECT_EQ(b.ctl().SessionPath(), b.main);

  // "/compact" writes the compacted conversation to the bound file afterwards.
  b.f->server.PushStream({Answer("the gist")});
  EXPECT_EQ(said("/compact", 1), (std::vector<std::string>{"compacted"}));
  // Reads the file anew at each call, since the task may write it between two looks. The failed
  // switch left the main session bound, so this is the file the save goes to.
  auto compacted = [&] {
    for (const auto& text : FileContents(b.main)) {
      if (text.find("compaction-summary") != std::string::npos) return true;
    }
    return false;
  };
  // The save follows the notice in the same task; it is an event, waited for.
  auto until = std::chrono::steady_clock::now() + kBound;
  while (!compacted() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(compacted()) << ::testing::PrintToString(FileContents(b.main));

  // "/new" and "/clear" bind another session file of the directory.
  for (const std::string line : {"/new", "/clear"}) {
    SCOPED_TRACE(line);
    // Taken again for each line: "/clear" starts from the session that "/new" moved to, and has to
    // leave that one.
    const std::string before = b.ctl().SessionPath();
    EXPECT_EQ(said(line, 1), (std::vector<std::string>{line == "/new" ? "new session" : "context cleared"}));
    EXPECT_NE(b.ctl().SessionPath(), before);
    EXPECT_EQ(std::filesystem::path(b.ctl().SessionPath()).parent_path(), std::filesystem::path(b.dir.path()));
  }
  // The last answers came from tasks, so the test waits for them to end before its controller goes
  // away.
  EXPECT_TRUE(b.f->WaitIdle());
}

// A host that does not follow its controller to another session file keeps the
// commands that would move it answering as unavailable; the tree is still the session's.
TEST(OwnSessionCommands, WithoutMovesNothingIsBoundElsewhere) {
  // No commands from the host and no moves of its own: the controller still answers each line, but
  // may not bind another file.
  Branching b(true, nullptr, /*own_moves=*/false);
  b.Turns(2);
  size_t seen = 0;
  for (const std::string line : {"/branch", "/branch 2 retry", "/switch main", "/new", "/clear", "/tree"}) {
    SCOPED_TRACE(line);
    b.ctl().Submit(line);
    // Waits for one notice per line before the next is typed. Some answers come from a task, so
    // without the wait they could arrive in another order than the list below has.
    ASSERT_TRUE(b.f->sink->WaitFor(event::Kind::kNotice, ++seen));
  }
  auto said = NoticeTexts(*b.f->sink);
  // Exactly one notice for each line; the refusals are not repeated as a second warning.
  ASSERT_EQ(said.size(), 6u);
  // Keeps only the first line of the tree, so the comparison needs no session's row, just the sign
  // that a tree was drawn.
  said.back() = said.back().substr(0, said.back().find('\n'));
  EXPECT_EQ(said, (std::vector<std::string>{"not available in this session", "not available in this session",
                                            "not available in this session",
                                            "new session failed: this session cannot be reset",
                                            "clear context failed: this session cannot be reset", "branches:"}));
  EXPECT_EQ(b.ctl().SessionPath(), b.main);
  // Neither branch line left a copy behind: they were refused before anything was written.
  EXPECT_EQ(Transcripts(b.dir.path()), 1u);
}

}  // namespace
}  // namespace kestrune::control
