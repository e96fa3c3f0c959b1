/*
 * Gives one writer at a time the lease on a session transcript. Acquiring passes two gates, a set
 * of paths held in this process and then a file lock that other processes see, and only then
 * writes a JSON record naming the holder. The lock decides who holds the lease; the record only
 * explains a refusal to those turned away. Releasing undoes the three steps in reverse order. The
 * set, the lock and the record are all keyed by the canonical path, so different spellings of one
 * path meet.
 */
#include "agent/store/lease.h"

#include <unistd.h>

#include <mutex>
#include <set>

#include "agent/store/session_store_files.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "fileutil/atomic_write.h"
#include "i18n/shown.h"

namespace kestrune::agent {
namespace {

// Guards holders, the canonical paths leased by this process.
std::mutex holders_mu;
std::set<std::string, std::less<>> holders;

// False when the path is already held. Test and insertion happen under one lock, so of two threads
// asking at once only one gets true.
bool addHolder(const std::string& path) {
  std::lock_guard lock(holders_mu);
  return holders.insert(path).second;
}

void removeHolder(const std::string& path) {
  std::lock_guard lock(holders_mu);
  holders.erase(path);
}

std::string leaseRecordPath(const std::string& canonical) {
  return canonical + ".lease.json";
}

// The holder takes its lock before it writes its record, so the record may be missing at this
// moment or fail to decode. The refusal then goes out without naming a holder instead of turning
// into a read error.
Error heldError(const std::string& canonical) {
  auto info = LoadSessionLeaseInfo(canonical);
  return MakeSessionLeaseError(canonical, info ? std::optional(*info) : std::nullopt);
}

// The last byte of the zeroed buffer is kept back, so a name cut short still ends in a null. On
// failure the name is "", which the record leaves out.
std::string hostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

}  // namespace

constexpr auto kSessionLeaseInfoFields =
    json::Fields(json::Field{"session_path", &SessionLeaseInfo::session_path},
                 json::Field{"writer_id", &SessionLeaseInfo::writer_id}, json::Field{"pid", &SessionLeaseInfo::pid},
                 json::Field{"hostname", &SessionLeaseInfo::hostname, json::Omit::kEmpty},
                 json::Field{"acquired_at", &SessionLeaseInfo::acquired_at});

KESTRUNE_JSON_RECORD(SessionLeaseInfo, kSessionLeaseInfoFields, "SessionLeaseInfo")

// The words are kept in English for the log and said again in the reader's language;
// the holder's record and the sentinel stay reachable by As and Is.
Error MakeSessionLeaseError(std::string path, std::optional<SessionLeaseInfo> info) {
  Error words = info && !info->writer_id.empty()
                    ? i18n::KeptEnglishError(i18n::text::kErrSessionLeaseHeldByFmt, path, info->writer_id)
                    : i18n::KeptEnglishError(i18n::text::kErrSessionLeaseHeldFmt, path);
  // Copied out before words is moved into the list of causes below.
  std::string text = words.Text();
  return Error::WithDetail(std::move(text), SessionLeaseError{std::move(path), std::move(info)},
                           {kErrSessionLeaseHeld, std::move(words)});
}

// Runs its steps once, however often it is called. The record goes while the lock is still held,
// since afterwards it could be the next holder's. The path leaves the set last, so another thread
// here is not let through to a lock that is still taken.
void SessionLease::Release() {
  std::call_once(once_, [this] {
    (void)unlink(leaseRecordPath(path_).c_str());
    lock_.Unlock();
    removeHolder(path_);
  });
}

Result<std::unique_ptr<SessionLease>> TryAcquireSessionLease(std::string_view session_path) {
  if (strings::TrimSpace(session_path).empty()) return Fail(i18n::KeptEnglishError(i18n::text::kErrEmptySessionPath));
  std::string canonical = canonicalSessionSavePath(session_path);
  TRY(detail::makeParentDir(canonical));
  // flock excludes a second open file in this process too, but the set answers at
  // once and keeps the existing lease untouched.
  if (!addHolder(canonical)) return Fail(heldError(canonical));
  auto lock = tryLockFile(canonical + ".lease.lock", kErrSessionLeaseHeld);
  if (!lock) {
    // Without this, a failed attempt would leave the path marked as held and this process would
    // refuse it from then on.
    removeHolder(canonical);
    if (lock.error().Is(kErrSessionLeaseHeld)) return Fail(heldError(canonical));
    return Fail(lock.error());
  }
  std::unique_ptr<SessionLease> lease(new SessionLease(canonical, std::move(*lock)));
  // The lease object owns the lock by now, so a failed record write is undone through Release,
  // which also frees the path in the set.
  if (Error err = SaveSessionLeaseInfo(canonical, newSessionLeaseInfo(canonical))) {
    lease->Release();
    return Fail(err);
  }
  return lease;
}

// Reads without taking the lease, so the record may describe a holder that has since gone; a
// missing or undecodable record is an error.
Result<SessionLeaseInfo> LoadSessionLeaseInfo(std::string_view session_path) {
  std::string data = TRY(detail::readWholeFile(leaseRecordPath(canonicalSessionSavePath(session_path))));
  Json j = TRY(ParseJson(data));
  SessionLeaseInfo info;
  TRY(FromJson(j, &info));
  return info;
}

// The atomic replacement matters because others read the record without a lock and would otherwise
// see half of it.
Error SaveSessionLeaseInfo(std::string_view session_path, const SessionLeaseInfo& info) {
  std::string canonical = canonicalSessionSavePath(session_path);
  TRY(detail::makeParentDir(canonical));
  std::string data = TRY(MarshalIndent(Json(info), "", "  "));
  data += '\n';
  return fileutil::AtomicWriteFile(leaseRecordPath(canonical), data, 0600);
}

// Stores the path as given, so the caller passes the canonical one.
SessionLeaseInfo newSessionLeaseInfo(const std::string& canonical_path) {
  return SessionLeaseInfo{canonical_path, sessionWriterID(), static_cast<int64_t>(getpid()), hostName(),
                          SystemClock().Now().UTC()};
}

}  // namespace kestrune::agent
