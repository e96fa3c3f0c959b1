// The wrappers resolve the C library's own functions through dlsym(RTLD_NEXT, ...)
// once and count only while a count is open, so the rest of the program runs as it
// would without them.
#include "knowledge/vault/file_step_kill_test_util.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace kestrune::knowledge::vault::testing {
namespace {

std::atomic<bool> fileStepCounting{false};
std::atomic<int64_t> fileStepsTaken{0};
std::atomic<int64_t> fileStepDieAt{0};
std::atomic<bool> fileSyncsSkipped{false};

template <class Fn>
Fn realFileCall(const char* name) {
  void* fn = dlsym(RTLD_NEXT, name);
  if (fn == nullptr) abort();
  return reinterpret_cast<Fn>(fn);
}

// One file step is about to happen.
void countFileStep() {
  if (!fileStepCounting.load(std::memory_order_relaxed)) return;
  const int64_t n = ++fileStepsTaken;
  if (n == fileStepDieAt.load()) kill(getpid(), SIGKILL);
}

// Writes to the pipes and terminals a child reports on are no file steps.
void countWriteStep(int fd) {
  if (!fileStepCounting.load(std::memory_order_relaxed)) return;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) countFileStep();
}

}  // namespace

void StartFileStepCount(int64_t die) {
  fileStepsTaken = 0;
  fileStepDieAt = die;
  fileStepCounting = true;
}

void SkipFileSyncs(bool skip) { fileSyncsSkipped = skip; }

int64_t StopFileStepCount() {
  fileStepCounting = false;
  fileStepDieAt = 0;
  return fileStepsTaken.load();
}

}  // namespace kestrune::knowledge::vault::testing

using kestrune::knowledge::vault::testing::countFileStep;
using kestrune::knowledge::vault::testing::countWriteStep;
using kestrune::knowledge::vault::testing::fileSyncsSkipped;
using kestrune::knowledge::vault::testing::realFileCall;

// The C library declares the calls that are no cancellation points noexcept.
#define KESTRUNE_FILE_STEP(ret, name, params, args, counter, ...)     \
  extern "C" ret name params __VA_ARGS__ {                            \
    static const auto real = realFileCall<ret(*) params>(#name);      \
    counter;                                                          \
    return real args;                                                 \
  }

KESTRUNE_FILE_STEP(ssize_t, write, (int fd, const void* buf, size_t n), (fd, buf, n), countWriteStep(fd))
KESTRUNE_FILE_STEP(ssize_t, pwrite, (int fd, const void* buf, size_t n, off_t at), (fd, buf, n, at),
                   countWriteStep(fd))
// A sync still counts as a step when it is skipped.
KESTRUNE_FILE_STEP(int, fsync, (int fd), (fd), countFileStep();
                   if (fileSyncsSkipped.load(std::memory_order_relaxed)) return 0)
KESTRUNE_FILE_STEP(int, fdatasync, (int fd), (fd), countFileStep();
                   if (fileSyncsSkipped.load(std::memory_order_relaxed)) return 0)
KESTRUNE_FILE_STEP(int, ftruncate, (int fd, off_t size), (fd, size), countFileStep(), noexcept)
KESTRUNE_FILE_STEP(int, rename, (const char* from, const char* to), (from, to), countFileStep(), noexcept)
KESTRUNE_FILE_STEP(int, renameat, (int fd1, const char* from, int fd2, const char* to), (fd1, from, fd2, to),
                   countFileStep(), noexcept)
KESTRUNE_FILE_STEP(int, renameat2, (int fd1, const char* from, int fd2, const char* to, unsigned flags),
                   (fd1, from, fd2, to, flags), countFileStep(), noexcept)
KESTRUNE_FILE_STEP(int, link, (const char* from, const char* to), (from, to), countFileStep(), noexcept)
KESTRUNE_FILE_STEP(int, linkat, (int fd1, const char* from, int fd2, const char* to, int flags),
                   (fd1, from, fd2, to, flags), countFileStep(), noexcept)
KESTRUNE_FILE_STEP(int, unlink, (const char* path), (path), countFileStep(), noexcept)
KESTRUNE_FILE_STEP(int, unlinkat, (int fd, const char* path, int flags), (fd, path, flags), countFileStep(), noexcept)
KESTRUNE_FILE_STEP(int, rmdir, (const char* path), (path), countFileStep(), noexcept)
KESTRUNE_FILE_STEP(int, mkdir, (const char* path, mode_t mode), (path, mode), countFileStep(), noexcept)
KESTRUNE_FILE_STEP(int, mkdirat, (int fd, const char* path, mode_t mode), (fd, path, mode), countFileStep(), noexcept)
