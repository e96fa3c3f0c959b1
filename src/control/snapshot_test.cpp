/*
 * Drives saves through a whole controller built by Fixture, on real files in a temporary
 * directory, and checks the transcript, its .meta sidecar, the path bound afterwards and the
 * notices given. The other writers are real processes: Shell changes a session file, and
 * LockHolder keeps its lock. The conflict tests first let Conflict save a baseline, then disturb
 * the file and save again; without that first save there would be nothing on disk to differ from.
 * Followers and FollowingReject record the paths they are given, so a test can see where the
 * binding led them.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "agent/store/branch_meta.h"
#include "agent/store/session_lock.h"
#include "agent/store/session_store.h"
#include "control/bound_session.h"
#include "control/branch_test_util.h"
#include "control/session_recovery.h"
#include "control/session_snapshots.h"
#include "control/snapshot_pipeline.h"
#include "fileutil/test_util.h"

// Handed to the spawned flock, so that it looks for sh through the same PATH as the test.
extern char** environ;

namespace kestrune::control {
namespace {

using testing::Fixture;
using testing::Meta;
using testing::Msg;
using testing::Notices;
using namespace std::chrono_literals;

// Runs a shell script as another process, as another window or tool would.
void Shell(const std::string& script) {
  // The script goes through a file so that the quotes around JSON lines are read by one shell
  // only; passed on the command line they would first be taken apart by the shell that std::system
  // starts.
  fileutil::testing::TempDir dir;
  std::string file = dir.Join("script.sh");
  fileutil::testing::WriteFileOrDie(file, script + "\n");
  ASSERT_EQ(std::system(("bash " + file).c_str()), 0) << script;
}

TEST(Snapshot, WritesNothingWithoutSomethingToKeep) {
  fileutil::testing::TempDir dir;
  std::string path = dir.Join("s.jsonl");
  {  // only the system prompt
    ControllerOptions opts;
    opts.SessionPath = path;
    Fixture f(std::move(opts));
    EXPECT_FALSE(f.ctl->Snapshot());
    EXPECT_FALSE(fileutil::testing::Exists(path));
    EXPECT_FALSE(fileutil::testing::Exists(path + ".meta"));
  }
  {  // content that does not start with a system message
    ControllerOptions opts;
    opts.SessionPath = path;
    Fixture f(std::move(opts));
    // Swaps out the whole session, system message included; adding to the existing one would keep
    // the content valid for saving.
    f.agent->SetSession(agent::NewSessionWithMessages({Msg("user", "hi")}));
    EXPECT_FALSE(f.ctl->Snapshot());
    EXPECT_FALSE(fileutil::testing::Exists(path));
  }
  {  // content and no path: kept in memory, and the caller is told
    Fixture f;
    f.agent->Session()->Add(Msg("user", "hi"));
    Error err = f.ctl->Snapshot();
    EXPECT_EQ(err.Text(), "session has content but no session path; conversation cannot be persisted");
    // The system message and "hi": the failed save took nothing out of memory.
    EXPECT_EQ(f.ctl->History().size(), 2u);
  }
}

TEST(Snapshot, KindsSetTheSidecar) {
  fileutil::testing::TempDir dir;
  std::string path = dir.Join("s.jsonl");
  ControllerOptions opts;
  opts.SessionPath = path;
  // The spaces are deliberate: the sidecar must hold the trimmed "p/m1".
  opts.ModelRef = "  p/m1 ";
  Fixture f(std::move(opts));
  f.agent->Session()->Add(Msg("user", "first question"));
  ASSERT_FALSE(f.ctl->Snapshot());
  auto plain = Meta(path);
  EXPECT_EQ(plain.model, "p/m1");
  EXPECT_EQ(plain.preview, "first question");
  EXPECT_EQ(plain.turns, 1);
  EXPECT_EQ(plain.schema_version, 1);

  f.agent->Session()->Add(Msg("assistant", "answer"));
  f.agent->Session()->Add(Msg("user", "second"));
  ASSERT_FALSE(f.ctl->Snapshot());
  auto again = Meta(path);
  // Turns follow the user messages: system, user, assistant, user gives 2, and the assistant's
  // answer adds none.
  EXPECT_EQ(again.turns, 2);
  EXPECT_EQ(again.updated_at, plain.updated_at) << "a plain snapshot is no activity";

  f.agent->Session()->Add(Msg("assistant", "more"));
  ASSERT_FALSE(f.ctl->SnapshotActivity());
  EXPECT_NE(Meta(path).updated_at, plain.updated_at);

  // A shortened history goes to disk only as a rewrite.
  auto messages = f.agent->Session()->Snapshot();
  // Keeps the system message and the first question, so the file must shrink from five messages to
  // two and the sidecar's turns fall from 2 to 1.
  messages.resize(2);
  f.agent->Session()->ReplaceRewrite(messages);
  ASSERT_FALSE(f.ctl->Saves().Save(false, true, false));
  auto loaded = agent::LoadSession(path);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ((*loaded)->Snapshot().size(), 2u);
  EXPECT_EQ(Meta(path).turns, 1);
}

// The controller's stores that follow the binding, recorded.
struct Followers : CheckpointBinding, GoalBinding, GuardianSession {
  // Only the first path is recorded, the one the tests compare with the branch's .ckpt path; the
  // other two arguments are ignored.
  void Rebind(std::string_view journal, std::string_view, std::string_view) override {
    journals.emplace_back(journal);
  }
  void SetStatePath(std::string_view path) override { goals.emplace_back(path); }
  void StopActive() override {}
  void ResetTurn() override {}
  Error Save(std::string_view path) override {
    saved.emplace_back(path);
    return {};
  }
  std::vector<std::string> journals, goals, saved;
};

struct FollowingReject : RejectService {
  // Holds the same lease that Conflict gives to the options and to the fixture, so all of them
  // share one object.
  explicit FollowingReject(std::shared_ptr<mutation::Lease> l) : lease(std::move(l)) {}
  std::shared_ptr<mutation::Lease> MutationLease() const override { return lease; }
  void Rebind(std::string_view path) override { paths.emplace_back(path); }
  void Retire(std::string_view) override {}
  Error Close() override { return {}; }
  std::shared_ptr<mutation::Lease> lease;
  std::vector<std::string> paths;
};

// A session saved once with a question and its answer; another process then changes
// the file.
struct Conflict {
  // The order of these members matters: path is built from dir and reject from lease. The
  // controller in f comes last and so is destroyed first, while the directory it may still save
  // into exists.
  fileutil::testing::TempDir dir;
  std::string path = dir.Join("20260101-000000.000000000-s.jsonl");
  std::shared_ptr<Followers> followers = std::make_shared<Followers>();
  std::shared_ptr<mutation::Lease> lease = mutation::NewLease();
  std::shared_ptr<FollowingReject> reject = std::make_shared<FollowingReject>(lease);
  std::unique_ptr<Fixture> f;

  explicit Conflict(std::function<void(ControllerOptions&)> more = nullptr) {
    ControllerOptions opts;
    opts.SessionPath = path;
    opts.Checkpoints = followers;
    opts.Goals = followers;
    opts.Guardian = followers;
    opts.MutationLease = lease;
    opts.RejectService = reject;
    // Runs after the defaults are set and before the controller is built, so a test can add
    // handlers or replace any option above.
    if (more) more(opts);
    f = std::make_unique<Fixture>(std::move(opts), lease);
    f->agent->Session()->Add(Msg("user", "question"));
    f->agent->Session()->Add(Msg("assistant", "answer"));
    // The baseline: system message, question and answer are on disk before another process touches
    // the file.
    EXPECT_FALSE(f->ctl->Snapshot());
  }
  std::string Line(const provider::Message& m) {
    auto encoded = MustMarshal(Json(m));
    // Single quotes keep the JSON's double quotes and backslashes from the shell. The message text
    // must therefore hold no apostrophe, which would end the quoting early.
    return "'" + encoded + "'";
  }
};

TEST(SnapshotConflict, AppendByAnotherProcessIsAdopted) {
  Conflict c;
  Shell("printf '%s\\n' " + c.Line(Msg("user", "from the other window")) + " " +
        c.Line(Msg("assistant", "its answer")) + " >> " + c.path);
  // A repair that keeps the messages makes the session save again.
  c.f->agent->Session()->Replace(c.f->agent->Session()->Snapshot());
  ASSERT_FALSE(c.f->ctl->Snapshot());
  EXPECT_EQ(c.f->ctl->SessionPath(), c.path);
  auto history = c.f->ctl->History();
  // Three saved messages plus the two appended ones; the first foreign message is thus at index 3.
  // The local transcript is a prefix of the file, so adopting it loses nothing.
  ASSERT_EQ(history.size(), 5u);
  EXPECT_EQ(history[3].content, "from the other window");
  EXPECT_EQ(Notices(*c.f), std::vector<std::string>{"session changed on disk; adopted the newer transcript"});
  EXPECT_EQ(Meta(c.path).turns, 2) << "the sidecar describes the adopted transcript";
}

TEST(SnapshotConflict, RewriteByAnotherProcessMovesToARecoveryBranch) {
  // Declared before c because its handlers refer to them; they must outlive the controller that
  // calls those handlers.
  int begins = 0, ends = 0;
  std::vector<SessionRecoveryInfo> infos;
  Conflict c([&](ControllerOptions& o) {
    o.OnSessionRecoveryBegin = [&](const SessionRecoveryRequest& r) -> std::function<void()> {
      ++begins;
      EXPECT_EQ(r.Reason, "snapshot conflict");
      EXPECT_EQ(r.Mode, "snapshot");
      return [&] { ++ends; };
    };
    o.OnSessionRecovered = [&](const SessionRecoveryInfo& info) {
      infos.push_back(info);
      return Error{};
    };
  });
  std::string before = fileutil::testing::ReadFileOrDie(c.path);
  std::string other = c.Line(Msg("system", "sys")) + " " + c.Line(Msg("user", "something else entirely"));
  // printf repeats its format for each argument, giving one line per message. The rename then puts
  // the complete file in place in one step, so no half-written transcript is ever seen at the
  // path.
  Shell("printf '%s\\n' " + other + " > " + c.path + ".tmp && mv " + c.path + ".tmp " + c.path);
  std::string theirs = fileutil::testing::ReadFileOrDie(c.path);
  ASSERT_NE(theirs, before);
  // Memory now holds question, answer and this message, while the file goes from the system
  // message straight to other text. Neither extends the other, so adoption is ruled out and a
  // branch is needed.
  c.f->agent->Session()->Add(Msg("user", "typed meanwhile"));
  ASSERT_FALSE(c.f->ctl->Snapshot());

  std::string branch = c.f->ctl->SessionPath();
  ASSERT_NE(branch, c.path);
  EXPECT_EQ(fileutil::testing::ReadFileOrDie(c.path), theirs) << "the other writer's file is left alone";
  auto saved = agent::LoadSession(branch);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ((*saved)->Snapshot().back().content, "typed meanwhile");
  EXPECT_EQ(Notices(*c.f), std::vector<std::string>{"session changed on disk; unsaved local transcript was "
                                                    "saved as recovery branch " +
                                                    agent::BranchID(branch)});
  EXPECT_EQ(begins, 1);
  EXPECT_EQ(ends, 1);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].OriginalPath, c.path);
  EXPECT_EQ(infos[0].RecoveryPath, branch);
  // Cuts the six characters of ".jsonl": "a.jsonl" becomes "a". The guardian, checkpoint and goal
  // paths below are all made from this stem.
  std::string stem = branch.substr(0, branch.size() - 6);
  EXPECT_EQ(c.f->ctl->Bound().GuardianPath(), stem + ".guardian.jsonl");
  EXPECT_EQ(c.followers->journals.back(), stem + ".ckpt");
  EXPECT_EQ(c.followers->goals.back(), stem + ".goal-state.json");
  EXPECT_EQ(c.reject->paths.back(), branch);
  EXPECT_EQ(c.followers->saved.back(), stem + ".guardian.jsonl");
  // "question" and "typed meanwhile" are the two user messages in the branch.
  EXPECT_EQ(Meta(branch).turns, 2);
}

// The callback returned by the begin handler must run on the failing path too, and the refusal
// must reach the caller with the binding and the memory unchanged.
TEST(SnapshotConflict, EndCallbackRunsOnceWhenTheHostRefuses) {
  int ends = 0;
  Conflict c([&](ControllerOptions& o) {
    o.OnSessionRecoveryBegin = [&](const SessionRecoveryRequest&) -> std::function<void()> {
      return [&] { ++ends; };
    };
    o.OnSessionRecovered = [](const SessionRecoveryInfo&) { return Error::New("host is closing"); };
  });
  Shell("printf '%s\\n' " + c.Line(Msg("system", "sys")) + " " + c.Line(Msg("user", "other")) + " > " +
        c.path);
  c.f->agent->Session()->Add(Msg("user", "typed meanwhile"));
  Error err = c.f->ctl->Snapshot();
  EXPECT_EQ(err.Text(), "commit recovered session: host is closing");
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(c.f->ctl->SessionPath(), c.path) << "the binding is not moved";
  EXPECT_EQ(c.f->ctl->History().back().content, "typed meanwhile") << "nothing typed is dropped";
}

// Holds the session file's lock from another process until killed. flock runs its
// command as a child that shares the lock, so the holder is a process group of its
// own and is killed whole: a child left sleeping would keep the lock, and the
// controller's last save would wait for it.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) {
    std::string ready = path + ".held";
    // flock starts this command only once it has the lock, so the .held file proves that the lock
    // is taken. The exec turns the shell into the sleep rather than leaving one more process, and
    // 60 seconds bounds the hold if the destructor never runs.
    std::string script = "touch " + ready + "; exec sleep 60";
    std::string lock = path + ".lock";
    const char* argv[] = {"flock", lock.c_str(), "sh", "-c", script.c_str(), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // A group of 0 means the child's own id becomes its group id, which is why the destructor can
    // signal -pid_ and reach flock and its command together.
    posix_spawnattr_setpgroup(&attr, 0);
    EXPECT_EQ(posix_spawnp(&pid_, "flock", nullptr, &attr, const_cast<char**>(argv), environ), 0);
    posix_spawnattr_destroy(&attr);
    // Polls every 5 ms, up to the bound; going on earlier could let the controller take the lock
    // first, and no time-out would happen.
    for (auto until = std::chrono::steady_clock::now() + testing::kBound;
         !fileutil::testing::Exists(ready) && std::chrono::steady_clock::now() < until;)
      usleep(5000);
    EXPECT_TRUE(fileutil::testing::Exists(ready));
  }
  ~LockHolder() {
    // A spawn that failed leaves no id, and a group of 0 is the test's own.
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = 0;
};

// The lock wait's time passes at once.
struct InstantLockWait {
  InstantLockWait() {
    // Both functions share this counter and keep it alive for as long as the clock is installed. A
    // sleep of 10 ms only adds 10,000,000 ns to it, so the deadline is reached without waiting.
    auto now = std::make_shared<std::atomic<int64_t>>(0);
    agent::detail::SetLockWaitClock(
        {[now] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now->load())); },
         [now](std::chrono::nanoseconds d) { now->fetch_add(d.count()); }});
  }
  ~InstantLockWait() { agent::detail::SetLockWaitClock({}); }
};

// The same held lock is met twice, first by a plain save that must fail and leave the binding
// alone, then by the shutdown save that must branch. The holder is declared last, so it is
// destroyed first and the lock is free before the controller goes.
TEST(SnapshotLockTimeout, ShutdownSavesABranchAndAPlainSnapshotFails) {
  Conflict c;
  c.f->agent->Session()->Add(Msg("user", "unsaved"));
  InstantLockWait instant;
  LockHolder holder(c.path);

  Error plain = c.f->ctl->Snapshot();
  EXPECT_TRUE(plain.Is(agent::kErrSessionFileLockWait)) << plain.Text();
  EXPECT_EQ(c.f->ctl->SessionPath(), c.path);
  EXPECT_TRUE(Notices(*c.f).empty());

  ASSERT_FALSE(c.f->ctl->ShutdownSnapshots()->SnapshotForShutdown());
  std::string branch = c.f->ctl->SessionPath();
  ASSERT_NE(branch, c.path);
  auto saved = agent::LoadSession(branch);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ((*saved)->Snapshot().back().content, "unsaved");
  auto notices = Notices(*c.f);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(notices[0].starts_with("session save lock timed out during shutdown")) << notices[0];
}

TEST(SnapshotRewrite, SidecarFailureAfterTheRewriteIsCommittedAndDurable) {
  fileutil::testing::TempDir dir;
  std::string path = dir.Join("s.jsonl");
  ControllerOptions opts;
  opts.SessionPath = path;
  Fixture f(std::move(opts));
  f.agent->Session()->Add(Msg("user", "q"));
  // The transcript is written; then its sidecar can no longer be.
  f.ctl->Snapshots().SetSaveRewrite([](agent::Session& s, std::string_view p) {
    // The real rewrite runs first and its result is returned unchanged, so the error expected
    // below comes from the step after it.
    Error err = agent::SaveRewrite(s, p);
    std::string meta = std::string(p) + ".meta";
    ::unlink(meta.c_str());
    ::mkdir(meta.c_str(), 0755);
    // A directory with a file in it can be neither opened for writing nor removed as an empty one,
    // so the sidecar cannot be put back at this path.
    std::ofstream(meta + "/x") << "x";
    return err;
  });
  Error err = f.ctl->Saves().Save(false, true, false);
  ASSERT_TRUE(err);
  // The typed error lets a caller tell a lost transcript from a stale sidecar: here both flags are
  // set, and reloading gives the system message and "q".
  const auto* persistence = err.As<agent::SessionPersistenceError>();
  ASSERT_NE(persistence, nullptr) << err.Text();
  EXPECT_TRUE(persistence->transcript_committed);
  EXPECT_TRUE(persistence->transcript_durable);
  auto loaded = agent::LoadSession(path);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ((*loaded)->Snapshot().size(), 2u);
}

}  // namespace
}  // namespace kestrune::control
