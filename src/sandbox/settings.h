// The sandbox settings of one workspace's shell commands and search program: which
// places a confined command may write, which it may not read, whether it may reach
// the network, and which shell runs it. The session runtime fills one Confinement from the
// configuration; the bash and grep tools carry it whole.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrune::sandbox {

enum class ShellKind : int {
  kBash = 0,
  kPowerShell = 1,
};

// "powershell" for kPowerShell, "bash" for anything else.
inline std::string_view String(ShellKind kind) {
  return kind == ShellKind::kPowerShell ? "powershell" : "bash";
}

// A command shell. An empty path runs the bare name ("bash" or "powershell") found on
// the search path when the command starts.
struct Shell {
  ShellKind kind = ShellKind::kBash;
  std::string path;

  // The argument vector that runs command in this shell, its null redirections
  // pointed at the shell's own null sink (shell.h).
  std::vector<std::string> Argv(std::string_view command) const;
  // Whether the shell understands "&&" and "||": bash always, PowerShell only as pwsh.
  bool SupportsChaining() const;

  bool operator==(const Shell&) const = default;
};

struct Confinement {
  std::string mode;                            // "enforce" confines; anything else does not
  std::vector<std::string> write_roots;        // paths a confined command may write
  std::vector<std::string> forbid_read_roots;  // paths it may not read
  bool network = false;                        // network access allowed
  Shell shell;                                 // empty path: resolved when a command runs
  // The session's own folder that confined commands see at /tmp (temp_folder.h);
  // empty: each command gets a fresh empty one.
  std::string temp_dir{};

  // True exactly when mode is "enforce".
  bool Enforce() const { return mode == "enforce"; }

  bool operator==(const Confinement&) const = default;
};

}  // namespace kestrune::sandbox
