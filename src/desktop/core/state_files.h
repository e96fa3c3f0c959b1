// Four small files in the desktop state root that outlive a run: the main window's
// size and position ("desktop-window.json"), the page's zoom ("desktop-zoom.json"),
// the last current workspace ("desktop-workspace") and an older list of opened
// workspaces ("desktop-workspaces.json"). The state root is resolved again at every
// call; when it cannot be, every path is empty, readers give their defaults and the
// writers that report fail with "Kestrune state directory is unavailable". Readers
// never fail; files are replaced whole by the atomic write, mode 0644.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kestrune::desktop {

inline const Error kErrStateDirUnavailable = Error::New("Kestrune state directory is unavailable");

struct DesktopWindowState {
  int64_t width = 0;
  int64_t height = 0;
  int64_t x = 0;
  int64_t y = 0;
  bool maximised = false;
  bool operator==(const DesktopWindowState&) const = default;
};
void to_json(Json& j, const DesktopWindowState& v);
Error FromJson(const Json& j, DesktopWindowState* out);

// The state root's files; "" when the state root is.
std::string WindowStatePath();
std::string ZoomFactorPath();
std::string WorkspaceStatePath();
std::string WorkspaceListPath();

// The saved state with a width under 400 or a height under 300 read as 0; nullopt
// when the file is missing or malformed, or width, height, x and y are all 0.
std::optional<DesktopWindowState> LoadWindowState();
// Writes the record as it is, compact on one line.
Error SaveWindowState(const DesktopWindowState& state);

// The saved factor when it lies in 0.5..2, else nullopt (never clamped).
std::optional<double> LoadZoomFactor();
// The saved factor or 1.
double GetZoomFactor();
// Clamps factor into 0.5..2 and saves it.
Error SetZoomFactor(double factor);

// The current workspace: saved byte for byte, read back trimmed; failures ignored.
void SaveWorkspace(const std::string& path);
void ClearWorkspace();
std::string LoadWorkspace();

// The older list: trimmed, blanks and repeats dropped, order kept; [] on any failure.
std::vector<std::string> LoadWorkspaces();
// Drops path (made absolute) from the list and stores the rest in absolute form;
// failures ignored.
void ForgetWorkspace(const std::string& path);

// Keeps the working directory when a file can be created there, else goes to the home
// directory; never to the saved workspace.
void EnsureWorkspace();
bool CwdWritable();

namespace detail {
// The named file in the state root, "" when the root cannot be resolved.
std::string StateFilePath(std::string_view name);
// The state file's JSON document; nullopt for an empty path or a file that is
// missing, unreadable or no JSON.
std::optional<Json> ReadStateJson(const std::string& path);
// Replaces a state file (0644); kErrStateDirUnavailable for an empty path.
Error WriteStateFile(const std::string& path, std::string_view data);
// A path made absolute against the working directory and cleaned, or the text
// itself when that fails.
std::string absOrSelf(const std::string& path);
}  // namespace detail

}  // namespace kestrune::desktop
