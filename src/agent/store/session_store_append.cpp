#include "agent/store/session_store_append.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "agent/store/pending_digest.h"
#include "agent/store/pending_revision.h"
#include "agent/store/session_lock.h"
#include "agent/store/session_store.h"
#include "agent/store/session_store_io.h"
#include "agent/store/transcript_digest.h"
#include "fileutil/os_error.h"

namespace kestrune::agent::detail {
namespace {

Error appendPwriteAll(const fileutil::File& f, std::string_view data, off_t at) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(f.fd(), data.data(), data.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fileutil::PathError("write", f.Name(), errno);
    if (n == 0) return fileutil::PathError("write", f.Name(), EIO);
    data.remove_prefix(static_cast<size_t>(n));
    at += n;
  }
  return {};
}

// The new messages' encoding, taken where the list is, with the counters it
// belongs to; nothing when the session's first messages are no longer those the
// file holds, or the session changed while they were encoded.
struct AppendedBytes {
  std::string data;
  size_t messages = 0;
  uint64_t version = 0;
  int64_t rewrite_version = 0;
};
std::optional<AppendedBytes> appendedSince(const Session& session, const SessionPersistState& record) {
  const Session::State before = session.StateVersion();
  if (!session.keptPrefixSince(record.version, record.file.messages)) return std::nullopt;
  AppendedBytes out{{}, before.messages, before.version, before.rewrite_version};
  bool shorter = false;
  session.Read([&](const Messages& messages) {
    shorter = messages.size() < record.file.messages;
    if (shorter) return;
    for (size_t i = record.file.messages; i < messages.size(); ++i) {
      provider::AppendMessageJson(out.data, messages[i]);
      out.data += '\n';
    }
  });
  if (shorter || session.StateVersion() != before) return std::nullopt;
  return out;
}

bool sameTranscriptFile(const PersistedTranscriptFile& a, const PersistedTranscriptFile& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size && a.mtime_ns == b.mtime_ns &&
         a.ctime_ns == b.ctime_ns;
}

// The file still ends with the bytes the record kept: a rewrite of the same size
// within one tick of the clock leaves the times as they were, never these bytes
// (a cut and rewritten tail, a torn append of another writer).
bool endsWithKeptTail(const fileutil::File& f, const PersistedTranscriptFile& record) {
  const std::string& want = record.tail;
  if (want.size() != std::min<size_t>(static_cast<size_t>(record.size), kPersistedTailBytes)) return false;
  std::string got(want.size(), '\0');
  size_t done = 0;
  while (done < got.size()) {
    ssize_t n = ::pread(f.fd(), got.data() + done, got.size() - done,
                        record.size - static_cast<off_t>(got.size() - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return got == want;
}

// The last kPersistedTailBytes of before followed by more.
std::string tailAfter(std::string_view before, std::string_view more) {
  if (more.size() >= kPersistedTailBytes) return std::string(more.substr(more.size() - kPersistedTailBytes));
  std::string out(before.substr(before.size() - std::min(before.size(), kPersistedTailBytes - more.size())));
  out += more;
  return out;
}

}  // namespace

PersistedTranscriptFile transcriptFileState(const struct stat& st, size_t messages, std::string_view ending) {
  return {static_cast<uint64_t>(st.st_dev),
          static_cast<uint64_t>(st.st_ino),
          static_cast<int64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
          messages,
          true,
          static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec,
          tailAfter({}, ending)};
}

PersistedTranscriptFile statTranscriptFile(const std::string& path, size_t messages,
                                           std::string_view ending) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return transcriptFileState(st, messages, ending);
}

WriteOutcome appendTranscriptBytes(const fileutil::File& f, off_t size, std::string_view data) {
  if (!data.empty()) {
    // Until the first byte is in place the file reads as its old bytes and a hole.
    Error err = appendPwriteAll(f, data.substr(1), size + 1);
    if (!err) err = appendPwriteAll(f, data.substr(0, 1), size);
    if (err) {
      (void)::ftruncate(f.fd(), size);  // a failed cut leaves a tail loads leave out
      return {false, err};
    }
  }
  int rc;
  do {
    rc = ::fsync(f.fd());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return {true, fileutil::PathError("sync", f.Name(), errno)};
  return {true, {}};
}

std::optional<Error> trySaveByAppend(Session& session, const std::string& path) {
  SessionPersistState record = persistState(session, path);
  if (!record.ok || !record.file.ok || !record.digest || session.writeMessages()) return std::nullopt;
  std::optional<AppendedBytes> added = appendedSince(session, record);
  if (!added) return std::nullopt;
  std::shared_ptr<const TranscriptDigest> next = record.digest->Appended(added->data);
  if (!next) return std::nullopt;

  auto file_lock = lockSessionFile(path);
  if (!file_lock) return Errorf("lock session file: %w", file_lock.error());
  // The file as opened is checked, so that a file put in its place after the check
  // is never written.
  auto file = fileutil::File::Open(path, O_RDWR);
  if (!file) return std::nullopt;
  auto st = file->Stat();
  if (!st || !sameTranscriptFile(transcriptFileState(*st, record.file.messages, {}), record.file))
    return std::nullopt;
  if (!endsWithKeptTail(*file, record.file)) return std::nullopt;
  int64_t base = sessionContentRevision(path).revision;
  RecordRevisionFunc recorder = session.recordRevision();
  // Another writer's save raised the revision: its checks are the whole save's.
  // (A recorder of the session's own keeps its revisions elsewhere.)
  if (!recorder && base != record.revision) return std::nullopt;

  PendingDigest digest(next);
  std::optional<PendingRevision> pending;
  if (!recorder) pending.emplace(path, base, digest);
  WriteOutcome written = appendTranscriptBytes(*file, static_cast<off_t>(record.file.size), added->data);
  if (written.err) {
    return MakeSessionPersistenceError(Errorf("write session transcript: %w", written.err), written.committed,
                                       false);
  }
  auto after = file->Stat();
  auto revision = recorder ? recorder(path, digest.Get(), base) : pending->Commit();
  if (!revision) {
    return MakeSessionPersistenceError(Errorf("record committed session revision: %w", revision.error()),
                                       true, true);
  }
  PersistedTranscriptFile left =
      after ? transcriptFileState(*after, added->messages, {}) : PersistedTranscriptFile{};
  left.tail = tailAfter(record.file.tail, added->data);
  markPersisted(session, path, added->version, added->rewrite_version, *revision, true, digest.Take(), left);
  return Error{};
}

}  // namespace kestrune::agent::detail
