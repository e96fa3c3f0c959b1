// The job artifact files: where a new job's log goes, how a finished job's log is
// moved and its metadata written, and how logs are read, always in bounded pieces.
#include "jobs/artifacts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/filepath.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "fileutil/file.h"
#include "fileutil/mkdir.h"
#include "fileutil/os_error.h"
#include "jobs/manager.h"
#include "store/session_files.h"

namespace kestrune::jobs {
namespace {

// A session id names a directory in the temporary root only when it is one plain
// path element; any other id (a slash, "..", the unscoped jobs' "default") is
// spelled in hex, so no id reaches outside the root or into another session's files.
std::string TempDirName(std::string_view session_id) {
  if (session_id.empty()) return "default";
  // The view is given its length of 2 because a plain literal would end at the NUL byte, and an id
  // holding NUL would then pass as plain and be cut short in system calls. "default" is excluded
  // because the empty id already uses that directory.
  const bool plain = session_id != "." && session_id != ".." && session_id != "default" &&
                     session_id.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
  return plain ? std::string(session_id) : "session-" + HexEncode(session_id);
}

// Reads [offset, offset + limit) of the open file, or less at its end.
Result<std::string> ReadRange(const fileutil::File& f, int64_t offset, int64_t limit) {
  // The whole limit is allocated before reading, so callers must pass a bounded, non-negative
  // value; both callers in this file stay within kTailBytes.
  std::string out(static_cast<size_t>(limit), '\0');
  size_t got = 0;
  while (got < out.size()) {
    // One pread may return less than asked, so the loop goes on from got until the buffer is full.
    // The offset is explicit, which leaves the file position alone.
    ssize_t n = ::pread(f.fd(), out.data() + got, out.size() - got, static_cast<off_t>(offset) + got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(fileutil::PathError("read", f.Name(), errno));
    // End of file before the limit is no error: the resize below cuts off the unread zero bytes.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

// An open log with its size at the moment of opening. Readers compute their range from this size,
// so output appended meanwhile does not shift it.
struct OpenedLog {
  fileutil::File file;
  int64_t size = 0;
};

Result<OpenedLog> OpenForRead(const std::string& path) {
  auto f = fileutil::File::Open(path, O_RDONLY);
  if (!f) return Fail(f.error());
  auto st = f->Stat();
  if (!st) return Fail(st.error());
  return OpenedLog{std::move(*f), static_cast<int64_t>(st->st_size)};
}

// Creates target exclusively, so an existing file or link there fails the open before anything is
// written. Every return before that point leaves target untouched, and the unlink at the end
// therefore removes just the partial file made here.
Error CopyFile(const std::string& source, const std::string& target) {
  auto src = fileutil::File::Open(source, O_RDONLY);
  if (!src) return src.error();
  auto dst = fileutil::File::Open(target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!dst) return dst.error();
  Error err;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto n = src->Read(buf.data(), buf.size());
    if (!n) {
      err = n.error();
      break;
    }
    if (*n == 0) break;
    if ((err = dst->WriteAll(std::string_view(buf.data(), *n)))) break;
  }
  // The close runs also after a failed copy, and its error counts when nothing failed before: some
  // file systems report a failed write only at close, and the caller deletes the source on
  // success.
  if (Error close_err = dst->Close(); !err) err = close_err;
  if (err) (void)::unlink(target.c_str());
  return err;
}

}  // namespace

std::string ArtifactDir(std::string_view transcript_path) {
  return store::SessionJobsDir(transcript_path);
}

Error RemoveArtifacts(std::string_view transcript_path) {
  const std::string dir = ArtifactDir(transcript_path);
  // A blank transcript path has no directory, and the empty string must not reach RemoveAll.
  if (dir.empty()) return {};
  return detail::RemoveAll(dir);
}

namespace {

// Fields without an Omit rule are written even when empty, zero or false, so a reader finds
// "status" and "artifactComplete" in each record. Renaming a key here makes records already on
// disk unreadable under the new name.
constexpr auto kArtifactMetaFields = json::Fields(
    json::Field{"id", &ArtifactMeta::id}, json::Field{"kind", &ArtifactMeta::kind},
    json::Field{"label", &ArtifactMeta::label, json::Omit::kEmpty},
    json::Field{"sessionId", &ArtifactMeta::session_id, json::Omit::kEmpty},
    json::Field{"status", &ArtifactMeta::status}, json::Field{"startedAt", &ArtifactMeta::started_at},
    json::Field{"finishedAt", &ArtifactMeta::finished_at, json::Omit::kZero},
    json::Field{"artifactComplete", &ArtifactMeta::artifact_complete},
    json::Field{"artifactError", &ArtifactMeta::artifact_error, json::Omit::kEmpty},
    json::Field{"logPath", &ArtifactMeta::log_path, json::Omit::kEmpty});

}  // namespace

KESTRUNE_JSON_RECORD(ArtifactMeta, kArtifactMetaFields, "ArtifactMeta")

std::string EncodeMeta(const ArtifactMeta& m) {
  // Texts and integers only: the encoding cannot fail.
  return MarshalIndent(Json(m), "", "  ").value_or("{}") + "\n";
}

// An open, read, parse or decode failure is returned as it came, and no half-filled record gets
// out.
Result<ArtifactMeta> ReadMeta(const std::string& path) {
  auto f = fileutil::File::Open(path, O_RDONLY);
  if (!f) return Fail(f.error());
  auto data = f->ReadAll();
  if (!data) return Fail(data.error());
  auto j = ParseJson(*data);
  if (!j) return Fail(j.error());
  ArtifactMeta m;
  if (Error err = FromJson(*j, &m)) return Fail(err);
  return m;
}

namespace detail {

// The chmod is needed besides the mode given to mkdir, because the umask can take bits away and a
// directory that already existed keeps its old mode.
Error MakePrivateDir(const std::string& dir) {
  if (Error err = fileutil::MkdirAllPath(dir, 0700)) return err;
  if (::chmod(dir.c_str(), 0700) != 0) return fileutil::PathError("chmod", dir, errno);
  return {};
}

Result<std::vector<DirEntry>> ReadDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(fileutil::PathError("open", dir, errno));
  std::vector<DirEntry> out;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems do not report the entry type. The stat then decides without following
    // links, so a link to a directory counts as no directory, as it does with DT_LNK; a failed
    // stat also gives false.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(name), is_dir});
  }
  ::closedir(d);
  // readdir promises no order; sorting makes the result the same from run to run.
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Error RemoveAll(const std::string& path) {
  std::error_code ec;
  // The error_code overload reports through ec where the other one would throw, and a path that
  // does not exist leaves ec clear.
  std::filesystem::remove_all(path, ec);
  if (ec) return fileutil::PathError("unlinkat", path, ec.value());
  return {};
}

}  // namespace detail

// A directory bound to the session wins over the temporary root, also after closing; "" means
// there is no place for files. The function reads artifact_dirs_ without locking, while
// ArtifactTargetForJob guards it with mu_, so the caller must already hold that mutex.
std::string Manager::ArtifactDirLocked(std::string_view session_id) const {
  const std::string sid(strings::TrimSpace(session_id));
  if (!sid.empty()) {
    auto it = artifact_dirs_.find(sid);
    if (it != artifact_dirs_.end() && !strings::TrimSpace(it->second).empty()) {
      return std::string(strings::TrimSpace(it->second));
    }
  }
  // Once closed the temporary root is going away; it is never made again.
  if (temp_root_.empty() || closed_) return "";
  return filepath::Join(temp_root_, TempDirName(sid));
}

// The next number whose files are not in the job's directory: a job of an earlier run
// keeps its files, also one that crashed before its metadata was written and left
// only its log. The skip is bounded, so a directory full of names cannot stall a start.
std::string Manager::NextJobIDLocked(std::string_view kind, std::string_view session_id) {
  constexpr int kMaxSkips = 1000;
  const std::string dir = ArtifactDirLocked(session_id);
  for (int skipped = 0;; ++skipped) {
    // The counter is shared by all kinds and sessions and moves on with each try. With bash-1.json
    // and bash-2.log left in the directory and seq_ at 0, numbers 1 and 2 are skipped and bash-3
    // is returned.
    std::string id = Sprintf("%s-%d", kind, ++seq_);
    struct stat st {};
    const bool taken = !dir.empty() && (::lstat(filepath::Join(dir, id + ".log").c_str(), &st) == 0 ||
                                        ::lstat(filepath::Join(dir, id + ".json").c_str(), &st) == 0);
    // After 1000 skips the next id is returned even if its files exist. The exclusive open in
    // OpenArtifactLocked then fails, so the old log is kept and the new job gets an artifact
    // error.
    if (!taken || skipped >= kMaxSkips) return id;
  }
}

void Manager::OpenArtifactLocked(Job& job, std::string_view session_id) {
  const std::string dir = ArtifactDirLocked(session_id);
  if (dir.empty()) {
    NoteArtifactErr(job, "artifact directory unavailable");
    return;
  }
  // Both paths are set before anything can fail, so a job whose log could not be opened still has
  // a place for the metadata that says why.
  job.artifact_path_ = filepath::Join(dir, job.id_ + ".log");
  job.artifact_meta_path_ = filepath::Join(dir, job.id_ + ".json");
  if (Error err = detail::MakePrivateDir(dir)) {
    NoteArtifactErr(job, err.Text());
    return;
  }
  // Never truncating: a file of this name belongs to a job of an earlier run.
  auto f = fileutil::File::Open(job.artifact_path_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!f) {
    NoteArtifactErr(job, f.error().Text());
    return;
  }
  // The mode passed to open is reduced by the umask; this sets it exactly.
  if (Error err = f->Chmod(0600)) {
    (void)f->Close();
    NoteArtifactErr(job, err.Text());
    return;
  }
  // Reached only when the directory, the file and its mode are all in order; the earlier returns
  // leave the job without an open log.
  job.artifact_file_ = std::move(*f);
  job.log_backed_ = true;
  job.artifact_complete_ = true;
}

// Copies the trimmed session id and its bound directory under one lock, so the two belong
// together. An unbound session gives an empty dir, which makes MoveArtifactToDirLocked do nothing.
Manager::ArtifactTarget Manager::ArtifactTargetForJob(const Job& job) {
  std::lock_guard lock(mu_);
  ArtifactTarget out{"", std::string(strings::TrimSpace(job.session_id_))};
  auto it = artifact_dirs_.find(out.session_id);
  if (it != artifact_dirs_.end()) out.dir = std::string(strings::TrimSpace(it->second));
  return out;
}

void Manager::NoteArtifactErr(Job& job, std::string_view text) {
  text = strings::TrimSpace(text);
  if (text.empty()) return;
  // Later errors are appended: "write failed" followed by "migration: denied" reads "write failed;
  // migration: denied". A blank text returns above and leaves the job marked as it was.
  if (job.artifact_err_.empty()) {
    job.artifact_err_ = std::string(text);
  } else {
    job.artifact_err_ += "; " + std::string(text);
  }
  job.artifact_complete_ = false;
}

// A file already at target (a job of an earlier run under the same id) is never
// replaced: the rename and the copy both fail with EEXIST instead.
Error Manager::MoveArtifactFile(const std::string& source, const std::string& target) {
  // Any failed rename falls through to the copy, not just one across devices. The source is
  // unlinked after the copy has succeeded, so a failed copy leaves the log where it was.
  if (!hooks_.rename(source, target)) return {};
  if (Error err = CopyFile(source, target)) return err;
  if (::unlink(source.c_str()) != 0) return fileutil::PathError("remove", source, errno);
  return {};
}

Error Manager::MoveArtifactToDirLocked(Job& job, std::string_view dir_text) {
  const std::string dir(strings::TrimSpace(dir_text));
  if (dir.empty() || job.artifact_path_.empty()) return {};
  // Nothing to do when the log is already there; without this check the move would meet the log
  // itself as a taken target.
  if (filepath::Clean(filepath::Dir(job.artifact_path_)) == filepath::Clean(dir)) return {};
  TRY(detail::MakePrivateDir(dir));
  const std::string moved = filepath::Join(dir, filepath::Base(job.artifact_path_));
  TRY(MoveArtifactFile(job.artifact_path_, moved));
  if (::chmod(moved.c_str(), 0600) != 0) return fileutil::PathError("chmod", moved, errno);
  job.artifact_path_ = moved;
  // Only the path changes, no metadata file is moved: when a job finishes, WriteJobMetaLocked runs
  // after this and creates the file at the new place.
  if (!job.artifact_meta_path_.empty()) {
    job.artifact_meta_path_ = filepath::Join(dir, filepath::Base(job.artifact_meta_path_));
  }
  return {};
}

Error Manager::WriteJobMetaLocked(const Job& job, const Status& status, const std::string& session_id) {
  if (job.artifact_meta_path_.empty()) return {};
  // The log is recorded by its base name, so the record stays right when both files move to
  // another directory. Completeness needs both the flag and an empty error text.
  ArtifactMeta m{job.id_,
                 job.kind_,
                 job.label_,
                 session_id,
                 status,
                 job.started_at_,
                 job.finished_at_,
                 job.artifact_complete_ && job.artifact_err_.empty(),
                 job.artifact_err_,
                 job.artifact_path_.empty() ? "" : filepath::Base(job.artifact_path_)};
  TRY(detail::MakePrivateDir(filepath::Dir(job.artifact_meta_path_)));
  return hooks_.write_meta(job.artifact_meta_path_, EncodeMeta(m), 0600);
}

// The order matters. The log is closed before it moves, so a close error is known and a copy sees
// the full file; the metadata comes last, so it can record a close or migration error. A failure
// to write the metadata itself can be noted only on the job in memory.
void Manager::FinishArtifactsLocked(Job& job, const Status& final_status, int64_t finished_at,
                                    const ArtifactTarget& target) {
  if (job.artifact_file_.valid()) {
    if (Error err = job.artifact_file_.Close(); err && job.artifact_err_.empty())
      NoteArtifactErr(job, err.Text());
  }
  if (!job.artifact_err_.empty()) job.artifact_complete_ = false;
  job.finished_at_ = finished_at;
  if (Error err = MoveArtifactToDirLocked(job, target.dir)) NoteArtifactErr(job, "migration: " + err.Text());
  if (Error err = WriteJobMetaLocked(job, final_status, target.session_id))
    NoteArtifactErr(job, "metadata: " + err.Text());
}

// Returns at most kTailBytes of new output and advances by what was really read, so a longer
// remainder waits for the next call. With a size of 6 and an offset of 3 it returns the last three
// bytes and sets the offset to 6.
std::string Manager::ReadSinceOffsetLocked(Job& job) {
  auto fail = [&](const Error& err) {
    // Just the first error is kept, so polling a missing log again and again does not make the
    // text grow.
    if (job.artifact_err_.empty()) NoteArtifactErr(job, err.Text());
    return std::string();
  };
  auto log = OpenForRead(job.artifact_path_);
  if (!log) return fail(log.error());
  if (log->size < job.read_offset_) {
    // The offset falls back to the new end, so output written from here on is found by the next
    // call.
    job.read_offset_ = log->size;  // truncated under us
    return "";
  }
  const int64_t n = std::min<int64_t>(log->size - job.read_offset_, kTailBytes);
  auto text = ReadRange(log->file, job.read_offset_, n);
  if (!text) return fail(text.error());
  job.read_offset_ += static_cast<int64_t>(text->size());
  return std::move(*text);
}

std::string Manager::ReadTailLocked(Job& job, bool record_failure) {
  if (job.artifact_path_.empty()) return "";
  auto log = OpenForRead(job.artifact_path_);
  // A log shorter than kTailBytes is read from 0, a longer one from size minus kTailBytes. The
  // read offset is not touched, so looking at the tail takes nothing away from
  // ReadSinceOffsetLocked.
  Result<std::string> text =
      log ? ReadRange(log->file, std::max<int64_t>(0, log->size - kTailBytes), kTailBytes)
          : Result<std::string>(Fail(log.error()));
  if (text) return std::move(*text);
  // With record_failure false a failed read gives "" and leaves the job's state unchanged.
  if (record_failure && job.artifact_err_.empty()) NoteArtifactErr(job, text.error().Text());
  return "";
}

}  // namespace kestrune::jobs
