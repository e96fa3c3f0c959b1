#include "agent/store/session_store.h"

#include <optional>

#include "agent/store/branch_meta.h"
#include "agent/store/pending_digest.h"
#include "agent/store/pending_revision.h"
#include "agent/store/session_lock.h"
#include "agent/store/session_store_append.h"
#include "agent/store/session_store_files.h"
#include "agent/store/session_store_io.h"
#include "agent/store/transcript_digest.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/strings.h"
#include "fileutil/os_error.h"
#include "i18n/shown.h"
#include "provider/history_repair.h"

namespace kestrune::agent {
namespace {

// The messages a save writes, their encoding and the counters they belong to.
struct SaveSnapshotData {
  Session::VersionedSnapshot snap;
  Result<std::string> data;
  size_t messages = 0;
};

// The encoding alone is taken where the list is, under the session's read lock,
// rather than from a copy. Every change raises the version, so equal counters
// before and after show that the encoding is of the list they name; otherwise,
// and when the caller needs the list, the copy is taken.
SaveSnapshotData snapshotForSave(const Session& session, bool needs_list) {
  if (!needs_list) {
    const Session::State before = session.StateVersion();
    Result<std::string> data;
    session.Read([&](const Messages& messages) { data = encodeSessionMessages(messages); });
    if (session.StateVersion() == before)
      return {{{}, before.version, before.rewrite_version}, std::move(data), before.messages};
  }
  SaveSnapshotData out{session.snapshotWithPersistenceVersion(), {}};
  out.data = encodeSessionMessages(out.snap.messages);
  out.messages = out.snap.messages.size();
  return out;
}

// One try of a save; nothing when a checked save without a copy of the list found
// it must compare the list and the session had changed since it was encoded.
std::optional<Error> saveOnce(Session& session, const std::string& path, SaveMode mode,
                              const WriteMessagesFunc& writer, bool copy_list) {
  auto [snap, data, count] = snapshotForSave(session, copy_list);
  if (!data) return Errorf("encode message: %w", data.error());
  detail::PendingDigest digest(*data, session.persisted().digest);
  if (Error err = detail::makeParentDir(path)) return i18n::KeptEnglishError(i18n::text::kErrCreateSessionDirFmt, err);
  auto file_lock = lockSessionFile(path);
  if (!file_lock) return Errorf("lock session file: %w", file_lock.error());

  int64_t base = 0;
  if (mode == SaveMode::kPlain) {
    base = sessionContentRevision(path).revision;
  } else {
    SnapshotWrite write{copy_list ? &snap.messages : nullptr, snap.version, snap.rewrite_version,
                        mode == SaveMode::kRewrite, *data};
    auto checked = checkSnapshotWrite(session, path, write);
    if (!checked) return checked.error();
    if (!*checked) return std::nullopt;
    base = **checked;
  }

  RecordRevisionFunc recorder = session.recordRevision();
  // The store's own record is made ready beside its own write; hooks run in turn.
  std::optional<detail::PendingRevision> record;
  if (!recorder && !writer) record.emplace(path, base, digest);
  WriteOutcome written = writer ? writer(path, snap.messages) : writeSessionBytesStrict(path, *data);
  if (written.err) {
    return MakeSessionPersistenceError(Errorf("write session transcript: %w", written.err), written.committed,
                                       false);
  }
  // What the next save may append to; a writer of the session's own may lay the
  // file out otherwise.
  PersistedTranscriptFile file =
      writer ? PersistedTranscriptFile{} : detail::statTranscriptFile(path, count, *data);
  auto revision = recorder ? recorder(path, digest.Get(), base)
                  : record ? record->Commit()
                           : recordSessionContentRevision(path, base, digest.Get());
  if (!revision) {
    return MakeSessionPersistenceError(Errorf("record committed session revision: %w", revision.error()),
                                       true, true);
  }
  markPersisted(session, path, snap.version, snap.rewrite_version, *revision, true, digest.Take(), file);
  return Error{};
}

Error save(Session& session, std::string_view path_in, SaveMode mode) {
  if (path_in.empty()) return i18n::KeptEnglishError(i18n::text::kErrEmptySessionPath);
  std::string path(path_in);
  auto in_process = lockSessionSavePath(path);
  if (mode == SaveMode::kSnapshot && snapshotFastPathEligible(session, path)) return {};
  invalidateVerifiedSnapshot(session, path);
  if (mode != SaveMode::kPlain) {
    if (std::optional<Error> done = detail::trySaveByAppend(session, path)) return *done;
  }

  // A save through the store's own writer encodes the list where it is; a checked
  // one copies it only when the file must be decoded and compared with it, which
  // few saves need (the copy of a long transcript, and freeing it, cost as much as
  // the encoding). A writer of the session's own is handed the list.
  WriteMessagesFunc writer = session.writeMessages();
  for (bool copy_list = static_cast<bool>(writer);; copy_list = true) {
    if (std::optional<Error> done = saveOnce(session, path, mode, writer, copy_list)) return *done;
  }
}

bool startsWith(const Messages& a, const Messages& b) {
  return messagesHavePrefix(a, b) || messagesHavePrefixWithCompatibleSystem(a, b);
}

// A missing file may be written with base revision 0 (also one that disappears
// between the check's reads); any other read error ends the save.
Result<int64_t> unreadable(Error err) {
  if (fileutil::IsNotExist(err)) return 0;
  return Fail(std::move(err));
}

// The file's bytes are whole lines of data's beginning. Lines hold no raw line
// feed, so such bytes are the encoding of the snapshot's first messages: the file
// is this history's past (or all of it), found without decoding a byte.
Result<bool> fileIsLinePrefix(const std::string& path, std::string_view data) {
  size_t offset = 0;
  bool prefix = true;
  TRY(detail::readFileChunks(path, [&](std::string_view chunk) {
    prefix = data.substr(offset).starts_with(chunk);
    offset += chunk.size();
    return prefix;
  }));
  return prefix && (offset == 0 || data[offset - 1] == '\n');
}

Result<std::string> fileDigest(const std::string& path) {
  Sha256Hasher hasher;
  TRY(detail::readFileChunks(path, [&](std::string_view chunk) {
    hasher.Update(chunk);
    return true;
  }));
  return hasher.Sum();
}

// The ownership rules with the file's bytes hashed as they are: equal to the
// recorded digest, they are the encoding this session wrote or loaded.
Result<bool> holdsPersistedBytes(const std::string& path, const SessionPersistState& record,
                                 const SnapshotWrite& write, int64_t disk_revision) {
  bool may_replace = write.rewrite || record.rewrite_version < write.rewrite_version;
  if (!may_replace || !record.digest) return false;
  // The record's own digest stands in for the file's until the other conditions
  // hold: hashing a long file is the expensive part.
  const std::string& digest = record.digest->Get();
  if (!ownsPersistedState(record, write.version, disk_revision, digest)) return false;
  return TRY(fileDigest(path)) == digest;
}

// The general check over the file's messages, decoded and encoded again, for files
// this session's encoding does not match byte for byte (another writer's history,
// a replaced system prompt, a file written by hand).
Result<int64_t> checkDecodedSnapshotWrite(const std::string& path, const SnapshotWrite& write,
                                          const SessionPersistState& record, int64_t disk_revision) {
  auto read = readSessionMessages(path);
  if (!read) return unreadable(read.error());
  const Messages& disk = *read;
  std::string disk_data = TRY(encodeSessionMessages(disk));
  std::string disk_digest = Sha256(disk_data);
  const Messages& snapshot = *write.messages;
  if (disk_data == write.data || startsWith(snapshot, disk)) return disk_revision;
  if (write.rewrite && ownsPersistedState(record, write.version, disk_revision, disk_digest)) {
    return disk_revision;
  }
  if (ownsNewerPersistedRewrite(record, write.version, write.rewrite_version, disk_revision, disk_digest)) {
    return disk_revision;
  }
  SessionSnapshotConflictError conflict{
      path,
      std::string(startsWith(disk, snapshot) ? kConflictStalePrefix : kConflictDiverged),
      static_cast<int64_t>(disk.size()),
      static_cast<int64_t>(snapshot.size()),
      record.revision,
      disk_revision};
  return Fail(MakeSessionSnapshotConflictError(std::move(conflict)));
}

// The digest of the loaded messages' encoding. A file in that encoding already
// (every file a save wrote) has it as the hash of its bytes, taken on a worker that
// the load does not wait for: only a save that must compare the file with it does.
Result<std::shared_ptr<const TranscriptDigest>> loadedDigest(const DecodedTranscript& decoded,
                                                             std::string raw) {
  if (decoded.canonical) return TranscriptDigest::Later(std::move(raw));
  return TranscriptDigest::Of(TRY(encodeSessionMessages(decoded.messages)));
}

}  // namespace

Error MakeSessionPersistenceError(Error cause, bool committed, bool durable) {
  std::string text = cause ? cause.Text() : "session persistence failed";
  std::vector<Error> causes;
  if (cause) causes.push_back(cause);
  return Error::WithDetail(std::move(text), SessionPersistenceError{std::move(cause), committed, durable},
                           std::move(causes));
}

Error MakeSessionSnapshotConflictError(SessionSnapshotConflictError c) {
  std::string sentinel = kErrSessionSnapshotConflict.Text();
  std::string text;
  if (c.kind == kConflictStalePrefix) {
    text =
        Sprintf("%s: %s has %d messages at revision %d; stale snapshot has %d messages from revision %d",
                sentinel, c.path, c.existing_messages, c.disk_revision, c.snapshot_messages, c.base_revision);
  } else {
    text =
        Sprintf("%s: %s diverged on disk (%d messages, revision %d) from snapshot (%d messages, revision %d)",
                sentinel, c.path, c.existing_messages, c.disk_revision, c.snapshot_messages, c.base_revision);
  }
  return Error::WithDetail(std::move(text), std::move(c), {kErrSessionSnapshotConflict});
}

Error Save(Session& session, std::string_view path) {
  return save(session, path, SaveMode::kPlain);
}
Error SaveSnapshot(Session& session, std::string_view path) {
  return save(session, path, SaveMode::kSnapshot);
}
Error SaveRewrite(Session& session, std::string_view path) {
  return save(session, path, SaveMode::kRewrite);
}

Result<SessionPtr> LoadSession(std::string_view path_in) {
  std::string path(path_in);
  std::string raw = TRY(detail::readWholeFile(path));
  DecodedTranscript decoded = TRY(decodeSessionTranscript(path, raw));
  if (decoded.size < raw.size()) {
    // What a save killed while appending was writing: never acknowledged, and
    // written over by this session's first save.
    log::Warn("session transcript ends in an unfinished append; left out",
              {{"path", path}, {"bytes", static_cast<int64_t>(raw.size() - decoded.size)}});
    raw.resize(decoded.size);
  }
  auto digest = loadedDigest(decoded, std::move(raw));
  Messages& messages = decoded.messages;
  Messages repaired;
  const Messages& normalized = provider::NormalizeSessionMessages(messages, &repaired);
  bool dirty = &normalized != &messages;
  SessionPtr session = NewSessionWithMessages(dirty ? std::move(repaired) : std::move(messages));
  // The repair counts as this session's rewrite of the revision it loaded: a
  // placeholder or mended arguments in the middle leave the list no longer "the
  // file plus more", and without this every later snapshot save would call the
  // session's own file diverged. A save by anyone else still changes the file's
  // revision and digest, which the rewrite rule checks.
  if (dirty) session->IncrementRewrite();
  session->setNormalizedDirty(dirty);
  if (digest) markPersisted(*session, path, 0, 0, sessionContentRevision(path).revision, false, *digest);
  return session;
}

void NormalizeSession(Session& session) {
  Messages messages = session.Snapshot();
  Messages repaired;
  if (&provider::NormalizeSessionMessages(messages, &repaired) == &messages) return;
  session.ReplaceRewrite(std::move(repaired));  // as in LoadSession
  session.setNormalizedDirty(true);
}

ContentRevision sessionContentRevision(std::string_view path) {
  auto loaded = LoadBranchMeta(path);
  if (!loaded || !loaded->found) return {};
  return {loaded->meta.revision, std::string(strings::TrimSpace(loaded->meta.content_digest))};
}

Result<int64_t> recordSessionContentRevision(const std::string& path, int64_t base_revision,
                                             std::string_view digest) {
  auto change = [&](BranchMeta& meta) { applyContentRevision(meta, base_revision, digest); };
  auto result = TRY(mutateBranchMeta(path, false, true, change));
  if (result.found && result.meta.revision > 0) return result.meta.revision;
  return base_revision;
}

SessionPersistState persistState(const Session& session, std::string_view path) {
  SessionPersistState record = session.persisted();
  if (!record.ok || record.path != canonicalSessionSavePath(path)) return {};
  return record;
}

bool snapshotFastPathEligible(const Session& session, std::string_view path) {
  SessionPersistState record = persistState(session, path);
  auto state = session.StateVersion();
  return record.ok && record.verified && record.version == state.version &&
         record.rewrite_version == state.rewrite_version && record.revision > 0 && !session.normalizedDirty();
}

void invalidateVerifiedSnapshot(Session& session, std::string_view path) {
  SessionPersistState record = persistState(session, path);
  if (!record.ok || !record.verified) return;
  record.verified = false;
  session.setPersisted(std::move(record));
}

void markPersisted(Session& session, std::string_view path, uint64_t version, int64_t rewrite_version,
                   int64_t revision, bool verified, std::shared_ptr<const TranscriptDigest> digest,
                   PersistedTranscriptFile file) {
  session.setPersisted(SessionPersistState{canonicalSessionSavePath(path), std::move(digest), version,
                                           rewrite_version, revision, verified, true, file});
  if (verified) session.setNormalizedDirty(false);
}

bool ownsPersistedState(const SessionPersistState& record, uint64_t snapshot_version, int64_t disk_revision,
                        std::string_view disk_digest) {
  return record.ok && snapshot_version >= record.version && disk_revision == record.revision &&
         record.digest && disk_digest == record.digest->Get();
}

bool ownsNewerPersistedRewrite(const SessionPersistState& record, uint64_t snapshot_version,
                               int64_t snapshot_rewrite_version, int64_t disk_revision,
                               std::string_view disk_digest) {
  return ownsPersistedState(record, snapshot_version, disk_revision, disk_digest) &&
         record.rewrite_version < snapshot_rewrite_version;
}

Result<std::optional<int64_t>> checkSnapshotWrite(const Session& session, const std::string& path,
                                                  const SnapshotWrite& write) {
  auto prefix = fileIsLinePrefix(path, write.data);
  if (!prefix) return unreadable(prefix.error());
  ContentRevision disk_revision = sessionContentRevision(path);
  SessionPersistState record = persistState(session, path);
  if (*prefix) return disk_revision.revision;
  auto owned = holdsPersistedBytes(path, record, write, disk_revision.revision);
  if (!owned) return unreadable(owned.error());
  if (*owned) return disk_revision.revision;
  std::optional<Session::VersionedSnapshot> copy;
  SnapshotWrite with_list = write;
  if (!write.messages) {
    copy = session.snapshotWithPersistenceVersion();
    if (copy->version != write.version || copy->rewrite_version != write.rewrite_version) return std::nullopt;
    with_list.messages = &copy->messages;
  }
  return TRY(checkDecodedSnapshotWrite(path, with_list, record, disk_revision.revision));
}

}  // namespace kestrune::agent
