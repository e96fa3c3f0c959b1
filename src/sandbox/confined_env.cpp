/*
 * Goes through the "K=V" entries once, dropping those whose key is on a fixed list or whose value
 * leads to a socket, and then sets TMPDIR anew. The value test catches variables the list does not
 * know. It asks the file system, so the result depends on which sockets exist at the time of the
 * call.
 */
#include "sandbox/confined_env.h"

#include <sys/stat.h>

#include <algorithm>
#include <string_view>

namespace kestrune::sandbox {
namespace {

constexpr std::string_view kSessionVars[] = {"TMUX",
                                             "TMUX_PANE",
                                             "STY",
                                             "SSH_AUTH_SOCK",
                                             "SSH_AGENT_PID",
                                             "GPG_AGENT_INFO",
                                             "DISPLAY",
                                             "WAYLAND_DISPLAY",
                                             "WAYLAND_SOCKET",
                                             "XAUTHORITY",
                                             "DBUS_SESSION_BUS_ADDRESS",
                                             "DBUS_SYSTEM_BUS_ADDRESS",
                                             "XDG_RUNTIME_DIR",
                                             "PULSE_SERVER",
                                             "KITTY_LISTEN_ON",
                                             "NVIM",
                                             "NVIM_LISTEN_ADDRESS",
                                             "VSCODE_IPC_HOOK_CLI",
                                             "TMPDIR"};

bool isSocket(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a socket counts as one.
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Whether the value, or a piece of it between separators, leads to a socket.
bool namesSocket(std::string_view value) {
  // Matches anywhere in the value without looking up a file, so an address whose socket does not
  // exist yet counts too.
  if (value.find("unix:") != std::string_view::npos) return true;
  std::string piece;
  // Runs one step past the end, where a made-up ':' closes the last piece. "path=/run/bus,guid=1"
  // gives "path", "/run/bus", "guid" and "1", and only the second is looked up.
  for (size_t i = 0; i <= value.size(); ++i) {
    const char c = i < value.size() ? value[i] : ':';
    if (c != ':' && c != ',' && c != ';' && c != '=') {
      piece += c;
      continue;
    }
    if (piece.starts_with("/") && isSocket(piece)) return true;
    piece.clear();
  }
  return false;
}

}  // namespace

std::vector<std::string> ConfinedEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const auto& entry : env) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view key = std::string_view(entry).substr(0, eq);
    if (std::find(std::begin(kSessionVars), std::end(kSessionVars), key) != std::end(kSessionVars)) continue;
    if (namesSocket(std::string_view(entry).substr(eq + 1))) continue;
    out.push_back(entry);
  }
  // The caller's own TMPDIR was dropped by the list above, so this is the only one in the result.
  out.push_back("TMPDIR=/tmp");
  return out;
}

}  // namespace kestrune::sandbox
