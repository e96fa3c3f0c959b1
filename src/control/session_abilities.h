// Abilities of a full session controller that the host reaches through SessionAPI's
// accessors rather than by probing the object's type: the host's handlers a session
// calls back, and the outside folders registered for @-references.
//
//   if (auto* handlers = session->HostHandlers())
//     handlers->SetCheckpointBindingChangedHandler([] { /* close the tab's changes */ });
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/session_recovery_handlers.h"

namespace kestrune::control {

struct ExternalFolderRefEntry;
struct Ref;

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
