// Finding jobs, and what callers read of them: new output, inspection, waits,
// listings, kills, dismissals and the completion notes.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/strings.h"
#include "fileutil/os_error.h"
#include "jobs/manager.h"

namespace kestrune::jobs {

// The NUL between the parts keeps pairs apart that would otherwise run together: "a" with "bc" and
// "ab" with "c" give different keys. Both parts are trimmed, so stray spaces in a caller's id do
// not matter.
std::string Manager::KeyFor(std::string_view session_id, std::string_view job_id) {
  std::string key(strings::TrimSpace(session_id));
  key.push_back('\0');
  key.append(strings::TrimSpace(job_id));
  return key;
}

// An empty or blank filter matches every job, unscoped ones included. Callers that mean one
// session must rule out an empty id first.
bool Manager::SessionMatches(std::string_view filter, std::string_view session_id) {
  filter = strings::TrimSpace(filter);
  return filter.empty() || strings::TrimSpace(session_id) == filter;
}

// The caller holds mu_. With a session the key must match exactly; without one, order_ is scanned
// and the first job with this id wins, even if another session has the same id. An empty return
// means not found, which no real key can be mistaken for, since a key holds at least the NUL.
std::string Manager::FindKeyLocked(std::string_view session_id, std::string_view job_id) const {
  if (!strings::TrimSpace(session_id).empty()) {
    std::string key = KeyFor(session_id, job_id);
    return jobs_.contains(key) ? key : "";
  }
  const std::string_view id = strings::TrimSpace(job_id);
  for (const std::string& key : order_) {
    auto it = jobs_.find(key);
    if (it != jobs_.end() && it->second->id_ == id) return key;
  }
  return "";
}

JobPtr Manager::FindJobLocked(std::string_view session_id, std::string_view job_id) const {
  std::string key = FindKeyLocked(session_id, job_id);
  if (key.empty()) return nullptr;
  return jobs_.at(key);
}

// The returned pointer keeps the job alive after mu_ is released, even if the job is dismissed
// meanwhile. Its changing fields still need the job's own lock.
JobPtr Manager::Get(std::string_view session_id, std::string_view job_id) {
  std::lock_guard lock(mu_);
  return FindJobLocked(session_id, job_id);
}

std::vector<JobPtr> Manager::MatchingLocked(std::string_view session_id) const {
  std::vector<JobPtr> out;
  for (const std::string& key : order_) {
    auto it = jobs_.find(key);
    if (it != jobs_.end() && SessionMatches(session_id, it->second->session_id_)) out.push_back(it->second);
  }
  return out;
}

void Manager::AddArtifactNote(const Job& job, std::string& text) {
  if (job.artifact_err_.empty()) return;
  if (!text.empty()) text.push_back('\n');
  text += "job artifact incomplete: " + job.artifact_err_;
}

// Reading consumes: the read offset moves forward, so the next call returns only what came later.
// Inspection and waits go through ResultLocked instead.
OutputRead Manager::OutputForSession(std::string_view session_id, std::string_view job_id) {
  JobPtr job = Get(session_id, job_id);
  if (!job) return {};
  std::lock_guard lock(job->mu_);
  std::string text;
  if (job->log_backed_) {
    text = ReadSinceOffsetLocked(*job);
  } else {
    // The tail's stream offsets survive the drop of its oldest bytes: unread bytes
    // that were dropped are skipped, and the result, which the tail also holds, is
    // handed out once.
    std::string_view bytes = job->tail_.Bytes();
    // With End() at 1000 and 300 bytes held, start is 700. A read offset of 500 is raised to 700,
    // bytes 500 to 699 are skipped, the 300 held bytes are returned and the offset becomes 1000.
    const int64_t start = job->tail_.End() - static_cast<int64_t>(bytes.size());
    if (job->read_offset_ < start) job->read_offset_ = start;
    text = std::string(bytes.substr(static_cast<size_t>(job->read_offset_ - start)));
    job->read_offset_ = job->tail_.End();
    if (job->result_end_ > 0 && job->read_offset_ >= job->result_end_) job->result_read_ = true;
  }
  // A finished job with nothing new to read still hands out its result, but once: result_read_
  // blocks a second delivery here.
  if (text.empty() && job->status_ != kStatusRunning && !job->result_.empty() && !job->result_read_) {
    text = job->result_;
    job->result_read_ = true;
  }
  // Added after the test for empty text above, so a note about a failed artifact cannot keep the
  // result from being returned. The note itself comes with every read.
  AddArtifactNote(*job, text);
  return {std::move(text), job->status_, true};
}

// The caller holds the job's lock. A wait wants the outcome, so the result comes first and the
// output is the fallback; an inspection wants the output, so the result comes last. Only the wait
// asks ReadTailLocked to record a failure.
JobResult Manager::ResultLocked(Job& job, bool for_wait) {
  JobResult r{job.id_, job.kind_, job.label_, job.status_, ""};
  if (for_wait) {
    if (!job.result_.empty()) {
      r.output = job.result_;
    } else if (job.log_backed_) {
      r.output = ReadTailLocked(job, /*record_failure=*/true);
    } else {
      r.output = std::string(job.tail_.Bytes());
    }
  } else {
    if (job.log_backed_) r.output = ReadTailLocked(job, /*record_failure=*/false);
    if (r.output.empty() && !job.log_backed_) r.output = std::string(job.tail_.Bytes());
    if (r.output.empty()) r.output = job.result_;
  }
  AddArtifactNote(job, r.output);
  return r;
}

std::optional<JobResult> Manager::InspectForSession(std::string_view session_id, std::string_view job_id) {
  JobPtr job = Get(session_id, job_id);
  if (!job) return std::nullopt;
  std::lock_guard lock(job->mu_);
  return ResultLocked(*job, /*for_wait=*/false);
}

// True means that the kill was requested, not that the job has stopped; done_ closes later.
bool Manager::KillForSession(std::string_view session_id, std::string_view job_id) {
  JobPtr job = Get(session_id, job_id);
  if (!job) return false;
  {
    std::lock_guard lock(job->mu_);
    // Once the function has returned, its own outcome stands, even though the status may still say
    // running.
    if (job->status_ != kStatusRunning || job->run_returned_) return false;
    job->status_ = kStatusKilled;
  }
  // Called after the status is set and the lock released, so code woken by the cancellation sees
  // the killed status and can take the job's lock.
  job->cancel_();
  return true;
}

std::vector<JobResult> Manager::WaitForSession(const Context& ctx, std::string_view session_id,
                                               const std::vector<std::string>& job_ids,
                                               int64_t timeout_seconds) {
  std::vector<JobPtr> resolved;
  {
    std::lock_guard lock(mu_);
    if (!job_ids.empty()) {
      for (const std::string& id : job_ids) {
        // Unknown ids are dropped without an error, and an id given twice yields two results.
        if (JobPtr job = FindJobLocked(session_id, id)) resolved.push_back(std::move(job));
      }
    } else {
      for (JobPtr& job : MatchingLocked(session_id)) {
        // The manager's lock is taken before a job's lock here, as in Views and DismissForSession.
        // Taking them in the opposite order elsewhere could deadlock.
        std::lock_guard job_lock(job->mu_);
        // Moving the pointer does not disturb job_lock, which refers to the mutex inside the job,
        // and resolved keeps that job alive.
        if (job->status_ == kStatusRunning) resolved.push_back(std::move(job));
      }
    }
  }
  if (resolved.empty()) return {};
  CancelableContext timer;  // Background: no limit
  // One timer covers the whole list: 10 seconds for three jobs is 10 seconds in total, not for
  // each. Zero or less leaves only ctx to end the wait.
  if (timeout_seconds > 0) timer = timer_(std::chrono::seconds(timeout_seconds));
  for (const JobPtr& job : resolved) {
    // When the time runs out or ctx ends, the loop stops, but results are still gathered below for
    // every resolved job, including those that are still running.
    if (!job->done_->Wait({ctx, timer.ctx})) break;
  }
  if (timer.cancel) timer.cancel();
  std::vector<JobResult> out;
  out.reserve(resolved.size());
  for (const JobPtr& job : resolved) {
    std::lock_guard lock(job->mu_);
    out.push_back(ResultLocked(*job, /*for_wait=*/true));
  }
  return out;
}

// Status and the closed state of done_ are reported separately, because a killed job can still be
// stopping.
View Manager::ViewLocked(const Job& job) const {
  View v{job.id_,         job.kind_,        job.label_, job.status_,
         job.started_at_, job.finished_at_, false,      job.done_->Closed()};
  v.has_output = !job.tail_.Empty() || !job.result_.empty();
  // The file is examined only when memory holds nothing. A failed stat or an empty file counts as
  // no output.
  if (!v.has_output && !job.artifact_path_.empty()) {
    struct stat st {};
    v.has_output = ::stat(job.artifact_path_.c_str(), &st) == 0 && st.st_size > 0;
  }
  return v;
}

std::vector<View> Manager::Views(std::string_view session_id, bool running_only) {
  std::lock_guard lock(mu_);
  std::vector<View> out;
  for (const JobPtr& job : MatchingLocked(session_id)) {
    std::lock_guard job_lock(job->mu_);
    if (!running_only || job->status_ == kStatusRunning) out.push_back(ViewLocked(*job));
  }
  return out;
}

std::vector<View> Manager::RunningForSession(std::string_view session_id) {
  return Views(session_id, /*running_only=*/true);
}

std::vector<View> Manager::SnapshotForSession(std::string_view session_id) {
  return Views(session_id, /*running_only=*/false);
}

Error Manager::DismissForSession(std::string_view session_id, std::string_view job_id) {
  const std::string_view id = strings::TrimSpace(job_id);
  JobPtr job;
  {
    std::lock_guard lock(mu_);
    std::string key = FindKeyLocked(session_id, job_id);
    if (key.empty()) return Error::Wrap(Sprintf("background job %q not found", id), {kErrJobNotFound});
    job = jobs_.at(key);
    std::lock_guard job_lock(job->mu_);
    if (job->status_ == kStatusRunning)
      return Error::Wrap(Sprintf("background job %q is still running", id), {kErrJobStillRunning});
    // A kill changes the status at once while the function may still be running and writing, so
    // the status alone does not show that the files can go.
    if (!job->done_->Closed())
      return Error::Wrap(Sprintf("background job %q is still stopping", id), {kErrJobStillStopping});
    jobs_.erase(key);
    std::erase(order_, key);
  }
  // A session move that gathered this job before it left the table may still carry
  // its files to the new directory. It moves them under the job's lock and updates
  // the paths there, so the paths read under that lock are where the files are now;
  // emptied, they keep any later move away from them.
  std::lock_guard job_lock(job->mu_);
  std::vector<Error> errs;
  for (std::string* path : {&job->artifact_path_, &job->artifact_meta_path_}) {
    // A file that is already gone counts as removed, and a failure on the log does not keep the
    // metadata file from being tried. By now the job has left the table, so after an error a
    // second dismissal reports it as not found.
    if (!path->empty() && ::unlink(path->c_str()) != 0 && errno != ENOENT) {
      errs.push_back(fileutil::PathError("remove", *path, errno));
    }
    path->clear();
  }
  return Join(errs);
}

// Goes by done_, not by status, so a killed job that is still stopping counts as unfinished.
bool Manager::HasUnfinishedForSession(std::string_view session_id) {
  std::lock_guard lock(mu_);
  for (const JobPtr& job : MatchingLocked(session_id)) {
    if (!job->done_->Closed()) return true;
  }
  return false;
}

// Each completion is handed out once: the matching ones leave completed_ and the rest keep their
// order. An empty session id drains the notes of every session.
std::string Manager::DrainCompletedNoteForSession(std::string_view session_id) {
  const std::string_view sid = strings::TrimSpace(session_id);
  std::vector<std::string> notes;
  {
    std::lock_guard lock(mu_);
    std::vector<Completion> kept;
    for (Completion& c : completed_) {
      if (sid.empty() || c.session_id == sid) {
        notes.push_back(std::move(c.text));
      } else {
        kept.push_back(std::move(c));
      }
    }
    completed_ = std::move(kept);
  }
  if (notes.empty()) return "";
  return "Background job updates since your last message: " + strings::Join(notes, "; ") +
         ". Read their output with bash_output or wait if you still need it.";
}

void Manager::SetActiveSession(std::string_view session_id) {
  std::lock_guard lock(mu_);
  active_ = std::string(strings::TrimSpace(session_id));
}

}  // namespace kestrune::jobs
