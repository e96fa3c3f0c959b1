// The local commands of a submitted line, before any of it reaches the model: memory
// notes ("# …", "/remember …"), "/goal" and "/prometheus", the user's shell commands
// ("!…"), "/compact", "/new" and "/clear", the session commands ("/branch", "/rewind",
// "/tree", "/switch", "/plan-exec"), the management words, the custom commands,
// skills and MCP prompts, and the path-like lines that are model turns after all.
// Whatever a line is, the user hears of it: a turn, or a notice.
//
//   LocalCommands::Parts parts;
//   parts.turns = &submission;  parts.sink = sink;  parts.front_door = front_door;  ...
//   LocalCommands commands(std::move(parts));
//   commands.Submit("/goal ship it", "", "");   // goal mode set, a notice, its first turn
//   commands.SubmitHTTP("!ls", "");             // a notice: no shell from this front end
//
// It keeps no state of its own and takes no lock; what it reaches locks for itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/front_door_options.h"

namespace kestrune {
class TaskGroup;
}
namespace kestrune::event {
class Sink;
}

namespace kestrune::control {

// The turns a local command starts, each refused while a turn runs.
class CommandTurns {
 public:
  virtual ~CommandTurns() = default;
  // A model turn of prompt whose @-references ref names; scoped reads only what a chat
  // sender may name.
  virtual void StartRefTurn(std::string prompt, std::string ref, std::string display, std::string original,
                            bool scoped) = 0;
  // The visible turn of a text a command made (its expansion).
  virtual void StartCommandTurn(std::string prompt, std::string raw, std::string display,
                                std::string original) = 0;
  // The prompt a turn fetches once it runs, as asking an MCP server may take long;
  // none: the turn runs nothing.
  using PromptFetch = std::function<Result<std::optional<std::string>>(const Context& ctx)>;
  virtual void StartFetchedTurn(PromptFetch fetch, std::string display, std::string original) = 0;
  // A user shell command as a turn of its own.
  virtual void StartShell(std::string_view command) = 0;
};

class LocalCommands {
 public:
  struct Parts {
    std::string workspace_root;  // where "/src/x.cc"-like lines are looked for
    // The collaborators built beside the session; each may be null.
    FrontDoorOptions front_door;
    CommandTurns* turns = nullptr;  // must outlive the owner
    // Whether the session has a runner: without one, "/goal" and "/prometheus" start no turn.
    bool runs = false;
    // The session's own answers where a collaborator is absent or a word is the session's.
    std::function<void(std::string instructions)> compact;               // "/compact"
    std::function<void(std::string_view line, std::string_view display)> plan_exec;  // "/plan-exec"
    std::function<std::vector<int64_t>()> checkpoint_turns;             // "/rewind" without session commands
    std::function<Error(int64_t turn, RewindScope scope)> rewind;      // its failure is its own notice
    std::function<bool(std::string_view line)> management;             // the management words
    std::shared_ptr<TaskGroup> tasks;  // runs "/new" and "/clear"
    std::shared_ptr<event::Sink> sink;
  };
  explicit LocalCommands(Parts parts);
  LocalCommands(const LocalCommands&) = delete;
  LocalCommands& operator=(const LocalCommands&) = delete;

  // Shortcuts and local commands first, then a model turn; a turn given while one
  // runs is dropped. original is the text an edit replaces, empty for a new line.
  void Submit(std::string_view input, std::string_view display, std::string_view original);
  // For front ends that may not run shell commands or reach local files.
  void SubmitHTTP(std::string_view input, std::string_view display);

 private:
  bool noteOrGoal(std::string_view trimmed, std::string_view display);
  void commandOrTurn(std::string_view trimmed, std::string_view raw, std::string_view display, bool scoped,
                     std::string_view original);
  bool sessionCommand(std::string_view trimmed, std::string_view display);
  bool catalogCommand(std::string_view trimmed, std::string_view display, std::string_view original);
  void rememberProjectNote(std::string_view note);
  bool goalCommand(std::string_view trimmed, std::string_view display);
  void prometheus(std::string_view trimmed, std::string_view display);
  void startSessionReset(bool clear);
  void notice(std::string text);
  // A notice of the program's own words said from an entry (a command refused, how to
  // use it): the page is given each of its forms and turns it with the language.
  void notice(const Error& said);

  const Parts parts_;
};

}  // namespace kestrune::control
