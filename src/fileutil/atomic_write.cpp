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

namespace kestrune::fileutil {
namespace detail {

void RealSleep(std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
}

Error copyOnto(const std::string& source, const std::string& target) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return PathError("stat", source, errno);
  auto src = File::Open(source, O_RDONLY);
  if (!src) return src.error();
  auto data = src->ReadAll();
  if (!data) return data.error();
  (void)src->Close();
  mode_t perm = st.st_mode & 07777;
  // The target may be named from outside: never write through a link planted there.
  auto dst = File::Open(target, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, perm);
  if (!dst) return dst.error();
  if (Error err = dst->WriteAll(*data)) return err;
  // An existing target keeps its old mode when opened; set it through the descriptor
  // so a link swapped in at the name meanwhile is not followed either.
  (void)dst->Chmod(perm);
  if (Error err = dst->Close()) return err;
  (void)::unlink(source.c_str());
  return {};
}

Error replaceFileWithRetryPolicy(const std::string& source, const std::string& target, int retries,
                                 std::chrono::milliseconds base_delay, const SleepFunc& sleep) {
  for (int attempt = 0;; ++attempt) {
    if (::rename(source.c_str(), target.c_str()) == 0) return {};
    Error rename_err = LinkError("rename", source, target, errno);
    if (!copyOnto(source, target)) return {};
    struct stat st {};
    if (attempt >= retries || ::stat(source.c_str(), &st) != 0) return rename_err;
    sleep(base_delay * (attempt + 1));
  }
}

Error atomicWriteFileWith(const std::string& path, std::string_view data, mode_t perm,
                          const SleepFunc& sleep) {
  std::string dir = filepath::Dir(path);
  mode_t dir_mode = (perm & 077) != 0 ? 0755 : 0700;
  if (Error err = MkdirAllPath(dir, dir_mode)) return Errorf("create dir for %s: %w", path, err);

  File dirf;
  if (auto d = File::Open(dir, O_RDONLY | O_DIRECTORY)) {
    dirf = std::move(*d);
  } else {
    return Errorf("create tmp for %s: %w", path, d.error());
  }
  const TempNames names = AtomicTempNames(filepath::Base(path));
  auto created = CreateLockedTemp(dirf.fd(), dir, names, 0600);
  if (created.err || created.exhausted) {
    Error cause = created.err ? created.err : PathError("open", filepath::Join(dir, ".atomic-*.tmp"), EEXIST);
    return Errorf("create tmp for %s: %w", path, cause);
  }
  LockedTemp& tmp = created.temp;
  const std::string tmp_path = tmp.file().Name();
  auto remove_tmp = [&] { (void)::unlinkat(dirf.fd(), tmp.name().c_str(), 0); };

  if (Error err = tmp.file().WriteAll(data)) {
    (void)tmp.file().Close();
    remove_tmp();
    return Errorf("write tmp for %s: %w", path, err);
  }
  if (Error err = tmp.file().Sync()) {
    (void)tmp.file().Close();
    remove_tmp();
    return Errorf("fsync tmp for %s: %w", path, err);
  }
  if (Error err = tmp.file().Close()) {
    remove_tmp();
    return Errorf("close tmp for %s: %w", path, err);
  }
  if (::chmod(tmp_path.c_str(), perm & 07777) != 0) {
    Error err = PathError("chmod", tmp_path, errno);
    remove_tmp();
    return Errorf("chmod tmp for %s: %w", path, err);
  }
  if (Error err = replaceFileWithRetryPolicy(tmp_path, path, kReplaceRetries, kReplaceBaseDelay, sleep)) {
    remove_tmp();
    return err;
  }
  tmp.Unlock();
  SweepStaleTemps(dirf.fd(), names);
  return {};
}

}  // namespace detail

Error AtomicWriteFile(const std::string& path, std::string_view data, mode_t perm) {
  return detail::atomicWriteFileWith(path, data, perm, detail::RealSleep);
}

Error ReplaceFile(const std::string& source, const std::string& target) {
  return detail::replaceFileWithRetryPolicy(source, target, detail::kReplaceRetries,
                                            detail::kReplaceBaseDelay);
}

}  // namespace kestrune::fileutil
