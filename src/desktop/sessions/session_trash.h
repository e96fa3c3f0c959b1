// The session trash: a deleted session moves into "<dir>/.trash/<key>/" with every
// file it owns (transcript, metadata, goal state, telemetry, checkpoint journal, job
// folder, sub-agent transcripts and its worker folder), and comes back or is purged
// from there. A move is announced by the session's "delete" cleanup-pending marker
// for as long as it runs, so a process that dies half-way leaves a marked session
// that the next controller build for the directory finishes into the trash
// (ReconcileDesktopCleanupPending) instead of a session split in two places.
//
// Every move, purge and reconciliation of a directory holds its trash lock (an flock
// of the session directory) in whatever process runs it, so two processes never
// interleave the moves of one session, and a move finds a marker only when the
// process that left it died: it finishes that move first.
//
//   TRY(ValidateSessionTrashTarget(dir, path, key));   // refuses before anything runs
//   ... stop what uses the session ...
//   TRY(TrashSessionArtifactsBeforeMove(dir, path, key, guard_telemetry));
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrune::desktop {

// One file or folder that moves with a session: where it lives and its name inside
// the trash entry.
struct SessionTrashArtifact {
  std::string source;
  std::string name;
};

// The six artifacts of the session at path, named after name (the trash key):
// transcript, ".meta", ".goal-state.json", ".telemetry.json", ".ckpt", ".jobs".
// Sources that cannot be formed from a blank path are empty.
std::vector<SessionTrashArtifact> SessionTrashArtifacts(std::string_view session_path, std::string_view name);
// The non-blank sources of SessionTrashArtifacts(path, base name of path).
std::vector<std::string> SessionOwnedArtifactPaths(std::string_view session_path);

// Removes every file the session owns (its artifacts, sub-agents and worker folder)
// and then its cleanup-pending marker, so a removal cut short stays announced.
// Missing files are no error.
Error RemoveDesktopSessionArtifacts(std::string_view session_path);

// Whether a move of the live session path into dir's trash under key would be
// refused; changes nothing.
Error ValidateSessionTrashTarget(std::string_view dir, std::string_view session_path, std::string_view key);
// Moves the session into the trash. hook (may be empty) runs once, just before the
// first artifact moves or an empty live session is discarded in favour of a trashed
// namesake. A missing live session is nothing to do. Stops at the first failure and
// returns it; what moved stays moved and the session keeps its "delete" marker, so
// the reconciliation finishes the move.
Error TrashSessionArtifactsBeforeMove(std::string_view dir, std::string_view session_path, std::string_view key,
                                      const std::function<void()>& hook);

// The trashed session files of dir's trash in byte order of their keys; a missing
// trash lists nothing.
Result<std::vector<std::string>> ListTrashedSessionFiles(std::string_view dir);
// The entry's "deletedAt" (Unix milliseconds); 0 when unknown.
int64_t TrashedSessionDeletedAt(std::string_view trashed_path);
// Brings a trashed session back into dir with everything its entry holds. Every
// conflict is found before the first move; the session carries a "delete" marker
// while files move, so an interrupted restore ends back in the trash.
Error RestoreTrashedSessionFile(std::string_view dir, std::string_view trashed_path);
// Removes the trash entry and the session's titles, display texts and transcript
// display records; its planner display records stay.
Error PurgeTrashedSessionFile(std::string_view dir, std::string_view trashed_path);
// Finishes every interrupted clean-up of dir: a "delete" marker moves what is still
// live into the trash, any other marker discards the session. Failures of several
// sessions come back joined, each as "<session path>: <failure>".
Error ReconcileDesktopCleanupPending(std::string_view dir);

// A live session may be thrown away: missing, an empty file, or a transcript without
// conversation content. A directory, or one that does not load, is kept.
Result<bool> LiveSessionDiscardable(std::string_view session_path);
// Whether the session file holds conversation content; false for anything that is
// marked for clean-up, missing, empty or unreadable.
bool SessionFileHasConversationContent(std::string_view session_path);

// The file operations the moves are made of: one layer that tests replace to make a
// chosen step fail. rename returns 0 or an errno value.
struct SessionMoveOps {
  std::function<int(const std::string& source, const std::string& target)> rename;
  std::function<Error(const std::string& source, const std::string& target)> copy;
  std::function<Error(const std::string& path)> remove_all;
};
// The operating system's operations.
SessionMoveOps DefaultSessionMoveOps();
// Replaces the process's operations while it lives (tests only).
class ScopedSessionMoveOps {
 public:
  explicit ScopedSessionMoveOps(SessionMoveOps ops);
  ~ScopedSessionMoveOps();
  ScopedSessionMoveOps(const ScopedSessionMoveOps&) = delete;
  ScopedSessionMoveOps& operator=(const ScopedSessionMoveOps&) = delete;

 private:
  SessionMoveOps saved_;
};

// Moves source to target (a missing source is no error), making target's parents.
// A rename across file systems falls back to CopyAndRemove.
Error MovePathIfExists(const std::string& source, const std::string& target);
// CopyPath, a pause of 10 ms, then the source's removal.
Error CopyAndRemove(const std::string& source, const std::string& target);
// Copies a link as a link, a folder with its permission bits, a regular file with
// its bits; anything else fails with "unsupported file type in rename fallback: %s".
Error CopyPath(const std::string& source, const std::string& target);
Error CopyDir(const std::string& source, const std::string& target, unsigned bits);
Error CopyFile(const std::string& source, const std::string& target, unsigned bits);
Error CopySymlink(const std::string& source, const std::string& target);

}  // namespace kestrune::desktop
