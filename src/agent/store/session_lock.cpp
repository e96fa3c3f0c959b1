/*
 * Guards session files at two levels: one mutex per canonical path for the threads of this
 * process, and a non-blocking flock on a lock file between open files, whichever process they
 * belong to. The timed wait is a loop of single attempts that tells "held" apart from other
 * failures by the error it gets back. It reads the time and sleeps through a replaceable clock
 * shared by the whole process under its own mutex. The writer id is built from host, pid and
 * random hex.
 */
#include "agent/store/session_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "base/filepath.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "fileutil/os_error.h"

namespace kestrune::agent {
namespace {

std::string writerHost() {
  char buf[256] = {};
  std::string host;
  // The last byte stays zero, so a name cut short by gethostname still ends within buf.
  if (gethostname(buf, sizeof(buf) - 1) == 0) host = std::string(strings::TrimSpace(buf));
  if (host.empty()) return "unknown-host";
  for (char& c : host) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_';
    // Works byte by byte: "my host" becomes "my-host", and a two-byte UTF-8 letter becomes "--".
    if (!keep) c = '-';
  }
  return host;
}

std::mutex& clockMu() {
  static std::mutex mu;
  return mu;
}

detail::LockWaitClock& waitClock() {
  static detail::LockWaitClock clock;
  return clock;
}

std::chrono::steady_clock::time_point waitNow() {
  std::lock_guard lock(clockMu());
  // Runs with clockMu held, so a replacement now must not call SetLockWaitClock.
  if (waitClock().now) return waitClock().now();
  return std::chrono::steady_clock::now();
}

void waitSleep(std::chrono::nanoseconds d) {
  std::function<void(std::chrono::nanoseconds)> sleep;
  {
    std::lock_guard lock(clockMu());
    // Copied out so that clockMu is free during the sleep; other waiters and SetLockWaitClock
    // would otherwise stall.
    sleep = waitClock().sleep;
  }
  if (sleep) return sleep(d);
  std::this_thread::sleep_for(d);
}

}  // namespace

Error MakeSessionFileLockTimeoutError(std::string path, std::chrono::nanoseconds timeout) {
  std::string text =
      Sprintf("%s after %s: %s", kErrSessionFileLockWait.Text(), FormatDuration(timeout), path);
  return Error::WithDetail(std::move(text), SessionFileLockTimeoutError{std::move(path), timeout},
                           {kErrSessionFileLockWait});
}

std::string canonicalSessionSavePath(std::string_view path) {
  std::string cleaned = filepath::Clean(strings::TrimSpace(path));
  auto abs = filepath::Abs(cleaned);
  return abs ? *abs : cleaned;
}

std::string newSessionWriterID() {
  return Sprintf("%s-%d-%s", writerHost(), static_cast<int64_t>(getpid()), RandomHex(8));
}

const std::string& sessionWriterID() {
  static const std::string id = newSessionWriterID();
  return id;
}

std::unique_lock<std::mutex> lockSessionSavePath(std::string_view path) {
  static std::mutex table_mu;
  // Entries are never removed, so a reference stays valid after the table lock.
  static std::map<std::string, std::mutex, std::less<>> table;
  std::mutex* mu;
  {
    std::lock_guard lock(table_mu);
    mu = &table[canonicalSessionSavePath(path)];
  }
  // Locked after table_mu is released, so waiting for one path does not hold up the others.
  return std::unique_lock<std::mutex>(*mu);
}

SessionFileLock& SessionFileLock::operator=(SessionFileLock&& other) noexcept {
  // Unlocking on self-assignment would drop the very lock being kept.
  if (this != &other) {
    Unlock();
    file_ = std::move(other.file_);
  }
  return *this;
}

void SessionFileLock::Unlock() {
  if (!file_.valid()) return;
  (void)flock(file_.fd(), LOCK_UN);
  (void)file_.Close();
}

Result<SessionFileLock> tryLockFile(const std::string& lock_path, const Error& held) {
  auto file = fileutil::File::Open(lock_path, O_RDWR | O_CREAT, 0600);
  if (!file) return Fail(file.error());
  int rc;
  do {
    // LOCK_NB turns contention into EWOULDBLOCK instead of a wait; a call interrupted by a signal
    // is repeated.
    rc = flock(file->fd(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return Fail(held);
    return Fail(fileutil::PathError("flock", lock_path, errno));
  }
  return SessionFileLock(std::move(*file));
}

Result<SessionFileLock> tryLockSessionFile(std::string_view path) {
  return tryLockFile(std::string(path) + ".lock", kErrSessionFileLockHeld);
}

Result<SessionFileLock> lockSessionFileWithTimeout(std::string_view path, std::chrono::nanoseconds timeout) {
  // Replaced before the deadline is computed, so the error also reports 5 s.
  if (timeout <= std::chrono::nanoseconds::zero()) timeout = kSessionFileLockTimeout;
  auto deadline = waitNow() + timeout;
  for (;;) {
    auto lock = tryLockSessionFile(path);
    // Only contention is worth polling; a missing directory, say, is returned at once.
    if (lock || !lock.error().Is(kErrSessionFileLockHeld)) return lock;
    auto now = waitNow();
    if (now >= deadline) return Fail(MakeSessionFileLockTimeoutError(std::string(path), timeout));
    // The last sleep is cut to the time left: a 60 ms time-out sleeps 25, 25 and 10 ms, with
    // attempts at 0, 25, 50 and 60.
    waitSleep(std::min<std::chrono::nanoseconds>(deadline - now, detail::kLockPollInterval));
  }
}

namespace detail {

void SetLockWaitClock(LockWaitClock clock) {
  std::lock_guard lock(clockMu());
  waitClock() = std::move(clock);
}

}  // namespace detail
}  // namespace kestrune::agent
