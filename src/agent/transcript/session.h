// The in-memory transcript of one conversation with its two change counters:
// `version` grows with every change of the message list, `rewriteVersion` only when
// history is rewritten instead of appended to. The persistence layer compares both
// with what it remembers of the last save or load to decide whether a save may be
// skipped or may overwrite the file.
//
//   auto session = agent::NewSession(system_prompt);
//   session->Add(user_message);                    // version + 1
//   session->ReplaceRewrite(compacted);            // version + 1, rewriteVersion + 1
//   auto [count, version, rewrite] = session->StateVersion();
//
// Every operation takes the session's reader-writer lock; none waits for another
// lock while holding it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/transcript/storage_equal.h"
#include "base/error.h"
#include "diff/change.h"
#include "provider/message.h"

namespace kestrune::agent {

class TranscriptDigest;

inline constexpr size_t kPersistedTailBytes = 4096;

// The transcript file as a save of this session left it: which file it was, its
// size, modification and change times then, its last bytes, and how many of the
// session's first messages its bytes encode. A later save that finds the same
// file, unchanged, and knows those messages unchanged too, only appends what
// follows them. The change time is kept because no writer can set it back (a
// rewrite of the same size can restore the modification time), and the last bytes
// because a rewrite within one tick of the clock leaves both times as they were.
struct PersistedTranscriptFile {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  size_t messages = 0;
  bool ok = false;  // set by a save that wrote the file whole or appended to it
  int64_t ctime_ns = 0;
  std::string tail = {};  // the file's last bytes, up to kPersistedTailBytes

  bool operator==(const PersistedTranscriptFile&) const = default;
};

// What a session last wrote to or read from its file; the zero value knows nothing.
struct SessionPersistState {
  std::string path;                                // canonical path of the transcript
  std::shared_ptr<const TranscriptDigest> digest;  // of the transcript on disk
  uint64_t version = 0;
  int64_t rewrite_version = 0;
  int64_t revision = 0;   // metadata revision of the file then
  bool verified = false;  // written by a save that also recorded its revision
  bool ok = false;        // the record is set
  PersistedTranscriptFile file;

  bool operator==(const SessionPersistState&) const = default;
};

// Replacements for the two persistence steps; unset means the built-in ones.
using RecordRevisionFunc =
    std::function<Result<int64_t>(const std::string& path, std::string_view digest, int64_t base_revision)>;
struct WriteOutcome {
  bool committed = false;
  Error err;
};
using WriteMessagesFunc = std::function<WriteOutcome(const std::string& path, const Messages& messages)>;

class Session;
using SessionPtr = std::shared_ptr<Session>;

class Session {
 public:
  // An empty transcript; NewSession is the usual way to make one.
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // ---- changes (write lock) ----
  void Add(provider::Message message);
  // The list is taken over; rewriteVersion is unchanged.
  void Replace(Messages messages);
  // The same, for operations that drop or change earlier messages.
  void ReplaceRewrite(Messages messages);
  void IncrementRewrite();
  // Records a change preview on tool call index of the last message. Acts only when
  // that message is the assistant's and the index names one of its calls.
  void setLastAssistantToolCallDiff(int64_t index, const diff::Change& change);

  // ---- reads (read lock) ----
  // An independent copy of the list and of every message's tool calls.
  Messages Snapshot() const;
  // Calls fn with the list itself, under the read lock: for checks that only look,
  // where a copy of a long transcript would cost more than the check. fn must not
  // call back into the session.
  void Read(const std::function<void(const Messages&)>& fn) const;
  struct VersionedSnapshot {
    Messages messages;
    uint64_t version = 0;
    int64_t rewrite_version = 0;
  };
  // The copy and its counters, read together.
  VersionedSnapshot snapshotWithPersistenceVersion() const;
  struct State {
    size_t messages = 0;
    uint64_t version = 0;
    int64_t rewrite_version = 0;
    bool operator==(const State&) const = default;
  };
  State StateVersion() const;
  int64_t RewriteVersion() const;
  // The first count messages are as they were at version: every change since then
  // appended or touched only later messages. (Changes are remembered coarsely, so
  // false may also mean "not known".)
  bool keptPrefixSince(uint64_t version, size_t count) const;
  // Some message has a role other than "system".
  bool HasContent() const;
  // The first message has role "system".
  bool HasSystemMessage() const;

  // ---- persistence record (used by saves and loads) ----
  SessionPersistState persisted() const;
  void setPersisted(SessionPersistState state);
  bool normalizedDirty() const;
  void setNormalizedDirty(bool dirty);
  void setRecordRevision(RecordRevisionFunc fn);
  void setWriteMessages(WriteMessagesFunc fn);
  RecordRevisionFunc recordRevision() const;
  WriteMessagesFunc writeMessages() const;

 private:
  friend SessionPtr NewSession(std::string_view system_prompt);
  friend SessionPtr NewSessionWithMessages(Messages messages);
  friend SessionPtr CloneWithMessages(const Session* source, const Messages& messages);
  friend SessionPtr CloneWithMessagesIfCompatible(const Session* source, const Messages& messages);
  // The clone, filled while the caller holds source's read lock.
  static SessionPtr cloneLocked(const Session& source, const Messages& messages);

  mutable std::shared_mutex mu_;
  Messages messages_;
  uint64_t version_ = 0;
  int64_t rewrite_version_ = 0;
  SessionPersistState persisted_;
  RecordRevisionFunc record_revision_;
  WriteMessagesFunc write_messages_;
  bool normalized_dirty_ = false;
  // The changes since the persisted record that did more than append, merged into
  // one: the version after the latest of them and the lowest index any of them
  // touched (no such change when edited_from_ is SIZE_MAX). Edits a new record
  // already contains are forgotten; forgotten_through_ is the latest version of
  // those, since a record older than it can no longer be answered for.
  uint64_t edited_version_ = 0;
  size_t edited_from_ = SIZE_MAX;
  uint64_t forgotten_through_ = 0;
  void noteEditLocked(size_t from);
};

// A session whose transcript starts with a "system" message holding the prompt, or
// an empty one for an empty prompt; both counters 0.
SessionPtr NewSession(std::string_view system_prompt);
// A session holding messages (taken over) with both counters 0: a transcript as
// loaded from its file.
SessionPtr NewSessionWithMessages(Messages messages);

// A new session over a copy of messages that carries source's rewriteVersion,
// persistence record and normalisation flag, so saves treat it as the same writer.
// Its version is source's when messages are storage-equal to source's, else one
// more. Null for a null source. The replaceable persistence steps stay behind.
SessionPtr CloneWithMessages(const Session* source, const Messages& messages);
// The clone when messages are storage-compatible with source's (equal, or equal
// once each loses a leading system message); else null.
SessionPtr CloneWithMessagesIfCompatible(const Session* source, const Messages& messages);

}  // namespace kestrune::agent
