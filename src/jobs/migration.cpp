// Binding a session to its transcript path: its job files move from the temporary
// root into the directory beside the transcript, unscoped jobs are adopted by the
// first session bound, and the jobs of earlier runs are read back from there.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"
#include "fileutil/os_error.h"
#include "jobs/artifacts.h"
#include "jobs/manager.h"

namespace kestrune::jobs {
namespace {

// Whether path lies directly in dir (both cleaned; "." never matches).
bool ArtifactPathInDir(std::string_view path, std::string_view dir) {
  const std::string p = filepath::Clean(strings::TrimSpace(path));
  const std::string d = filepath::Clean(strings::TrimSpace(dir));
  if (p == "." || d == "." || strings::TrimSpace(path).empty() || strings::TrimSpace(dir).empty())
    return false;
  return filepath::Dir(p) == d;
}

// The number after the id's first hyphen, as Go's strconv.Atoi reads it; 0 otherwise.
int64_t MaxJobSeq(std::string_view id) {
  auto cut = strings::Cut(id, "-");
  if (!cut.found) return 0;
  std::string_view rest = cut.after;
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc() || ptr != rest.data() + rest.size() || rest.empty()) return 0;
  return n;
}

}  // namespace

bool Manager::HasUnscopedJobsLocked() const {
  for (const auto& [key, job] : jobs_) {
    if (strings::TrimSpace(job->session_id_).empty()) return true;
  }
  return false;
}

void Manager::SetActiveSessionPath(std::string_view session_id, std::string_view transcript_path) {
  const std::string sid(strings::TrimSpace(session_id));
  const std::string path(strings::TrimSpace(transcript_path));
  std::string source;
  std::string target;
  bool adopting = false;
  bool loaded = false;
  {
    std::lock_guard lock(mu_);
    active_ = sid;
    if (sid.empty() || path.empty()) return;
    source = ArtifactDirLocked(sid);
    if (!artifact_dirs_.contains(sid) && HasUnscopedJobsLocked()) {
      // The session's own temporary directory is left alone: its running jobs
      // still move their logs when they end.
      source = ArtifactDirLocked("");
      adopting = true;
    }
    target = ArtifactDir(path);
    artifact_dirs_[sid] = target;
    loaded = loaded_.contains(sid);
  }
  Error err;
  if (!source.empty() && !target.empty() && source != target) {
    err = MigrateArtifactDirForSession(adopting ? "" : sid, source, target);
  }
  // Adoption also happens without files to move (no temporary root), so the
  // unscoped jobs and their notes always follow the first session bound.
  if (adopting) {
    std::lock_guard lock(mu_);
    AdoptUnscopedJobsLocked(sid);
  }
  if (err) RecordArtifactMigrationError(sid, err);
  if (!loaded) LoadSessionArtifacts(sid, target);
}

Error Manager::MigrateArtifactDirForSession(std::string_view session_id, const std::string& source,
                                            const std::string& target) {
  const std::string_view sid = strings::TrimSpace(session_id);
  std::vector<JobPtr> candidates;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, job] : jobs_) {
      if (strings::TrimSpace(job->session_id_) == sid) candidates.push_back(job);
    }
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const JobPtr& a, const JobPtr& b) { return a->id_ < b->id_; });
  // Held while files move, so none of these jobs writes, closes or moves its log
  // meanwhile; taken in ascending id order, released in reverse.
  std::vector<std::unique_lock<std::mutex>> locks;
  std::vector<MigrationJob> kept;
  for (const JobPtr& job : candidates) {
    std::unique_lock lock(job->mu_);
    if (!ArtifactPathInDir(job->artifact_path_, source)) continue;
    kept.push_back({job.get(), job->artifact_file_.valid()});
    locks.push_back(std::move(lock));
  }
  // Only the files of the locked jobs whose logs are closed move. A job still writing
  // keeps its files and moves its own log when it ends; a job that started after the
  // collection above (an unscoped one writes into the same temporary directory) is
  // not locked here, so its files are not touched either.
  std::set<std::string> names;
  for (const MigrationJob& m : kept) {
    if (m.was_open) continue;
    names.insert(filepath::Base(m.job->artifact_path_));
    if (!m.job->artifact_meta_path_.empty()) names.insert(filepath::Base(m.job->artifact_meta_path_));
  }
  std::set<std::string> taken;
  Error err = MigrateArtifactFiles(source, target, names, &taken);
  // Only names taken in the target kept files behind: every other job follows its
  // files, a job with a file left behind keeps its paths.
  const bool moved_all_else = !err || fileutil::ErrnoOf(err) == EEXIST;
  for (const MigrationJob& m : kept) {
    const std::string log = filepath::Base(m.job->artifact_path_);
    const std::string meta =
        m.job->artifact_meta_path_.empty() ? "" : filepath::Base(m.job->artifact_meta_path_);
    if (m.was_open || !moved_all_else || taken.contains(log) || taken.contains(meta)) continue;
    m.job->artifact_path_ = filepath::Join(target, log);
    if (!meta.empty()) m.job->artifact_meta_path_ = filepath::Join(target, meta);
  }
  while (!locks.empty()) locks.pop_back();
  return err;
}

// A name already taken in the target (a job of an earlier run under the same id) is
// left where it is, added to taken and reported (with EEXIST) once the other files
// have moved; any other failure ends the move.
Error Manager::MigrateArtifactFiles(const std::string& source, const std::string& target,
                                    const std::set<std::string>& names, std::set<std::string>* taken) {
  auto entries = detail::ReadDir(source);
  if (!entries) {
    if (fileutil::IsNotExist(entries.error())) return {};
    return entries.error();
  }
  TRY(detail::MakePrivateDir(target));
  Error first_taken;
  for (const detail::DirEntry& e : *entries) {
    if (e.is_dir || !names.contains(e.name)) continue;
    const std::string to = filepath::Join(target, e.name);
    if (Error err = MoveArtifactFile(filepath::Join(source, e.name), to)) {
      if (fileutil::ErrnoOf(err) != EEXIST) return err;
      if (!first_taken) first_taken = err;
      taken->insert(e.name);
      continue;
    }
    if (::chmod(to.c_str(), 0600) != 0) return fileutil::PathError("chmod", to, errno);
  }
  (void)::rmdir(source.c_str());  // only when empty
  return first_taken;
}

void Manager::AdoptUnscopedJobsLocked(const std::string& session_id) {
  if (session_id.empty()) return;
  for (Completion& c : completed_) {
    if (strings::TrimSpace(c.session_id).empty()) c.session_id = session_id;
  }
  for (std::string& key : order_) {
    auto it = jobs_.find(key);
    if (it == jobs_.end() || !strings::TrimSpace(it->second->session_id_).empty()) continue;
    JobPtr job = it->second;
    std::string new_key = KeyFor(session_id, job->id_);
    if (jobs_.contains(new_key)) {
      std::lock_guard lock(job->mu_);
      job->artifact_err_ = "migration: job id collision while adopting temporary session";
      job->artifact_complete_ = false;
      continue;
    }
    jobs_.erase(it);
    job->session_id_ = session_id;
    jobs_[new_key] = job;
    key = std::move(new_key);
  }
}

void Manager::RecordArtifactMigrationError(const std::string& session_id, const Error& err) {
  bool shown;
  {
    std::lock_guard lock(mu_);
    for (const JobPtr& job : MatchingLocked(session_id)) {
      std::lock_guard job_lock(job->mu_);
      if (job->artifact_err_.empty()) NoteArtifactErr(*job, "migration: " + err.Text());
    }
    shown = active_.empty() || active_ == session_id;
  }
  if (shown) Emit(event::Level::kWarn, "job artifact migration failed: " + err.Text());
}

void Manager::LoadSessionArtifacts(const std::string& session_id, const std::string& dir) {
  auto mark_loaded = [&] {
    std::lock_guard lock(mu_);
    loaded_.insert(session_id);
  };
  if (detail::MakePrivateDir(dir)) return mark_loaded();
  auto entries = detail::ReadDir(dir);
  if (!entries) return mark_loaded();
  std::vector<JobPtr> restored;
  int64_t max_seq = 0;
  for (const detail::DirEntry& e : *entries) {
    const std::string ext = filepath::Ext(e.name);
    if (e.is_dir || (ext != ".json" && ext != ".log")) continue;
    // Numbers go above every job with files here, a log without metadata (a job of
    // a run that crashed) included, so no new job takes over an earlier one's files.
    max_seq = std::max(max_seq, MaxJobSeq(e.name.substr(0, e.name.size() - ext.size())));
    if (ext != ".json") continue;
    const std::string meta_path = filepath::Join(dir, e.name);
    auto meta = ReadMeta(meta_path);
    if (!meta) continue;
    const std::string id(strings::TrimSpace(meta->id));
    if (id.empty()) continue;
    (void)::chmod(meta_path.c_str(), 0600);
    max_seq = std::max(max_seq, MaxJobSeq(id));
    const std::string_view log_name = strings::TrimSpace(meta->log_path);
    auto job = std::make_shared<Job>(id, meta->kind, meta->label, session_id);
    job->artifact_path_ = filepath::Join(dir, log_name.empty() ? id + ".log" : filepath::Base(log_name));
    (void)::chmod(job->artifact_path_.c_str(), 0600);
    job->artifact_meta_path_ = filepath::Join(dir, id + ".json");
    job->status_ = meta->status;
    job->started_at_ = meta->started_at;
    job->finished_at_ = meta->finished_at;
    job->activity_at_ = meta->finished_at;
    job->run_returned_ = true;
    job->log_backed_ = true;
    job->artifact_complete_ = meta->artifact_complete;
    job->artifact_err_ = meta->artifact_error;
    job->tombstone_ = true;
    job->cancel_ = [] {};
    job->done_->Close();
    restored.push_back(std::move(job));
  }
  std::lock_guard lock(mu_);
  for (JobPtr& job : restored) {
    std::string key = KeyFor(session_id, job->id_);
    if (jobs_.contains(key)) continue;
    jobs_[key] = std::move(job);
    order_.push_back(std::move(key));
  }
  seq_ = std::max(seq_, max_seq);
  loaded_.insert(session_id);
}

}  // namespace kestrune::jobs
