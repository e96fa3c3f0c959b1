// The writer lease of a session: one runtime at a time may be bound to a session as
// its writer. The lease is an flock on "<path>.lease.lock" held for as long as the
// holder keeps the SessionLease (the kernel drops it when the holder dies), with a
// record "<path>.lease.json" saying who holds it. A leftover record of a dead holder
// never blocks anyone: the lock is what counts.
//
//   auto lease = TryAcquireSessionLease(path);
//   if (!lease) { if (auto* held = lease.error().As<SessionLeaseError>()) ...; }
//   ...                                            // bound to the session
//   (*lease)->Release();                           // or let it go out of scope
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/store/session_lock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"

namespace kestrune::agent {

inline const Error kErrSessionLeaseHeld = Error::New("session lease held by another runtime");

struct SessionLeaseInfo {
  std::string session_path;  // canonical
  std::string writer_id;
  int64_t pid = 0;
  std::string hostname;  // left out when empty
  Time acquired_at;      // UTC
};
void to_json(Json& j, const SessionLeaseInfo& v);
Error FromJson(const Json& j, SessionLeaseInfo* out);

// Somebody else holds the lease of path; info is the holder's record when readable.
struct SessionLeaseError {
  std::string path;
  std::optional<SessionLeaseInfo> info;
};
Error MakeSessionLeaseError(std::string path, std::optional<SessionLeaseInfo> info);

class SessionLease {
 public:
  SessionLease(const SessionLease&) = delete;
  SessionLease& operator=(const SessionLease&) = delete;
  ~SessionLease() { Release(); }

  const std::string& Path() const { return path_; }
  // Removes the record, drops the lock and forgets the path; only the first call acts.
  void Release();

 private:
  friend Result<std::unique_ptr<SessionLease>> TryAcquireSessionLease(std::string_view session_path);
  SessionLease(std::string path, SessionFileLock lock) : path_(std::move(path)), lock_(std::move(lock)) {}

  std::string path_;
  SessionFileLock lock_;
  std::once_flag once_;
};

// Takes the lease at once or fails: "empty session path" for a blank path, a
// SessionLeaseError when this process or another holds it, the error of a record
// that cannot be written (the lease is given back then).
Result<std::unique_ptr<SessionLease>> TryAcquireSessionLease(std::string_view session_path);

Result<SessionLeaseInfo> LoadSessionLeaseInfo(std::string_view session_path);
Error SaveSessionLeaseInfo(std::string_view session_path, const SessionLeaseInfo& info);
// This process's record for the canonical path, taken now.
SessionLeaseInfo newSessionLeaseInfo(const std::string& canonical_path);

}  // namespace kestrune::agent
