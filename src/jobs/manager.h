// Background jobs of a session runtime: shell commands, sub-agent runs and worker
// assignments that outlive one agent turn. The manager runs each job on a task of its
// own, keeps a bounded tail of its output beside the whole output in a log file,
// tracks its status, reports start, end and stalls as notice events (only for the
// active session), queues one completion note per finished or stalled job for that
// session's next prompt, moves the job files beside the session transcript once the
// session has its path, reads earlier runs' jobs back from there, and tears jobs down.
//
//   auto manager = jobs::NewManager(sink, {jobs::WithStalledWarningAfter(900s)});
//   manager->SetActiveSessionPath(branch_id, transcript_path);
//   auto job = manager->StartForSession(branch_id, "bash", preview, job_function);
//   auto read = manager->OutputForSession(branch_id, job->ID());  // new output, status
//   std::string note = manager->DrainCompletedNoteForSession(branch_id);
//   manager->Close();
//
// Jobs are scoped by a session id; an operation given an empty session id matches the
// jobs of every session. Locks: the manager's lock before a job's lock, several job
// locks only in ascending id order, and events are emitted with no lock held, so a
// sink may call back into the manager. The manager must not be released for the last
// time from inside one of its own jobs (its destructor joins their tasks).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "base/timeutil.h"
#include "event/event.h"
#include "event/sink.h"
#include "fileutil/dir_lock.h"
#include "jobs/done_signal.h"
#include "jobs/job.h"
#include "jobs/options.h"
#include "jobs/teardown.h"

namespace kestrune::jobs {

// Why a dismiss was refused, as kinds callers test for with Error::Is; the refusal's
// own text names the job.
inline const Error kErrJobNotFound = Error::New("background job not found");
inline const Error kErrJobStillRunning = Error::New("background job is still running");
inline const Error kErrJobStillStopping = Error::New("background job is still stopping");

// New output of a job since the last read.
struct OutputRead {
  std::string text;
  Status status;
  bool found = false;
};

class Manager {
 public:
  // Use NewManager.
  Manager(event::SinkPtr sink, const std::vector<Option>& options);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  // Cancels every job, waits for every task and deletes the temporary root.
  ~Manager();

  // Starts fn on a task of its own and returns the running job at once.
  JobPtr StartForSession(std::string_view session_id, std::string_view kind, std::string_view label,
                         JobFunc fn);
  JobPtr Start(std::string_view kind, std::string_view label, JobFunc fn) {
    return StartForSession("", kind, label, std::move(fn));
  }

  // Output since the last read, at most kTailBytes of it (the next read goes on
  // from there), then the artifact note when the log is incomplete.
  OutputRead OutputForSession(std::string_view session_id, std::string_view job_id);
  OutputRead Output(std::string_view job_id) { return OutputForSession("", job_id); }
  // The last output without moving the read position; nullopt for no such job.
  std::optional<JobResult> InspectForSession(std::string_view session_id, std::string_view job_id);
  // True when a running job was cancelled. A job whose function has already
  // returned is finishing and is not turned into a killed one.
  bool KillForSession(std::string_view session_id, std::string_view job_id);
  bool Kill(std::string_view job_id) { return KillForSession("", job_id); }
  // Waits for the jobs (with no ids: the session's running jobs) until each has
  // settled, timeout_seconds pass (0 or less: no limit) or ctx ends, then gives every
  // resolved job's result, else the last kTailBytes of its output.
  std::vector<JobResult> WaitForSession(const Context& ctx, std::string_view session_id,
                                        const std::vector<std::string>& job_ids, int64_t timeout_seconds);
  std::vector<JobResult> Wait(const Context& ctx, const std::vector<std::string>& job_ids,
                              int64_t timeout_seconds) {
    return WaitForSession(ctx, "", job_ids, timeout_seconds);
  }
  std::vector<View> RunningForSession(std::string_view session_id);
  std::vector<View> Running() { return RunningForSession(""); }
  std::vector<View> SnapshotForSession(std::string_view session_id);
  // Forgets a settled job and deletes its log and metadata files. Fails for an
  // unknown, running or still stopping job; a failed deletion is returned, but the
  // job stays forgotten.
  Error DismissForSession(std::string_view session_id, std::string_view job_id);
  // Whether a job of the session has not settled yet (running or stopping).
  bool HasUnfinishedForSession(std::string_view session_id);
  // The queued completion notes of the session as one text, "" when none.
  std::string DrainCompletedNoteForSession(std::string_view session_id);
  std::string DrainCompletedNote() { return DrainCompletedNoteForSession(""); }
  // Only the active session's notices are emitted (all when none is active).
  void SetActiveSession(std::string_view session_id);
  // Makes the session active and binds it to its transcript path: registers the
  // artifact directory beside it, moves the session's job files there (and adopts
  // unscoped jobs) and reads back its jobs of earlier runs. Failures become job
  // notes and a notice.
  void SetActiveSessionPath(std::string_view session_id, std::string_view transcript_path);

  // Teardown of one session: mark it as being destroyed and cancel its running
  // jobs; wait a grace period for them; forget the session.
  SessionTeardown BeginDestroySession(std::string_view session_id);
  TeardownResult WaitTeardown(const Context& ctx, const SessionTeardown& teardown,
                              std::chrono::nanoseconds grace);
  void FinishDestroySession(std::string_view session_id);
  bool IsDestroying(std::string_view session_id);
  std::vector<DoneSignalPtr> DestroySession(std::string_view session_id);
  std::chrono::nanoseconds TeardownGrace() const { return teardown_grace_; }

  // Closing: every job is cancelled; the temporary root goes once every task has
  // ended. A negative grace waits without limit.
  void Close() { (void)CloseWithGrace(teardown_grace_); }
  TeardownResult CloseWithGrace(std::chrono::nanoseconds grace);
  void CloseAsync();

  // The temporary root, "" when it could not be made.
  const std::string& TempRoot() const { return temp_root_; }

 private:
  class Writer;
  struct Completion {
    std::string session_id;
    std::string text;
  };
  struct MigrationJob {
    Job* job;
    bool was_open;
  };
  struct WaitOutcome {
    std::vector<TeardownJob> pending;
    bool timed_out = false;
  };

  int64_t NowMs() const { return clock_->Now().UnixMilli(); }
  void Emit(event::Level level, std::string text);
  void EmitIfActive(std::string_view session_id, event::Level level, std::string text);
  bool ShownLocked(std::string_view session_id) const;

  // Job tasks (manager.cpp).
  void RunJob(const JobPtr& job, const Context& ctx, const JobFunc& fn);
  void MonitorStalled(const JobPtr& job);
  void RecordCompletion(const Job& job, const Status& final_status, const Error& err);
  void RecordStalled(const Job& job);
  std::string SessionOf(const Job& job);

  // Lookups (reads.cpp).
  static std::string KeyFor(std::string_view session_id, std::string_view job_id);
  static bool SessionMatches(std::string_view filter, std::string_view session_id);
  std::string FindKeyLocked(std::string_view session_id, std::string_view job_id) const;
  JobPtr FindJobLocked(std::string_view session_id, std::string_view job_id) const;
  JobPtr Get(std::string_view session_id, std::string_view job_id);
  std::vector<JobPtr> MatchingLocked(std::string_view session_id) const;
  View ViewLocked(const Job& job) const;
  std::vector<View> Views(std::string_view session_id, bool running_only);
  JobResult ResultLocked(Job& job, bool whole_tail);
  static void AddArtifactNote(const Job& job, std::string& text);

  // Artifacts (artifacts.cpp); the Locked ones run under the job's lock.
  std::string ArtifactDirLocked(std::string_view session_id) const;
  std::string NextJobIDLocked(std::string_view kind, std::string_view session_id);
  void OpenArtifactLocked(Job& job, std::string_view session_id);
  // Where an ending job's files go and the session it belongs to, read together
  // under the manager's lock: a session bound meanwhile adopts an unscoped job, so
  // the job's own lock does not guard its session.
  struct ArtifactTarget {
    std::string dir;
    std::string session_id;
  };
  ArtifactTarget ArtifactTargetForJob(const Job& job);
  Error MoveArtifactToDirLocked(Job& job, std::string_view dir);
  Error MoveArtifactFile(const std::string& source, const std::string& target);
  Error WriteJobMetaLocked(const Job& job, const Status& status, const std::string& session_id);
  void FinishArtifactsLocked(Job& job, const Status& final_status, int64_t finished_at,
                             const ArtifactTarget& target);
  static void NoteArtifactErr(Job& job, std::string_view text);
  std::string ReadSinceOffsetLocked(Job& job);
  std::string ReadTailLocked(Job& job, bool record_failure);

  // Session binding (migration.cpp).
  bool HasUnscopedJobsLocked() const;
  Error MigrateArtifactDirForSession(std::string_view session_id, const std::string& source,
                                     const std::string& target);
  Error MigrateArtifactFiles(const std::string& source, const std::string& target,
                             const std::set<std::string>& names, std::set<std::string>* taken);
  void AdoptUnscopedJobsLocked(const std::string& session_id);
  void RecordArtifactMigrationError(const std::string& session_id, const Error& err);
  void LoadSessionArtifacts(const std::string& session_id, const std::string& dir);

  // Teardown (teardown.cpp).
  WaitOutcome WaitTargets(const Context& ctx, const std::vector<SessionTeardown::Target>& targets,
                          std::chrono::nanoseconds grace, const DoneSignal* all_finished);
  void EmitTeardownTimeout(std::string_view phrase, const std::vector<TeardownJob>& jobs);
  void PurgeSessionLocked(const std::string& session_id);
  void RemoveTempRoot();

  event::SinkPtr sink_;
  std::shared_ptr<const Clock> clock_;
  TimerFunc timer_;
  ArtifactHooks hooks_;
  std::chrono::nanoseconds stalled_warning_{0};
  const std::chrono::nanoseconds teardown_grace_{std::chrono::seconds(15)};
  std::string temp_root_parent_;
  std::string temp_root_;  // set once by the constructor
  // Held until the root is deleted, so that no other manager takes it for a
  // leftover of one that was killed.
  fileutil::DirLock temp_root_lock_;

  Context root_;
  CancelFunc cancel_;
  WaitGroup wg_;  // running job tasks and stall monitors

  mutable std::mutex mu_;  // guards what follows and every job's session_id_
  int64_t seq_ = 0;
  std::unordered_map<std::string, JobPtr> jobs_;
  std::vector<std::string> order_;
  std::vector<Completion> completed_;
  std::string active_;
  std::set<std::string> destroying_;
  std::map<std::string, std::string> artifact_dirs_;
  std::set<std::string> loaded_;
  bool closed_ = false;

  // Declared last: destroyed (joined) first, while everything the tasks use lives.
  TaskGroup closers_;
  TaskGroup tasks_;
};

using ManagerPtr = std::shared_ptr<Manager>;

// A manager with its notices going to sink (none: they are dropped), the options
// applied in order (empty entries skipped) and its temporary root made. Never fails.
ManagerPtr NewManager(event::SinkPtr sink, const std::vector<Option>& options = {});

}  // namespace kestrune::jobs
