/*
 * Replaces files by preparing a temporary file beside the target and renaming it into place.
 * PrepareStreamed creates, fills, syncs, closes and chmods that file, and hands it on in a State,
 * whose destructor removes it while it is still pending. commitPreparedWith moves it over the
 * target through replaceFileWithRetryPolicy, which falls back to copyOnto when rename fails. The
 * pause function is a parameter down this path, so the retry loop can run without real waiting.
 */
#include "fileutil/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/filepath.h"
#include "fileutil/file.h"
#include "fileutil/mkdir.h"
#include "fileutil/os_error.h"
#include "fileutil/temp_file.h"
#include "fileutil/write_step.h"

namespace kestrune::fileutil {
namespace detail {

void RealSleep(std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
}

// The source is read completely before the target is opened, so a source that cannot be read
// leaves the target untouched. From the truncating open onwards the target's old content is gone.
Error copyOnto(const std::string& source, const std::string& target) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return PathError("stat", source, errno);
  auto src = File::Open(source, O_RDONLY);
  if (!src) return src.error();
  auto data = src->ReadAll();
  if (!data) return data.error();
  (void)src->Close();
  // The umask can narrow the mode given when a file is created, so the Chmod below matters for a
  // new target as well.
  mode_t perm = st.st_mode & 07777;
  // The target may be named from outside: never write through a link planted there.
  auto dst = File::Open(target, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, perm);
  if (!dst) return dst.error();
  if (Error err = dst->WriteAll(*data)) return err;
  // An existing target keeps its old mode when opened; set it through the descriptor
  // so a link swapped in at the name meanwhile is not followed either.
  (void)dst->Chmod(perm);
  // The source is removed only after a successful close; until then it is the one complete copy
  // and a retry needs it.
  if (Error err = dst->Close()) return err;
  (void)::unlink(source.c_str());
  return {};
}

// Each round tries a rename, then a copy. With 8 retries and a base of 20 ms there are up to 9
// rounds, with pauses of 20, 40 and so on to 160 ms, 720 ms in all.
Error replaceFileWithRetryPolicy(const std::string& source, const std::string& target, int retries,
                                 std::chrono::milliseconds base_delay, const SleepFunc& sleep) {
  for (int attempt = 0;; ++attempt) {
    if (::rename(source.c_str(), target.c_str()) == 0) return {};
    // Built at once, because the calls in copyOnto can overwrite errno.
    Error rename_err = LinkError("rename", source, target, errno);
    if (!copyOnto(source, target)) return {};
    struct stat st {};
    // Without a source no further round can succeed. The copy's own error is dropped in favour of
    // the rename's.
    if (attempt >= retries || ::stat(source.c_str(), &st) != 0) return rename_err;
    sleep(base_delay * (attempt + 1));
  }
}

Error atomicWriteFileWith(const std::string& path, std::string_view data, mode_t perm,
                          const SleepFunc& sleep) {
  PreparedAtomicWrite write = TRY(PreparedAtomicWrite::Prepare(path, data, perm));
  return commitPreparedWith(write, sleep);
}

}  // namespace detail

struct PreparedAtomicWrite::State {
  std::string path;
  File dir;
  detail::TempNames names;
  detail::LockedTemp tmp;
  std::string tmp_path;
  // True while the temporary file is this object's to remove.
  bool pending = true;

  // Goes through the directory's descriptor, so it reaches the right directory even if that has
  // been renamed meanwhile.
  void removeTemp() const { (void)::unlinkat(dir.fd(), tmp.name().c_str(), 0); }
  ~State() {
    if (pending) removeTemp();
  }
};

// These members are defined after State because destroying the unique_ptr needs the complete type.
// A move leaves state_ null, so a moved-from object must not be committed.
PreparedAtomicWrite::PreparedAtomicWrite(std::unique_ptr<State> state) : state_(std::move(state)) {}
PreparedAtomicWrite::PreparedAtomicWrite(PreparedAtomicWrite&&) noexcept = default;
PreparedAtomicWrite& PreparedAtomicWrite::operator=(PreparedAtomicWrite&&) noexcept = default;
PreparedAtomicWrite::~PreparedAtomicWrite() = default;

Result<PreparedAtomicWrite> PreparedAtomicWrite::Prepare(const std::string& path, std::string_view data,
                                                         mode_t perm) {
  return PrepareStreamed(path, perm, [&](const Writer& write) { return write(data); });
}

Result<PreparedAtomicWrite> PreparedAtomicWrite::PrepareStreamed(const std::string& path, mode_t perm,
                                                                 const std::function<Error(const Writer&)>& fill) {
  std::string dir = filepath::Dir(path);
  // For example 0644 has the bits 044 for others and gives 0755, while 0600 has none and gives
  // 0700.
  mode_t dir_mode = (perm & 077) != 0 ? 0755 : 0700;
  if (Error err = MkdirAllPath(dir, dir_mode)) return Fail(WriteStepError(WriteStep::Kind::kCreateDir, "create dir for %s: %w", path, err));
  auto dirf = File::Open(dir, O_RDONLY | O_DIRECTORY);
  if (!dirf) return Fail(WriteStepError(WriteStep::Kind::kCreateTemp, "create tmp for %s: %w", path, dirf.error()));
  detail::TempNames names = detail::AtomicTempNames(filepath::Base(path));
  // Created 0600 whatever perm says, so the content is not open to other users before the final
  // chmod.
  auto created = detail::CreateLockedTemp(dirf->fd(), dir, names, 0600);
  if (created.err || created.exhausted) {
    // Running out of names comes without an error of its own, so EEXIST is reported in its place.
    Error cause = created.err ? created.err : PathError("open", filepath::Join(dir, ".atomic-*.tmp"), EEXIST);
    return Fail(WriteStepError(WriteStep::Kind::kCreateTemp, "create tmp for %s: %w", path, cause));
  }
  // From here on State owns the temporary file, and every early return below removes it through
  // the destructor.
  auto state = std::unique_ptr<State>(
      new State{path, std::move(*dirf), std::move(names), std::move(created.temp), "", true});
  detail::LockedTemp& tmp = state->tmp;
  state->tmp_path = tmp.file().Name();
  // The writer's own failures are worded here; fill passes them on or adds its own.
  Error written = fill([&](std::string_view piece) -> Error {
    if (Error err = tmp.file().WriteAll(piece)) return WriteStepError(WriteStep::Kind::kWriteTemp, "write tmp for %s: %w", path, err);
    return {};
  });
  if (written) {
    (void)tmp.file().Close();
    return Fail(std::move(written));
  }
  // The data must be on disk before the rename, or a crash could leave path naming a file with
  // incomplete content.
  if (Error err = tmp.file().Sync()) {
    (void)tmp.file().Close();
    return Fail(WriteStepError(WriteStep::Kind::kSyncTemp, "fsync tmp for %s: %w", path, err));
  }
  if (Error err = tmp.file().Close()) return Fail(WriteStepError(WriteStep::Kind::kCloseTemp, "close tmp for %s: %w", path, err));
  // chmod is not subject to the umask, so the file gets exactly the bits of perm.
  if (::chmod(state->tmp_path.c_str(), perm & 07777) != 0) {
    Error err = PathError("chmod", state->tmp_path, errno);
    return Fail(WriteStepError(WriteStep::Kind::kChmodTemp, "chmod tmp for %s: %w", path, err));
  }
  return PreparedAtomicWrite(std::move(state));
}

Error commitPreparedWith(PreparedAtomicWrite& write,
                         const std::function<void(std::chrono::milliseconds)>& sleep) {
  PreparedAtomicWrite::State& st = *write.state_;
  if (!st.pending) return Errorf("commit %s: already committed", st.path);
  // Cleared before the attempt, so a second commit is refused even after a failed one. The
  // destructor will then no longer clean up, which is why the failure branch removes the file
  // itself.
  st.pending = false;
  if (Error err = detail::replaceFileWithRetryPolicy(st.tmp_path, st.path, detail::kReplaceRetries,
                                                     detail::kReplaceBaseDelay, sleep)) {
    st.removeTemp();
    return err;
  }
  // Reached only after a successful replacement; a failed commit sweeps nothing.
  st.tmp.Unlock();
  detail::SweepStaleTemps(st.dir.fd(), st.names);
  return {};
}

Error PreparedAtomicWrite::Commit() {
  return commitPreparedWith(*this, detail::RealSleep);
}

Error AtomicWriteFile(const std::string& path, std::string_view data, mode_t perm) {
  return detail::atomicWriteFileWith(path, data, perm, detail::RealSleep);
}

Error ReplaceFile(const std::string& source, const std::string& target) {
  return detail::replaceFileWithRetryPolicy(source, target, detail::kReplaceRetries,
                                            detail::kReplaceBaseDelay);
}

}  // namespace kestrune::fileutil
