// The controller's front door as a session holds it: the collaborators it is built
// with (front_door.h declares them) and the words its entry points answer in. Kept
// apart so that naming a session does not bring in the collaborators' interfaces.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kestrune::control {

enum class GoalResearchMode : int;

// What a tracked submission became.
using SubmissionDisposition = std::string;
inline constexpr std::string_view kDispositionAccepted = "accepted";
inline constexpr std::string_view kDispositionQueued = "queued";
inline constexpr std::string_view kDispositionGuidance = "guidance";

enum class RewindScope : int { kCode = 0, kConversation = 1, kBoth = 2 };

class MemoryNotes;
class GoalCommands;
class SessionCommands;
class CommandCatalog;

struct FrontDoorOptions {
  std::shared_ptr<MemoryNotes> memory;
  std::shared_ptr<GoalCommands> goals;
  std::shared_ptr<SessionCommands> session;
  std::shared_ptr<CommandCatalog> commands;
  // Without a session above, whether the session's own "/branch", "/switch", "/new" and
  // "/clear" may bind the controller to another session file. A host that does not
  // follow its controller to another file turns it off, and they answer as unavailable.
  bool own_session_moves = true;
};

}  // namespace kestrune::control
