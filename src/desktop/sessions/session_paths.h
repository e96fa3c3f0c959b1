// Where sessions live and which paths may be used as one. A path that comes from the
// page, a tab or a configuration file is turned into a session file inside a given
// session directory (or inside its trash) before anything touches it: it must end in
// ".jsonl", lie inside the directory by its name, and still lie inside once links are
// followed, also when the file does not exist yet (so a rename or side-file write can
// never create a file through a link that leads out).
//
//   auto v = TRY(ValidateSessionPath(dir, path_from_page));
//   ... open v.path ...
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::control {
class SessionAPI;
}

namespace kestrune::desktop {

struct ValidatedSessionPath {
  std::string path;  // absolute
  std::string base;
};

struct ValidatedTrashedSessionPath {
  std::string path;  // absolute
  std::string base;
  std::string entry_dir;  // the trash entry that holds it
};

// The trash of a session directory.
inline constexpr std::string_view kSessionTrashDirName = ".trash";

// The project session directory of root (blank: the process's working directory);
// the global session directory when none can be formed.
std::string DesktopSessionDir(std::string_view root);
// The controller's session directory when it reports one, else that of a blank root.
std::string ControllerSessionDir(const control::SessionAPI* ctrl);

// The absolute session file path inside dir (a relative path is taken inside it).
// Fails, quoting the path as given, with "empty session path", "not a session file:
// %s", "session path outside session dir: %s" or "session path escapes session dir:
// %s".
Result<ValidatedSessionPath> ValidateSessionPath(std::string_view dir, std::string_view path);
// The absolute path of a folder that stands inside dir where a session file of that
// name would (one that passes every rule above but being a file); nullopt for
// anything else. A saved conversation replaced by a folder is said, not passed over.
std::optional<std::string> SessionFolderInPlace(std::string_view dir, std::string_view path);
// The same inside dir's trash, where a session lies as "<key>/<key>": "session path
// outside trash dir: %s", "invalid trash session path: %s", "session path escapes
// trash dir: %s".
Result<ValidatedTrashedSessionPath> ValidateTrashedSessionPath(std::string_view dir, std::string_view path);

// The telemetry side file beside a session: path + ".telemetry.json" (unchanged when
// it already ends so; "" for blank).
std::string TelemetrySidecarPath(std::string_view session_path);

}  // namespace kestrune::desktop
