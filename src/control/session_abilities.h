// Abilities of a full session that the host reaches through SessionAPI's accessors
// rather than by probing the object's type: quiescing its foreground, the save at
// shutdown, a recovery prompt, cancelling one run, the checkpoint binding for
// provenance, the jobs' teardown grace, the host's handlers a session calls back, and
// the outside folders registered for @-references. The controller hands out the owner
// that has each of them; selective reject's is provenance_rejector.h.
//
//   if (auto* handlers = session->HostHandlers())
//     handlers->SetCheckpointBindingChangedHandler([] { /* close the tab's changes */ });
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "control/session_recovery_handlers.h"

namespace kestrune::control {

struct CheckpointProvenanceSnapshot;
struct ExternalFolderRefEntry;
struct Ref;

class ForegroundQuiescer {
 public:
  virtual ~ForegroundQuiescer() = default;
  virtual void QuiesceForeground() = 0;
};

class ShutdownSnapshotter {
 public:
  virtual ~ShutdownSnapshotter() = default;
  virtual Error SnapshotForShutdown() = 0;
};

// Cancels the turn of one run and no other: a caller that saw run generation g
// cancels nothing when the session has moved on to another run meanwhile.
class RunCanceller {
 public:
  virtual ~RunCanceller() = default;
  // True when g is the active run's generation and its turn was told to end.
  virtual bool CancelRun(uint64_t generation) = 0;
};

// How long a cleared or deleted session's jobs may take to stop before they are
// killed; zero: the job manager's own grace.
class SessionTeardown {
 public:
  virtual ~SessionTeardown() = default;
  virtual void SetTeardownGrace(std::chrono::nanoseconds grace) = 0;
};

class ResumeSubmitter {
 public:
  virtual ~ResumeSubmitter() = default;
  virtual Error SubmitResumeDisplay(std::string_view display, std::string_view input) = 0;
};

class ProvenanceReader {
 public:
  virtual ~ProvenanceReader() = default;
  virtual control::CheckpointProvenanceSnapshot CheckpointProvenanceSnapshot() const = 0;
};

class SessionHostHandlers {
 public:
  virtual ~SessionHostHandlers() = default;
  // Called after the session's checkpoint binding changed (a new, cleared or resumed file).
  virtual void SetCheckpointBindingChangedHandler(std::function<void()> handler) = 0;
  virtual void SetSessionRecoveryHandlers(SessionRecoveryMetaFunc meta, SessionRecoveredFunc recovered) = 0;
  virtual void SetSessionRecoveryBeginHandler(SessionRecoveryBeginFunc begin) = 0;
};

class ExternalFolderRefs {
 public:
  virtual ~ExternalFolderRefs() = default;
  struct ExternalFolderLocalPath {
    std::string local, display;
  };
  // nullopt: not a token path of a registered folder. A folder that cannot be listed
  // lists empty.
  virtual std::optional<std::vector<ExternalFolderRefEntry>> ListExternalFolderRefDir(
      std::string_view token_path) const = 0;
  virtual std::vector<ExternalFolderRefEntry> SearchExternalFolderRefs(std::string_view query,
                                                                       int limit) const = 0;
  virtual std::optional<ExternalFolderLocalPath> ExternalFolderRefLocalPath(std::string_view token_path) const = 0;
  // The reference a token names, with its registered folder's root; none when unknown.
  virtual std::optional<Ref> externalFolderRef(std::string_view token) const = 0;
};

}  // namespace kestrune::control
