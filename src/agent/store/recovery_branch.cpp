/*
 * Writes a live session's transcript to a recovery file beside its source and points the session
 * at that file. Both entry points take one snapshot, work out the lineage root and a fresh name,
 * and hand over to saveRecovery, which first tries to extend a file of the lineage and then tries
 * fresh names. In either case saveRecoveryBranchAtPath checks the target under its locks, writes
 * the transcript, then the sidecar, and last marks the session persisted.
 */
#include "agent/store/recovery_branch.h"

#include <sys/stat.h>

#include <algorithm>

#include "agent/store/session_list.h"
#include "agent/store/session_lock.h"
#include "agent/store/session_store.h"
#include "agent/store/session_store_files.h"
#include "agent/store/session_store_io.h"
#include "agent/store/transcript_digest.h"
#include "base/filepath.h"
#include "base/hash.h"
#include "base/strings.h"
#include "fileutil/os_error.h"
#include "pathaudit/pathaudit.h"

namespace kestrune::agent {
namespace {

constexpr std::chrono::milliseconds kLineageLockWait{10};
constexpr size_t kLineageCandidates = 64;
// Further names tried when a recovery name is taken by another transcript.
constexpr int kRecoveryNameAttempts = 64;

std::string hex8(std::string_view raw_digest) {
  return HexEncode(raw_digest.substr(0, 8));
}

// True when one list continues the other in either direction, so a session that is ahead of the
// file and one that is behind it both count; two lists that part after a shared start do not.
bool oneHistory(const Messages& a, const Messages& b) {
  return messagesHavePrefix(a, b) || messagesHavePrefixWithCompatibleSystem(a, b) ||
         messagesHavePrefix(b, a) || messagesHavePrefixWithCompatibleSystem(b, a);
}

// What one recovery needs from the session, read once.
struct RecoverySnapshot {
  Session::VersionedSnapshot snap;
  SessionPreviewInfo preview;
  std::string digest;  // raw
};

Result<RecoverySnapshot> takeSnapshot(const Session& session) {
  RecoverySnapshot r{session.snapshotWithPersistenceVersion(), {}, {}};
  r.preview = SessionPreviewFromMessages(r.snap.messages);
  if (r.preview.turns == 0) return Fail(kErrSessionRecoveryNotNeeded);
  r.digest = TRY(digestSessionMessages(r.snap.messages));
  return r;
}

// meta arrives as a template: the lineage, fork, preview and recovery fields are overwritten,
// while a name, revision, content digest or writer id already set is kept.
Result<BranchMeta> saveRecoveryBranchMeta(const std::string& path, const std::string& root_id,
                                          const RecoverySnapshot& r, const RecoveryBranchOptions& options,
                                          BranchMeta meta) {
  std::string digest_hex = digestString(r.digest);
  meta.id = BranchID(path);
  if (strings::TrimSpace(meta.name).empty()) {
    std::string name(strings::TrimSpace(options.name));
    meta.name = name.empty() ? "Recovered unsaved changes from stale runtime" : name;
  }
  meta.parent_id = root_id;
  meta.recovery_root_id = root_id;
  meta.fork_turn = -1;
  meta.fork_message_index = static_cast<int64_t>(r.snap.messages.size());
  meta.preview = r.preview.preview;
  meta.turns = r.preview.turns;
  meta.schema_version = 1;
  meta.recovered = true;
  std::string reason(strings::TrimSpace(options.reason));
  meta.recovery_reason = reason.empty() ? "session snapshot conflict" : reason;
  meta.recovery_digest = digest_hex;
  // A fresh file starts at 1 unless the template has a revision; when a lineage file is continued,
  // the caller has put the recorded revision there and it must survive.
  if (meta.revision == 0) meta.revision = 1;
  if (strings::TrimSpace(meta.content_digest).empty()) meta.content_digest = digest_hex;
  if (strings::TrimSpace(meta.writer_id).empty()) meta.writer_id = sessionWriterID();
  TRY(SaveBranchMeta(path, meta));
  auto reread = TRY(LoadBranchMeta(path));
  return reread.found ? reread.meta : meta;
}

bool isLineageFile(const BranchMeta& meta, const std::string& root_id) {
  return meta.recovered && strings::TrimSpace(meta.recovery_root_id) == root_id;
}

enum class WriteMode { kFresh, kContinuing };

// Set when a fresh target holds another transcript: the caller picks another name.
const Error kErrRecoveryNameTaken = Error::New("recovery file name taken by another transcript");

Result<RecoveryBranchInfo> saveRecoveryBranchAtPath(Session& session, const std::string& root_id,
                                                    const std::string& target, const RecoverySnapshot& r,
                                                    const RecoveryBranchOptions& options, WriteMode mode) {
  bool continuing = mode == WriteMode::kContinuing;
  // Both locks last until the function returns, which keeps the check of the target, the
  // transcript write and the sidecar write one step for other lock holders.
  auto in_process = lockSessionSavePath(target);
  auto file_lock = lockSessionFile(target);
  if (!file_lock) return Fail(Errorf("lock recovery session file: %w", file_lock.error()));
  const Messages& snapshot = r.snap.messages;

  int64_t base = 0;
  auto existing = readSessionMessages(target);
  if (!existing) {
    // A lineage file that cannot be read, for whatever reason, sends the caller on to a fresh
    // name; for a fresh target only a missing file is acceptable.
    if (continuing) return Fail(kErrRecoveryLineageChanged);
    if (!fileutil::IsNotExist(existing.error())) return Fail(existing.error());
  } else {
    auto meta = LoadBranchMeta(target);
    if (continuing) {
      // The same conditions held when the file was picked, but its locks were free in between, so
      // another runtime may have extended or replaced it.
      if (!meta || !meta->found || !isLineageFile(meta->meta, root_id) || existing->empty() ||
          !messagesHavePrefix(snapshot, *existing)) {
        return Fail(kErrRecoveryLineageChanged);
      }
      base = meta->meta.revision;
    }
    std::string existing_digest = TRY(digestSessionMessages(*existing));
    // With equal digests the transcript is left alone and only a missing sidecar is created, as
    // after a run that stopped between the two writes.
    if (existing_digest == r.digest) {
      if (!meta) return Fail(meta.error());
      BranchMeta stored = meta->meta;
      if (!meta->found)
        stored = TRY(saveRecoveryBranchMeta(target, root_id, r, options, options.branch_meta));
      markPersisted(session, target, r.snap.version, r.snap.rewrite_version, stored.revision, false,
                    TranscriptDigest::Known(r.digest));
      return RecoveryBranchInfo{target, digestString(r.digest), true,
                                stored, r.preview.preview,      r.preview.turns};
    }
    if (!continuing) return Fail(kErrRecoveryNameTaken);
  }

  if (Error err = detail::makeParentDir(target)) return Fail(Errorf("create recovery session dir: %w", err));
  WriteOutcome written = writeSessionBytesStrict(target, TRY(encodeSessionMessages(snapshot)));
  if (written.err) {
    return Fail(MakeSessionPersistenceError(Errorf("write recovery session transcript: %w", written.err),
                                            written.committed, false));
  }
  BranchMeta tmpl = options.branch_meta;
  if (continuing) {
    // The revision goes up before the other sidecar fields are written: a file at revision 1
    // becomes 2, and the template then carries that value so that it is neither reset nor counted
    // twice.
    auto revision = recordSessionContentRevision(target, base, r.digest);
    if (!revision) {
      return Fail(MakeSessionPersistenceError(
          Errorf("record committed recovery revision: %w", revision.error()), true, true));
    }
    tmpl.revision = *revision;
    tmpl.content_digest = digestString(r.digest);
    tmpl.writer_id = sessionWriterID();
  }
  auto stored = saveRecoveryBranchMeta(target, root_id, r, options, std::move(tmpl));
  // The transcript is on disk by now, so the error must say it is committed even though the
  // sidecar failed.
  if (!stored) {
    return Fail(MakeSessionPersistenceError(Errorf("record committed recovery metadata: %w", stored.error()),
                                            true, true));
  }
  markPersisted(session, target, r.snap.version, r.snap.rewrite_version, stored->revision, true,
                TranscriptDigest::Known(r.digest));
  return RecoveryBranchInfo{target,  digestString(r.digest), false,
                            *stored, r.preview.preview,      r.preview.turns};
}

// The newest longest recovery file of the lineage that the snapshot continues.
std::string reuseRecoveryLineagePath(const std::string& source, const std::string& root_id,
                                     const Messages& snapshot) {
  std::string dir = filepath::Dir(source);
  auto entries = pathaudit::ReadDir(dir);
  if (!entries) return "";
  std::string prefix = "recovery-" + hex8(Sha256(root_id)) + "-";
  std::string canonical_source = canonicalSessionSavePath(source);
  struct Candidate {
    std::string path;
    Time mod;
  };
  std::vector<Candidate> candidates;
  for (const auto& e : *entries) {
    if (!strings::HasPrefix(e.name, prefix) || !strings::HasSuffix(e.name, ".jsonl")) continue;
    std::string path = filepath::Join(dir, e.name);
    struct stat st {};
    // lstat does not follow links, so a symlink with a fitting name is skipped like a directory.
    // The source is left out because after a lock timeout its lock may still be busy.
    if (canonicalSessionSavePath(path) == canonical_source || lstat(path.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;
    }
    candidates.push_back({path, Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)});
  }
  // Newest first, so that the cut to 64 drops the oldest files.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.mod.After(b.mod); });
  if (candidates.size() > kLineageCandidates) candidates.resize(kLineageCandidates);

  std::string best;
  size_t best_count = 0;
  for (const auto& c : candidates) {
    Result<LoadedBranchMeta> meta = LoadedBranchMeta{};
    Result<Messages> messages = Messages{};
    {
      auto in_process = lockSessionSavePath(c.path);
      auto file_lock = lockSessionFileWithTimeout(c.path, kLineageLockWait);
      // A busy file is passed over after 10 ms, so 64 candidates cost about 640 ms of waiting on
      // file locks at worst.
      if (!file_lock) continue;
      meta = LoadBranchMeta(c.path);
      messages = readSessionMessages(c.path);
    }
    if (!meta || !meta->found || !isLineageFile(meta->meta, root_id)) continue;
    if (!messages || messages->empty() || !messagesHavePrefix(snapshot, *messages)) continue;
    // Strictly greater: of two files with 5 messages each the first seen, the newer, stays.
    if (messages->size() > best_count) {
      best = c.path;
      best_count = messages->size();
    }
  }
  return best;
}

std::string collisionSlot(std::string_view seed) {
  return hex8(Sha256(seed));
}

// Steps shared by both entry points once the fresh name and root are known.
Result<RecoveryBranchInfo> saveRecovery(Session& session, const std::string& source,
                                        const std::string& root_id, std::string fresh,
                                        const RecoverySnapshot& r, const RecoveryBranchOptions& options) {
  std::string reuse = reuseRecoveryLineagePath(source, root_id, r.snap.messages);
  if (!reuse.empty()) {
    auto result = saveRecoveryBranchAtPath(session, root_id, reuse, r, options, WriteMode::kContinuing);
    if (result || !result.error().Is(kErrRecoveryLineageChanged)) return result;
  }
  std::string canonical_fresh = canonicalSessionSavePath(fresh);
  for (int attempt = 0;; ++attempt) {
    auto result = saveRecoveryBranchAtPath(session, root_id, fresh, r, options, WriteMode::kFresh);
    if (result || !result.error().Is(kErrRecoveryNameTaken)) return result;
    // The first name counts as attempt 0, so at most 64 names are tried.
    if (attempt + 1 >= kRecoveryNameAttempts) {
      return Fail(Errorf("no free recovery session name beside %s", source));
    }
    // The seed holds the attempt number and the first name but nothing random, so recovering the
    // same transcript again walks the same names and can find its own earlier file by digest.
    std::string slot = collisionSlot(Sprintf("taken:%d:%s", attempt + 1, canonical_fresh));
    fresh = recoverySessionPath(source, root_id, r.digest, slot);
  }
}

}  // namespace

std::string stripLegacyRecoverySuffixes(std::string_view id) {
  constexpr std::string_view kMarker = "-recovery-";
  for (;;) {
    // Each pass takes off 26 characters, the 10 of the marker and 16 digits, and repeated suffixes
    // need repeated passes. Only lowercase digits match: abc-recovery-0123456789ABCDEF is kept
    // whole. An id that is nothing but a suffix ends up empty.
    if (id.size() < kMarker.size() + 16) return std::string(id);
    std::string_view tail = id.substr(id.size() - 16);
    std::string_view marker = id.substr(id.size() - 16 - kMarker.size(), kMarker.size());
    bool hex = std::all_of(tail.begin(), tail.end(),
                           [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    if (marker != kMarker || !hex) return std::string(id);
    id.remove_suffix(16 + kMarker.size());
  }
}

// A stored root wins and is returned trimmed but not stripped. A parent or the file's own id still
// goes through the suffix stripping, so p-recovery-0123456789abcdef yields p. A sidecar that
// cannot be loaded fails the call.
Result<std::string> recoveryRootID(const std::string& source_path) {
  std::string id = BranchID(source_path);
  auto loaded = LoadBranchMeta(source_path);
  if (!loaded) return Fail(Errorf("resolve recovery root: %w", loaded.error()));
  if (loaded->found && loaded->meta.recovered) {
    std::string root(strings::TrimSpace(loaded->meta.recovery_root_id));
    if (!root.empty()) return root;
    std::string parent(strings::TrimSpace(loaded->meta.parent_id));
    if (!parent.empty()) id = parent;
  }
  id = stripLegacyRecoverySuffixes(id);
  return id.empty() ? "session" : id;
}

std::string recoverySessionPath(const std::string& source_path, std::string_view root_id,
                                std::string_view digest, std::string_view slot) {
  // The root is hashed, so its characters and length do not reach the file name. Only 8 bytes of
  // the digest do, so an equal name does not prove equal content and the full digests are compared
  // before writing.
  std::string name = Sprintf("recovery-%s-%s-%s.jsonl", hex8(Sha256(root_id)), hex8(digest),
                             slot.empty() ? std::string("0000000000000000") : std::string(slot));
  return filepath::Join(filepath::Dir(source_path), name);
}

Result<RecoveryBranchInfo> SaveRecoveryBranch(Session& session, const RecoveryBranchOptions& options) {
  std::string source(strings::TrimSpace(options.original_path));
  if (source.empty()) return Fail(Error::New("empty original session path"));
  RecoverySnapshot r = TRY(takeSnapshot(session));

  Result<Messages> disk = Messages{};
  {
    // The source is locked for the read alone; the block ends before any recovery file is locked,
    // so the two are not held together.
    auto in_process = lockSessionSavePath(source);
    auto file_lock = lockSessionFile(source);
    if (!file_lock) return Fail(Errorf("lock original session file: %w", file_lock.error()));
    disk = readSessionMessages(source);
  }
  std::string disk_digest;
  if (!disk) {
    if (!fileutil::IsNotExist(disk.error())) return Fail(disk.error());
  } else {
    disk_digest = TRY(digestSessionMessages(*disk));
    if (disk_digest == r.digest || oneHistory(r.snap.messages, *disk))
      return Fail(kErrSessionRecoveryNotNeeded);
  }

  std::string root_id = TRY(recoveryRootID(source));
  std::string fresh = recoverySessionPath(source, root_id, r.digest);
  std::string canonical_source = canonicalSessionSavePath(source);
  // The source may itself be a recovery file whose name has the same root and digest parts. Mixing
  // its path and present content into the slot then gives the branch a name of its own.
  if (disk && canonicalSessionSavePath(fresh) == canonical_source) {
    fresh = recoverySessionPath(source, root_id, r.digest, collisionSlot(canonical_source + disk_digest));
  }
  return saveRecovery(session, source, root_id, fresh, r, options);
}

Result<RecoveryBranchInfo> SaveRecoveryBranchAfterLockTimeout(Session& session, const Error& lock_err,
                                                              const RecoveryBranchOptions& options) {
  const auto* timeout = lock_err.As<SessionFileLockTimeoutError>();
  if (!timeout || !lock_err.Is(kErrSessionFileLockWait)) {
    return Fail(Errorf("shutdown recovery requires a session file lock timeout: %w", lock_err));
  }
  std::string source(strings::TrimSpace(options.original_path));
  if (source.empty()) return Fail(Error::New("empty original session path"));
  std::string canonical_source = canonicalSessionSavePath(source);
  std::string lock_path(strings::TrimSpace(timeout->path));
  if (!lock_path.empty() && canonicalSessionSavePath(lock_path) != canonical_source) {
    return Fail(Errorf("session lock timeout path %q does not match recovery source %q", lock_path, source));
  }
  // No comparison with the source is made, so a session that is merely ahead of its file gets a
  // branch too. The root still comes from the source's sidecar.
  RecoverySnapshot r = TRY(takeSnapshot(session));
  std::string root_id = TRY(recoveryRootID(source));
  std::string fresh = recoverySessionPath(source, root_id, r.digest);
  if (canonicalSessionSavePath(fresh) == canonical_source) {
    // The content of the source is unknown here, so a fixed tag takes the place of its digest in
    // the seed.
    fresh = recoverySessionPath(source, root_id, r.digest, collisionSlot("lock-timeout:" + canonical_source));
  }
  return saveRecovery(session, source, root_id, fresh, r, options);
}

}  // namespace kestrune::agent
