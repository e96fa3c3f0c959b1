/*
 * Drives a controller through the ways a session ends or changes hands: resuming, starting anew,
 * clearing, rebinding its path, and finishing deletions that a crash cut off. Tests that need
 * files write a transcript and its side files to a temporary directory, act through the
 * controller, then compare the history in memory with what is on disk. A crash is played by a
 * forked child that kills itself, so the parent finds just what the child had written. Turns and
 * jobs that must still be running are held by a latch or gate the test opens later, and deletions
 * that end in the background are polled for up to kBound.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <tuple>

#include "agent/steering.h"
#include "agent/store/branch_meta.h"
#include "agent/store/session_list.h"
#include "agent/store/session_store.h"
#include "control/branch_test_util.h"
#include "control/busy_refusals.h"
#include "control/session_lifecycle.h"
#include "fileutil/test_util.h"
#include "i18n/testing.h"
#include "jobs/manager.h"
#include "jobs/test_util.h"
#include "mutation/lease.h"
#include "provider/openai/client.h"

namespace kestrune::control {
namespace {

using testing::Contents;
using testing::CountingHooks;
using testing::Fixture;
using testing::kBound;
using testing::Latch;
using testing::Msg;
using testing::Notices;
using namespace std::chrono_literals;
using fileutil::testing::Exists;

// The call ids c1 and c2 are the ones ToolResult messages must answer, or the transcript would
// hold unpaired calls. The message has no text, which is why it shows up as "" in a list made by
// Contents.
provider::Message ToolCalls() {
  auto m = Msg("assistant", "");
  for (const char* id : {"c1", "c2"}) {
    provider::ToolCall call;
    call.id = id;
    call.name = "read_file";
    call.arguments = "{}";
    m.tool_calls.push_back(call);
  }
  return m;
}

// The id must be one that ToolCalls issued; the name repeats the tool of those calls.
provider::Message ToolResult(std::string id, std::string content) {
  auto m = Msg("tool", std::move(content));
  m.tool_call_id = std::move(id);
  m.name = "read_file";
  return m;
}

// Runs fn in a child process that is then killed, as a crash would end it.
void InKilledChild(const std::function<void()>& fn) {
  // The child gets a copy of the parent's memory, so whatever fn does there reaches the parent
  // through files alone.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    fn();
    // SIGKILL cannot be caught, so no destructor or exit handler gets to tidy up the files. An fn
    // that calls _exit(2) or _exit(3) on a failed step ends before this line.
    raise(SIGKILL);
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // An early _exit in fn is a normal exit and not a signal, so a failed setup step in the child is
  // caught here. A failed ASSERT leaves this helper only; the calling test goes on.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// Polls about once a millisecond and gives up after kBound. The condition is tested before the
// clock, so one that already holds succeeds without a sleep, and false is returned only after a
// failed test. The steady clock keeps changes of the system time out of the wait.
bool WaitUntil(const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + kBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The saved transcript has eight messages, indexes 0 to 7, with the dead turn's request "fix it"
// at 3. A start of 3 with preserve_user keeps indexes 0 to 3; without it index 3 goes too. A start
// of 9 lies past the end, so no message belongs to the turn and all eight stay.
TEST(InterruptedTurn, ResumeTrimsWhatTheKilledTurnLeft) {
  struct Case {
    const char* name;
    bool preserve_user;
    int64_t start;
    std::vector<std::string> expected;
  };
  // A steering message has the user role as well, yet it came during the turn, so it must go with
  // the turn's other output and not be kept as a request.
  const std::string steer = std::string(agent::kSteerPrefix) + "\nalso this";
  const std::vector<Case> cases = {
      {"keeps the request", true, 3, {"sys", "earlier", "earlier answer", "fix it"}},
      {"drops the host turn whole", false, 3, {"sys", "earlier", "earlier answer"}},
      {"nothing saved by the turn",
       true,
       9,
       {"sys", "earlier", "earlier answer", "fix it", "", "a", "b", steer}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fileutil::testing::TempDir dir;
    std::string path = dir.Join("s.jsonl");
    // The run before: its user message and two tool calls were saved, then it died.
    InKilledChild([&] {
      auto s = agent::NewSessionWithMessages({Msg("system", "sys"), Msg("user", "earlier"),
                                              Msg("assistant", "earlier answer"), Msg("user", "fix it"),
                                              ToolCalls(), ToolResult("c1", "a"), ToolResult("c2", "b"),
                                              Msg("user", steer)});
      if (agent::SaveSnapshot(*s, path)) _exit(2);
      // The marker is set after the snapshot, when the transcript it refers to exists. It records
      // where the turn began and whether its user message outlives a trim.
      if (agent::MarkSessionInFlightTurn(path, c.start, c.preserve_user)) _exit(3);
    });
    ControllerOptions opts;
    opts.SystemPrompt = "sys";
    Fixture f(std::move(opts));
    // The transcript is loaded untrimmed; the trimming under test happens inside Resume, which
    // gets the path and so can reach the marker beside the file.
    f.ctl->Resume(*agent::LoadSession(path), path);
    EXPECT_EQ(Contents(f.ctl->History()), c.expected);
    auto meta = agent::LoadBranchMeta(path);
    ASSERT_TRUE(meta.has_value());
    EXPECT_FALSE(meta->meta.in_flight_turn.has_value()) << "the marker is acted on once";
    // Loading the file again shows that the trim was saved. Were it made in memory only, the
    // marker would be gone and the next resume would bring the dead turn's messages back.
    EXPECT_EQ(Contents((*agent::LoadSession(path))->Snapshot()), c.expected) << "the file is rewritten";
  }
}

// Leaves every side file a session can have.
void WriteSessionFiles(const std::string& path) {
  // Six characters are the length of ".jsonl", so "s.jsonl" gives the stem "s". The path must end
  // in that suffix, as nothing here checks it.
  std::string stem = path.substr(0, path.size() - 6);
  auto s = agent::NewSessionWithMessages({Msg("system", "sys"), Msg("user", "q")});
  ASSERT_FALSE(agent::SaveSnapshot(*s, path));
  fileutil::testing::WriteFileOrDie(stem + ".guardian.jsonl", "{}\n");
  fileutil::testing::WriteFileOrDie(stem + ".guardian.cursor.json", "{}");
  std::filesystem::create_directories(stem + ".ckpt/turns");
  fileutil::testing::WriteFileOrDie(stem + ".ckpt/turns/1.json", "{}");
  std::filesystem::create_directories(stem + ".jobs");
  fileutil::testing::WriteFileOrDie(stem + ".jobs/j.log", "out");
}

// Lists what remains in a fixed order, so results can be compared as vectors. The metadata file is
// named after the whole path, the others after the stem. The cleanup marker is in the list too, so
// an empty result means that the deletion is complete and its marker has been taken away.
std::vector<std::string> SessionFilesLeft(const std::string& path) {
  std::string stem = path.substr(0, path.size() - 6);
  std::vector<std::string> left;
  for (std::string f : {path, path + ".meta", stem + ".guardian.jsonl", stem + ".guardian.cursor.json",
                        stem + ".ckpt", stem + ".jobs", stem + ".cleanup-pending.json"}) {
    if (Exists(f)) left.push_back(f);
  }
  return left;
}

// Three sessions are marked for deletion by a process that dies. One can be finished and two are
// made to fail, which shows that a failure neither stops the others nor hides behind them.
TEST(CleanupPending, ReconcileFinishesADeletionCutOffByACrash) {
  fileutil::testing::TempDir dir;
  std::string done = dir.Join("20260101-000000.000000001-a.jsonl");
  std::string stuck1 = dir.Join("20260101-000000.000000002-b.jsonl");
  std::string stuck2 = dir.Join("20260101-000000.000000003-c.jsonl");
  for (const auto& p : {done, stuck1, stuck2}) WriteSessionFiles(p);
  InKilledChild([&] {
    for (const auto& p : {done, stuck1, stuck2}) {
      // The markers are written in the child, so the reconciling controller in the parent knows of
      // them from the directory alone.
      if (agent::MarkCleanupPending(p, "clear")) _exit(2);
    }
    ::unlink(done.c_str());  // the deletion had begun
  });
  EXPECT_FALSE(agent::IsVisibleSession(done));
  // A sidecar that cannot be removed as a file stops those two deletions.
  for (const auto& p : {stuck1, stuck2}) {
    ::unlink((p + ".meta").c_str());
    // The entry x makes the directory non-empty, so a plain removal of the .meta name fails
    // whether it is tried as a file or as an empty directory.
    std::filesystem::create_directories(p + ".meta/x");
  }
  Fixture f;
  Error err = f.ctl->Lifecycle().ReconcileCleanupPending(dir.path());
  EXPECT_TRUE(SessionFilesLeft(done).empty());
  ASSERT_TRUE(err);
  // Both paths must appear in the one error, so a reconcile that returned at its first failure
  // would not pass.
  EXPECT_NE(err.Text().find(stuck1 + ": "), std::string::npos) << err.Text();
  EXPECT_NE(err.Text().find(stuck2 + ": "), std::string::npos) << err.Text();
  EXPECT_TRUE(agent::IsCleanupPending(stuck1)) << "the marker stays for the next try";

  // A directory with nothing pending is a success and not an error.
  fileutil::testing::TempDir empty;
  EXPECT_FALSE(f.ctl->Lifecycle().ReconcileCleanupPending(empty.path()));
}

// Clearing with no job running deletes before ClearSession returns, hence the direct checks
// without WaitUntil. With a session directory the controller moves to a new path; without one it
// goes on using the emptied path.
TEST(ClearSession, WithoutJobsEverySideFileGoesAtOnce) {
  for (bool with_dir : {true, false}) {
    SCOPED_TRACE(with_dir ? "session directory" : "no session directory");
    fileutil::testing::TempDir dir;
    std::string path = dir.Join("20260101-000000.000000000-s.jsonl");
    WriteSessionFiles(path);
    auto hooks = std::make_shared<CountingHooks>();
    ControllerOptions opts;
    opts.SystemPrompt = "sys";
    opts.Hooks = hooks;
    // A manager is present but has no jobs, so this covers a session that could have had running
    // jobs and did not.
    opts.Jobs = jobs::NewManager(event::Discard());
    if (with_dir) opts.SessionDir = dir.path();
    Fixture f(std::move(opts));
    f.ctl->Resume(*agent::LoadSession(path), path);
    ASSERT_FALSE(f.ctl->ClearSession());
    EXPECT_EQ(Contents(f.ctl->History()), std::vector<std::string>{"sys"});
    // One end for the cleared conversation and one start for its successor; clearing must not fire
    // either hook twice.
    EXPECT_EQ(hooks->ends.load(), 1);
    EXPECT_EQ(hooks->starts.load(), 1);
    if (with_dir) {
      EXPECT_NE(f.ctl->SessionPath(), path);
      EXPECT_EQ(SessionFilesLeft(path), std::vector<std::string>{});
      continue;
    }
    // The emptied path takes the new conversation, whose job folder starts empty.
    EXPECT_EQ(f.ctl->SessionPath(), path);
    auto left = SessionFilesLeft(path);
    std::string jobs_dir = path.substr(0, path.size() - 6) + ".jobs";
    // The reused path may already have a job folder for the new conversation, so that single
    // leftover is allowed. The old j.log must be gone from it.
    EXPECT_TRUE(left.empty() || left == std::vector<std::string>{jobs_dir});
    EXPECT_FALSE(Exists(jobs_dir + "/j.log"));
  }
}

// A job may still be writing to its log when its session is cleared, so the files can be deleted
// only once it has ended. The new conversation does not wait for that and takes another path in
// the same directory, although no SessionDir is set.
TEST(ClearSession, WithARunningJobTheFilesWaitForIt) {
  for (bool ignores_cancel : {false, true}) {
    SCOPED_TRACE(ignores_cancel ? "past the grace period" : "stops when cancelled");
    fileutil::testing::TempDir dir;
    std::string path = dir.Join("20260101-000000.000000000-s.jsonl");
    WriteSessionFiles(path);
    auto manager = jobs::NewManager(event::Discard());
    ControllerOptions opts;
    opts.SystemPrompt = "sys";
    opts.Jobs = manager;
    opts.SessionPath = path;
    Fixture f(std::move(opts));
    // The short grace lets ClearSession give up quickly on the job that ignores its cancellation.
    f.ctl->Lifecycle().SetTeardownGrace(1ms);
    auto gate = std::make_shared<jobs::DoneSignal>();
    // The job is filed under the branch id derived from the path; that id ties it to the session
    // being cleared.
    auto job = manager->StartForSession(agent::BranchID(path), "bash", "sleep",
                                        jobs::testing::GatedJob(gate, "", {}, ignores_cancel));
    ASSERT_FALSE(f.ctl->ClearSession());
    std::string fresh = f.ctl->SessionPath();
    EXPECT_NE(fresh, path);
    EXPECT_EQ(std::filesystem::path(fresh).parent_path(), dir.path());
    if (ignores_cancel) {
      // The job is held by the gate at this point, so these checks cannot race with the deletion:
      // the marker is set, the transcript is still there and the path counts as being destroyed.
      EXPECT_TRUE(agent::IsCleanupPending(path));
      EXPECT_TRUE(Exists(path));
      EXPECT_TRUE(f.ctl->IsDestroyingSession(path));
      gate->Close();
    }
    EXPECT_TRUE(WaitUntil([&] { return SessionFilesLeft(path).empty(); })) << SessionFilesLeft(path).size();
    // The destroying state is polled apart from the files, since it may be lifted a little after
    // the last file is gone.
    EXPECT_TRUE(WaitUntil([&] { return !f.ctl->IsDestroyingSession(path); }));
    // Releases the gate for the job that stopped on cancellation. In the other case it was closed
    // above, and the second Close must do no harm.
    gate->Close();
  }
}

// One turn is held open while both resets are tried in English and in two Chinese scripts. The
// text follows the interface, while Is must match the same error in each language, since callers
// decide by the kind.
TEST(SessionReset, RefusedWhileATurnRuns) {
  auto hooks = std::make_shared<CountingHooks>();
  ControllerOptions opts;
  opts.Hooks = hooks;
  Fixture f(std::move(opts));
  Latch started, release;
  f.ctl->Turns().Admit(
      [&](const Context&) {
        started.Open();
        release.Wait();
        return Error{};
      },
      false, false, "");
  // The refusals are asked for only once the turn's body has begun; without this wait the test
  // would depend on how soon the turn gets to run.
  ASSERT_TRUE(started.Wait());
  EXPECT_EQ(f.ctl->NewSession().Text(), "cannot start a new session while a turn or rewind is running");
  EXPECT_EQ(f.ctl->ClearSession().Text(), "cannot clear while a turn is running");
  // Said in the interface's language, and still of the kind the desktop marks as busy
  // for the page, which cannot read the Chinese words.
  for (const auto& [language, clear, submit] :
       {std::tuple{&i18n::SimplifiedChinese(), "回合进行中，无法清空会话", "已有回合在进行"},
        std::tuple{&i18n::TraditionalChinese(), "回合進行中，無法清除工作階段", "已有回合在進行"}}) {
    i18n::testing::ScopedInterface chinese(*language);
    Error cleared = f.ctl->ClearSession();
    EXPECT_EQ(cleared.Text(), clear);
    EXPECT_TRUE(cleared.Is(kErrClearRunning));
    EXPECT_TRUE(RefusedWhileTurnRuns(cleared));
    Error submitted = f.ctl->SubmitDisplayAcknowledged("", "hello");
    EXPECT_EQ(submitted.Text(), submit);
    EXPECT_TRUE(submitted.Is(kErrTurnRunning));
    EXPECT_TRUE(RefusedWhileTurnRuns(submitted));
  }
  // The turn blocks on this latch, so it must open before WaitIdle. The turn's body refers to both
  // latches, which therefore have to outlast it.
  release.Open();
  ASSERT_TRUE(f.WaitIdle());
  // A refused reset must not tell the hooks that the session ended.
  EXPECT_EQ(hooks->ends.load(), 0);
}

// The new file gets its directory from the old path and its ending from Label, so "s" yields a
// name ending in "-s.jsonl".
TEST(NewSession, WithoutASessionDirectoryTakesAFileBesideTheOld) {
  fileutil::testing::TempDir dir;
  std::string path = dir.Join("20260101-000000.000000000-s.jsonl");
  ControllerOptions opts;
  opts.SystemPrompt = "sys";
  opts.SessionPath = path;
  opts.Label = "s";
  Fixture f(std::move(opts));
  // This message is only in memory. Finding it in the old file afterwards shows that NewSession
  // saves the conversation before leaving it.
  f.agent->Session()->Add(Msg("user", "keep me"));
  ASSERT_FALSE(f.ctl->NewSession());
  std::string fresh = f.ctl->SessionPath();
  EXPECT_NE(fresh, path);
  EXPECT_EQ(std::filesystem::path(fresh).parent_path(), dir.path());
  EXPECT_TRUE(fresh.ends_with("-s.jsonl")) << fresh;
  EXPECT_EQ(Contents((*agent::LoadSession(path))->Snapshot()), (std::vector<std::string>{"sys", "keep me"}));
  EXPECT_EQ(Contents(f.ctl->History()), std::vector<std::string>{"sys"});
  f.agent->Session()->Add(Msg("user", "new"));
  EXPECT_FALSE(f.ctl->Snapshot()) << "the first save of the new conversation does not conflict";
  EXPECT_TRUE(Notices(f).empty());

  // With neither a path nor a directory there is no place to put a new file, so the reset succeeds
  // and the session stays without a path.
  Fixture unbound;
  ASSERT_FALSE(unbound.ctl->NewSession());
  EXPECT_EQ(unbound.ctl->SessionPath(), "");
}

// While a reject recovery holds the workspace, a new session is refused in the
// interface's language and the session stays as it was.
TEST(NewSession, ABlockedLeaseIsSaidAndMovesNothing) {
  fileutil::testing::TempDir dir;
  std::string path = dir.Join("20260101-000000.000000000-s.jsonl");
  ControllerOptions opts;
  opts.SystemPrompt = "sys";
  opts.SessionPath = path;
  opts.Label = "s";
  Fixture f(std::move(opts));
  f.agent->Session()->Add(Msg("user", "keep me"));
  // The lease is blocked after the fixture has bound the path, so the refusal comes from
  // NewSession and not from the setup.
  ASSERT_FALSE(f.ctl->Bound().Lease()->Block("recovery-3", Error::New("cut off")));
  for (const auto& [in, want] : testing::BlockedLeaseSaid("recovery-3", "cut off")) {
    i18n::testing::ScopedInterface language(*in);
    Error err = f.ctl->NewSession();
    EXPECT_EQ(err.Text(), want);
    EXPECT_TRUE(err.Is(mutation::kErrMutationBlocked));
  }
  EXPECT_EQ(f.ctl->SessionPath(), path);
  EXPECT_EQ(Contents(f.ctl->History()), (std::vector<std::string>{"sys", "keep me"}));
}

// The resumed conversation must start with the controller's present system prompt: it is put in
// front when there is none, replaces an outdated one, and is the whole history when the transcript
// is empty.
TEST(Resume, RepairsTheSystemMessage) {
  struct Case {
    std::vector<provider::Message> given;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{Msg("user", "q")}, {"current", "q"}},
      {{Msg("system", "outdated"), Msg("user", "q")}, {"current", "q"}},
      {{}, {"current"}},
  };
  for (const auto& c : cases) {
    ControllerOptions opts;
    opts.SystemPrompt = "current";
    Fixture f(std::move(opts));
    f.ctl->Resume(agent::NewSessionWithMessages(c.given), "");
    EXPECT_EQ(Contents(f.ctl->History()), c.expected);
  }
}

// The path is bound while the lease is open, then the lease is closed. SetSessionPath and Resume
// each fail to move the binding and each leave one notice, hence two.
TEST(SessionBinding, AnUnavailableLeaseLeavesTheBindingAndSaysSo) {
  fileutil::testing::TempDir dir;
  auto lease = mutation::NewLease();
  ControllerOptions opts;
  opts.SessionPath = dir.Join("a.jsonl");
  opts.MutationLease = lease;
  Fixture f(std::move(opts), lease);
  lease->Close();
  f.ctl->SetSessionPath(dir.Join("b.jsonl"));
  f.ctl->Resume(agent::NewSession("sys"), dir.Join("c.jsonl"));
  EXPECT_EQ(f.ctl->SessionPath(), dir.Join("a.jsonl"));
  auto notices = Notices(f);
  ASSERT_EQ(notices.size(), 2u);
  for (const auto& n : notices) EXPECT_TRUE(n.starts_with("session binding unchanged: ")) << n;
}

// An executor whose transcript holds a large tool result in its middle.
struct PrunableSession {
  // Index 3 holds the 4096-character result and index 4 a short one. Later messages follow both,
  // so the large result is stale and not part of the latest exchange.
  fileutil::testing::TempDir dir;
  std::string path = dir.Join("s.jsonl");
  Time saved_at;
  PrunableSession() {
    auto s = agent::NewSessionWithMessages(
        {Msg("system", "sys"), Msg("user", "read it"), ToolCalls(), ToolResult("c1", std::string(4096, 'x')),
         ToolResult("c2", "short"), Msg("assistant", "read"), Msg("user", "thanks"), Msg("assistant", "ok")});
    EXPECT_FALSE(agent::SaveSnapshot(*s, path));
    EXPECT_FALSE(agent::UpdateSessionMeta(path, "", "", 0, true));
    // Idle time is counted from this stored stamp, so tests add their hours to it and need not
    // rely on the real clock.
    saved_at = agent::LoadBranchMeta(path)->meta.updated_at;
  }
};

TEST(Resume, ColdResumePrunesOnlyAfterADayIdle) {
  struct Case {
    std::chrono::hours idle;
    bool disabled;
    bool prunes;
  };
  // The cases lie on both sides of 24 hours: 23 leaves the transcript alone, 25 prunes it, and 25
  // with pruning disabled leaves it alone again.
  for (const auto& c : {Case{23h, false, false}, Case{25h, false, true}, Case{25h, true, false}}) {
    SCOPED_TRACE(c.idle.count());
    PrunableSession stored;
    provider::Config config;
    config.name = "p";
    config.base_url = "http://127.0.0.1:9/v1";  // never asked
    config.model = "m";
    agent::AgentOptions agent_opts;
    agent_opts.context_window = 100000;
    auto executor = agent::New(*provider::openai::NewClient(config), std::make_shared<tool::Registry>(),
                               agent::NewSession("sys"), nullptr, std::move(agent_opts));
    auto sink = std::make_shared<testing::CheckingSink>();
    ControllerOptions opts;
    opts.Runner = executor;
    opts.Executor = executor;
    opts.Sink = sink;
    opts.SystemPrompt = "sys";
    opts.DisableColdResumePrune = c.disabled;
    auto ctl = *New(std::move(opts));
    FakeClock clock(stored.saved_at.Add(c.idle));
    // The clock has to be in place before Resume, which is where the idle time is judged.
    ctl->SetClock(&clock);
    ctl->Resume(*agent::LoadSession(stored.path), stored.path);
    auto on_disk = (*agent::LoadSession(stored.path))->Snapshot();
    auto notices = sink->of(event::Kind::kNotice);
    if (!c.prunes) {
      EXPECT_TRUE(notices.empty());
      EXPECT_EQ(on_disk[3].content, std::string(4096, 'x'));
      continue;
    }
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(
        notices[0].text,
        "resumed after 25h0m0s idle (provider cache expired) — elided 1 stale tool results to cheapen the "
        "cold restart");
    EXPECT_NE(on_disk[3].content, std::string(4096, 'x')) << "the pruned transcript is rewritten";
    // The notice counts one elided result, so the short one must come through unchanged.
    EXPECT_EQ(on_disk[4].content, "short");
  }
}

}  // namespace
}  // namespace kestrune::control
