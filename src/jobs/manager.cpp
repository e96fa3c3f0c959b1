// Construction, the job tasks and stall monitors, and the notices and notes they
// leave.
#include "jobs/manager.h"

#include <execinfo.h>
#include <stdlib.h>

#include <exception>

#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"
#include "jobs/temp_root.h"

namespace kestrune::jobs {
namespace {

// The stack of the task that caught the exception; C++ unwinds before a handler
// runs, so the frames that threw are gone by then.
std::string StackTrace() {
  // At most 64 frames are kept; a deeper stack loses its outermost callers.
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  // Null means the names could not be allocated; the error text then simply carries no stack.
  if (names == nullptr) return "";
  std::string out;
  // The names lie inside the one block backtrace_symbols allocated, so they are copied first and
  // only the array is freed.
  for (int i = 0; i < n; ++i) out.append(names[i]).push_back('\n');
  ::free(names);
  return out;
}

// Turns an exception into a failed outcome, because one that escaped would skip the rest of
// RunJob, and the job would never settle or leave the wait group.
JobOutcome RunCatching(const JobFunc& fn, const Context& ctx, const std::shared_ptr<proc::Writer>& out) {
  std::string panic;
  try {
    return fn(ctx, out);
  } catch (const std::exception& e) {
    panic = e.what();
  } catch (...) {
    panic = "unknown exception";
  }
  return {"", PanicError(panic)};
}

}  // namespace

Error PanicError(std::string_view what) {
  return Errorf("internal error: panic: %v\n%s", what, StackTrace());
}

// Each write, under the job's lock: the activity time, the tail and the log. It never
// fails, so a broken log never stops the job; output arriving after the job function
// returned (a descendant still holding the pipe) is dropped, since the job's files
// are being finished by then.
class Manager::Writer : public proc::Writer {
 public:
  Writer(JobPtr job, std::shared_ptr<const Clock> clock,
         std::function<Error(fileutil::File&, std::string_view)> write_log)
      : job_(std::move(job)), clock_(std::move(clock)), write_log_(std::move(write_log)) {}

  void Write(std::string_view data) override {
    if (data.empty()) return;
    std::lock_guard lock(job_->mu_);
    if (job_->run_returned_) return;
    job_->activity_at_ = clock_->Now().UnixMilli();
    job_->tail_.Append(data);
    // Without an open log the tail alone holds the output.
    if (!job_->artifact_file_.valid()) return;
    if (Error err = write_log_(job_->artifact_file_, data)) {
      // The latest write failure says best why the log is incomplete.
      job_->artifact_err_ = err.Text();
      // Once false, this also keeps RunJob from clearing the tail when the job ends.
      job_->artifact_complete_ = false;
    }
  }

 private:
  JobPtr job_;
  std::shared_ptr<const Clock> clock_;
  std::function<Error(fileutil::File&, std::string_view)> write_log_;
};

ManagerPtr NewManager(event::SinkPtr sink, const std::vector<Option>& options) {
  return std::make_shared<Manager>(std::move(sink), options);
}

Manager::Manager(event::SinkPtr sink, const std::vector<Option>& options)
    : sink_(sink ? std::move(sink) : event::Discard()) {
  auto [root, cancel] = WithCancel(Context::Background());
  root_ = std::move(root);
  cancel_ = std::move(cancel);
  Options o;
  // Set before the options run, so an option can replace the defaults.
  o.hooks = DefaultArtifactHooks();
  for (const Option& option : options) {
    if (option) option(o);
  }
  stalled_warning_ = o.stalled_warning;
  // The system clock is not owned here, hence the deleter that does nothing.
  clock_ = o.clock ? o.clock : std::shared_ptr<const Clock>(&SystemClock(), [](const Clock*) {});
  timer_ = o.timer ? o.timer : TimerFunc(RealTimer);
  hooks_ = std::move(o.hooks);
  temp_root_parent_ = o.temp_root_parent;
  // Roots of managers that were killed are found and deleted first.
  detail::SweepStaleTempRoots(temp_root_parent_);
  detail::TempRoot root_dir = detail::MakeTempRoot(temp_root_parent_);
  temp_root_ = std::move(root_dir.path);
  temp_root_lock_ = std::move(root_dir.lock);
}

// Every job context descends from the root context, so one cancel reaches them all. The temporary
// root goes last, when no task can still be writing below it.
Manager::~Manager() {
  cancel_();
  tasks_.Wait();
  closers_.Wait();
  RemoveTempRoot();
}

void Manager::Emit(event::Level level, std::string text) {
  event::Event e;
  e.kind = event::Kind::kNotice;
  e.level = level;
  e.text = std::move(text);
  sink_->Emit(e);
}

// The caller holds the manager's lock. A job without a session is shown whichever session is
// active.
bool Manager::ShownLocked(std::string_view session_id) const {
  return active_.empty() || session_id.empty() || session_id == active_;
}

void Manager::EmitIfActive(std::string_view session_id, event::Level level, std::string text) {
  bool shown;
  {
    std::lock_guard lock(mu_);
    shown = ShownLocked(strings::TrimSpace(session_id));
  }
  if (shown) Emit(level, std::move(text));
}

std::string Manager::SessionOf(const Job& job) {
  std::lock_guard lock(mu_);
  return job.session_id_;
}

JobPtr Manager::StartForSession(std::string_view session_id, std::string_view kind, std::string_view label,
                                JobFunc fn) {
  const std::string sid(strings::TrimSpace(session_id));
  JobPtr job;
  Context job_ctx;
  {
    // The id is chosen and the job registered under one hold of the lock, so concurrent starts
    // cannot interleave between the two. The log is opened here too, before the function can write
    // its first byte.
    std::lock_guard lock(mu_);
    job = std::make_shared<Job>(NextJobIDLocked(kind, sid), std::string(kind), std::string(label), sid);
    auto [ctx, cancel] = WithCancel(root_);
    job_ctx = std::move(ctx);
    job->cancel_ = std::move(cancel);
    const int64_t now = NowMs();
    job->started_at_ = now;
    job->activity_at_ = now;
    OpenArtifactLocked(*job, sid);
    std::string key = KeyFor(sid, job->id_);
    jobs_[key] = job;
    order_.push_back(std::move(key));
  }
  // Sent before the job's task exists, so the start notice cannot follow the finish notice.
  if (job->label_.empty()) {
    EmitIfActive(sid, event::Level::kInfo, Sprintf("background %s started: %s", job->kind_, job->id_));
  } else {
    EmitIfActive(sid, event::Level::kInfo,
                 Sprintf("background %s started: %s (%s)", job->kind_, job->id_, job->label_));
  }
  // Counted before the tasks are launched, so the count cannot touch zero while one is still about
  // to run. RunJob and MonitorStalled each give back one count.
  wg_.Add();
  if (stalled_warning_ > std::chrono::nanoseconds::zero()) {
    wg_.Add();
    tasks_.Go([this, job](const Context&) { MonitorStalled(job); });
  }
  tasks_.Go([this, job, job_ctx, fn = std::move(fn)](const Context&) { RunJob(job, job_ctx, fn); });
  return job;
}

// Runs the function, then finishes the job in a fixed order: decide the status, store the result,
// finish the files, queue the note, publish the status, close the signal. Whoever is woken by the
// signal therefore finds all the rest in place.
void Manager::RunJob(const JobPtr& job, const Context& ctx, const JobFunc& fn) {
  auto writer = std::make_shared<Writer>(job, clock_, hooks_.write_log);
  JobOutcome out = RunCatching(fn, ctx, writer);
  Status final_status;
  {
    // The final status is decided here, once: a kill can only turn a job whose
    // function has not returned into a killed one, so the status, the metadata, the
    // note and what a restart reads back always agree.
    std::lock_guard lock(job->mu_);
    job->run_returned_ = true;
    // An ended context counts as a kill even if the function returned without an error, which
    // covers a cancelled root where no one set the job's status.
    if (job->status_ == kStatusKilled || ctx.Done()) {
      final_status = kStatusKilled;
    } else if (!out.err) {
      final_status = kStatusDone;
    } else {
      final_status = kStatusFailed;
      // The error text stands in as output unless the function gave a result of its own.
      if (out.result.empty()) out.result = out.err.Text();
    }
  }
  const int64_t finished_at = NowMs();
  if (!out.result.empty()) {
    std::lock_guard lock(job->mu_);
    if (job->artifact_file_.valid()) {
      if (Error err = hooks_.write_log(job->artifact_file_, out.result)) {
        job->artifact_err_ = err.Text();
        job->artifact_complete_ = false;
      }
    } else {
      job->result_ = out.result;
    }
    job->tail_.Append(out.result);
    // With 100 bytes written by the job and a 20-byte result, this is 120.
    job->result_end_ = job->tail_.End();
  }
  // Fetched with the job's lock released, since the manager's lock has to be taken before a job's.
  const ArtifactTarget target = ArtifactTargetForJob(*job);
  {
    std::lock_guard lock(job->mu_);
    FinishArtifactsLocked(*job, final_status, finished_at, target);
  }
  RecordCompletion(*job, final_status, out.err);
  {
    std::lock_guard lock(job->mu_);
    job->status_ = final_status;
    // Memory is given up only if the log holds everything; otherwise the tail and result stay.
    if (job->log_backed_ && job->artifact_complete_) {
      job->result_.clear();
      job->tail_.Clear();
    }
  }
  job->done_->Close();
  wg_.Done();
}

// Sleeps until the silence could first reach the limit, then checks again. With a limit of 900 s
// and output last seen at 600 s, the check at 900 s finds 300 s of silence and sleeps another 600
// s. It ends after one report, so a job gets at most one stall note from it.
void Manager::MonitorStalled(const JobPtr& job) {
  const int64_t warn_ms = std::chrono::duration_cast<std::chrono::milliseconds>(stalled_warning_).count();
  std::chrono::nanoseconds wait = stalled_warning_;
  for (;;) {
    CancelableContext timer = timer_(wait);
    const bool settled = job->done_->Wait({timer.ctx});
    timer.cancel();
    if (settled) break;
    bool report = false;
    {
      std::lock_guard lock(job->mu_);
      // The function may have returned while RunJob is still finishing the files; the signal is
      // open then, but the job is no longer stalled.
      if (job->run_returned_ || job->status_ != kStatusRunning) break;
      const int64_t silence = NowMs() - job->activity_at_;
      if (silence >= warn_ms && !job->stalled_) {
        job->stalled_ = true;
        report = true;
      } else {
        const int64_t remaining = warn_ms - silence;
        // Not positive only when the stall was already marked; a full limit is then waited, so the
        // loop does not spin.
        wait = remaining > 0 ? std::chrono::milliseconds(remaining) : stalled_warning_;
      }
    }
    if (report) {
      // Called after the job's lock is released, because it takes the manager's lock.
      RecordStalled(*job);
      break;
    }
  }
  wg_.Done();
}

void Manager::RecordCompletion(const Job& job, const Status& final_status, const Error& err) {
  bool shown;
  std::string sid;
  {
    std::lock_guard lock(mu_);
    sid = std::string(strings::TrimSpace(job.session_id_));
    // A session being destroyed gets neither note nor notice.
    if (!sid.empty() && destroying_.contains(sid)) return;
    // Queued even when the session is not active; only the notice depends on that.
    completed_.push_back({job.session_id_, Sprintf("%s — %s", job.Name(), final_status)});
    shown = ShownLocked(sid);
  }
  if (!shown) return;
  if (final_status == kStatusFailed) {
    Emit(event::Level::kWarn, Sprintf("background %s failed: %s — %v", job.kind_, job.id_, err));
  } else if (final_status == kStatusKilled) {
    Emit(event::Level::kInfo, Sprintf("background %s killed: %s", job.kind_, job.id_));
  } else {
    Emit(event::Level::kInfo, Sprintf("background %s finished: %s", job.kind_, job.id_));
  }
}

void Manager::RecordStalled(const Job& job) {
  // Rounded to whole seconds for the text, so a limit of 1600 ms reads as 2 s.
  const std::string after = FormatDuration(std::chrono::round<std::chrono::seconds>(stalled_warning_));
  bool shown;
  {
    std::lock_guard lock(mu_);
    const std::string sid(strings::TrimSpace(job.session_id_));
    if (!sid.empty() && destroying_.contains(sid)) return;
    completed_.push_back(
        {job.session_id_,
         Sprintf("%s may be stalled — still running after %s with no visible output. Inspect it with wait or "
                 "bash_output, or stop it with kill_shell.",
                 job.Name(), after)});
    shown = ShownLocked(sid);
  }
  if (shown) {
    Emit(event::Level::kWarn,
         Sprintf("background %s may be stalled: %s — still running after %s with no visible output; inspect "
                 "with wait/bash_output or stop with kill_shell",
                 job.kind_, job.id_, after));
  }
}

}  // namespace kestrune::jobs
