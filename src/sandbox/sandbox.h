// Running the agent's shell commands (and the search program of grep) confined:
// writes only inside the writable directories, no reads inside the forbidden ones,
// no network unless allowed. A command counts as confined only when the launcher
// exists and its probe succeeded here; a caller that asked for enforcement and got
// an unconfined vector must refuse, which Confine does for it:
//
//   settings.temp_dir = session_temp->Path();         // temp_folder.h
//   auto wrapped = sandbox::Confine(settings.shell, command, settings);
//   if (!wrapped) return Fail(wrapped.error());      // kErrUnavailable's text, or why not now
//   auto cmd = std::make_shared<proc::Command>(ctx, wrapped->argv[0], rest_of(wrapped->argv));
//   if (wrapped->confined) cmd->env = sandbox::ConfinedEnv(env);   // confined_env.h
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sandbox/settings.h"

namespace kestrune::sandbox {

// What the bash tool answers when enforcement was asked for and cannot be had.
inline const Error kErrUnavailable =
    Error::New("bash sandbox requested but unavailable on this platform; refusing to run unconfined");
// What the session runtime warns at start in the same case.
inline constexpr std::string_view kUnavailableWarning =
    "warning: bash sandbox requested but unavailable on this platform; bash execution will be refused";

// Whether confined commands can run here (the launcher resolves and its probe ran).
bool Available();

struct Wrapped {
  std::vector<std::string> argv;
  bool confined = false;
};

// The shell's vector for command, wrapped in the launcher when the settings enforce and
// the sandbox is available (confined); otherwise, and when the confinement cannot be
// built, the shell's own vector.
Wrapped Command(const Shell& shell, std::string_view command, const Confinement& settings);
// The same for a vector already built (the search program's).
Wrapped CommandArgs(const std::vector<std::string>& argv, const Confinement& settings);

// Command, failing with kErrUnavailable when the settings enforce and the result would run
// unconfined, or with the reason the confinement cannot be trusted this time (a write
// root that resolves through a link a confined command could have planted).
Result<Wrapped> Confine(const Shell& shell, std::string_view command, const Confinement& settings);
Result<Wrapped> ConfineArgs(const std::vector<std::string>& argv, const Confinement& settings);

}  // namespace kestrune::sandbox
