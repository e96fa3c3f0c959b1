// Locks that keep one session's files consistent between the threads of a process
// and between processes: an in-process save lock per canonical path (threads queue
// on a mutex instead of polling a file), and advisory flock(2) locks on files beside
// the transcript and its sidecar ("<path>.lock"), held for one save or update.
//
//   auto in_process = lockSessionSavePath(path);           // waits as long as needed
//   auto file_lock = lockSessionFileWithTimeout(path, 5s); // polls every 25 ms
//   if (!file_lock) return Errorf("lock session file: %w", file_lock.error());
//   ... read, write ...                                    // both released at scope end
//
// Lock order, outermost first: save lock of the transcript, transcript file lock,
// save lock of the sidecar, sidecar file lock.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "fileutil/file.h"

namespace kestrune::agent {

inline const Error kErrSessionFileLockHeld = Error::New("session file lock is held");
inline const Error kErrSessionFileLockWait = Error::New("session file lock wait timed out");

inline constexpr std::chrono::seconds kSessionFileLockTimeout{5};

// A wait for a file lock ran out. Its text names the sentinel, the time-out and the
// path; it unwraps to kErrSessionFileLockWait.
struct SessionFileLockTimeoutError {
  std::string path;  // the transcript or sidecar path, as the caller gave it
  std::chrono::nanoseconds timeout{0};
};
Error MakeSessionFileLockTimeoutError(std::string path, std::chrono::nanoseconds timeout);

// The path trimmed, cleaned and made absolute against the working directory (the
// cleaned path when that fails). Every in-process table and lease file uses it.
std::string canonicalSessionSavePath(std::string_view path);

// This process's writer id, "<host>-<pid>-<16 hex>", computed once.
const std::string& sessionWriterID();
std::string newSessionWriterID();

// The in-process save lock of the canonical form of path.
std::unique_lock<std::mutex> lockSessionSavePath(std::string_view path);

// An exclusive flock on an open lock file; released when destroyed or unlocked.
class SessionFileLock {
 public:
  SessionFileLock() = default;
  explicit SessionFileLock(fileutil::File file) : file_(std::move(file)) {}
  SessionFileLock(SessionFileLock&&) noexcept = default;
  SessionFileLock& operator=(SessionFileLock&& other) noexcept;
  ~SessionFileLock() { Unlock(); }

  void Unlock();
  bool held() const { return file_.valid(); }

 private:
  fileutil::File file_;
};

// One attempt at lock_path (created 0600 when missing): kErrSessionFileLockHeld
// when another open file holds it, any other failure as it is.
Result<SessionFileLock> tryLockFile(const std::string& lock_path, const Error& held);
// One attempt at "<path>.lock".
Result<SessionFileLock> tryLockSessionFile(std::string_view path);
// Attempts about every 25 ms and once more at the deadline; a time-out of 0 or less
// means 5 s. Running out gives a SessionFileLockTimeoutError naming path.
Result<SessionFileLock> lockSessionFileWithTimeout(std::string_view path, std::chrono::nanoseconds timeout);
inline Result<SessionFileLock> lockSessionFile(std::string_view path) {
  return lockSessionFileWithTimeout(path, kSessionFileLockTimeout);
}

namespace detail {

// Where the lock wait reads the time and sleeps; tests let time pass without waiting.
struct LockWaitClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::nanoseconds)> sleep;
};
// Replaces the wait's clock for the whole process; an empty clock restores the real one.
void SetLockWaitClock(LockWaitClock clock);

inline constexpr std::chrono::milliseconds kLockPollInterval{25};

}  // namespace detail
}  // namespace kestrune::agent
