// Writing settings back. A save to a file that exists changes only the lines of the
// keys whose value changed (config/edits.h's editChangedKeys over the user-scope
// rendering for the user file "config.toml", over the project delta for any other),
// so comments, unknown keys and order survive; where the file's layout defeats that
// (a table set by dotted keys or inline), a project file takes the table-level merge
// and the user file the whole rendering. A new file gets the whole commented
// rendering of its scope. Every writer checks that its text reads back as the saved
// settings, runs under the file's write lock (config/lock.h) and replaces the file
// atomically (0600 for the user file, 0644 otherwise).
//
// The safe pattern loads the one file it changes inside the lock, so no concurrent
// change is lost and nothing merged from elsewhere (the other settings file,
// ".mcp.json", installed packages) is written into it:
//
//   Error err = EditSettingsFile(path, [&](Config& cfg) { return SetAutoPlan(cfg, "on"); });
//
// A file that exists but does not parse is never overwritten: loading it for an
// edit fails and every save refuses. A project save never writes a literal secret
// that the file did not already hold (config/edits_auth.h).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace kestrune::config {

// The built-in settings with the file's over them, normalised as loading does for an
// edit (legacy migrations, official DeepSeek prices), without touching credentials.
// A missing file gives the normalised defaults; a file that cannot be read or
// decoded fails with "config %s: %w" (config/load.h's LoadForEdit falls back to the
// defaults instead, which a save must never write over the file).
Result<Config> LoadFileForEdit(const std::string& path);

// Loads path for an edit inside its write lock, applies change and saves the result
// to path with SaveToLocked; change's error is returned and nothing is written.
Error EditSettingsFile(const std::string& path, const std::function<Error(Config&)>& change);
// The same, but change says whether it changed anything; when it did not, nothing
// is written (a user file is not rewritten in the renderer's layout for nothing).
Error EditSettingsFileIfChanged(const std::string& path, const std::function<Result<bool>(Config&)>& change);

// EditSettingsFile of the file a workspace's settings live in: root's "kestrune.toml"
// (root "" is "."), when it exists; else the user file, its directory made (0700)
// when missing; else, when the roots cannot be resolved, root's "kestrune.toml".
Error SaveForRoot(std::string_view root, const std::function<Error(Config&)>& change);

// The text SaveToLocked writes to the user file at path when it holds existing ("" for
// a missing file): the changed keys edited into it, or the whole rendering. A pure
// function of its arguments (path names the file in errors only), so the bytes a
// save will leave can be known, and checked, before it runs.
Result<std::string> UserFileSaveText(const Config& cfg, std::string_view existing, std::string_view path);
// SaveToLocked under the write lock of path.
Error SaveTo(const Config& cfg, std::string_view path);
// For a caller holding the lock of path: the changed keys edited into the file (the
// user scope for the user file, else the project delta), or the whole rendering for
// a file that does not exist yet; nothing is written when nothing changed.
Error SaveToLocked(const Config& cfg, std::string_view path);
// The rendering of scope written whole over path, under its lock (a blank path gives
// "save: empty config path"). WriteFile chooses "user" for the user file, else
// "project".
Error SaveToScope(const Config& cfg, std::string_view path, std::string_view scope);
Error WriteFile(const Config& cfg, std::string_view path);

// Replaces the allow list of the file's [permissions] table (or adds the table),
// keeping its other keys and comments; under the lock, read inside it. A blank path
// gives "write permissions: empty config path".
Error WritePermissionsSection(std::string_view path, const std::vector<std::string>& allow);

// The same writer, for a change computed from what the file holds now: edit is given
// the file as loaded for an edit, read inside the lock, and returns the allow list to
// write, or nothing to leave the file byte for byte as it is. So a rule another
// session stored meanwhile is seen by the edit, never written over. A file that
// cannot be read or decoded fails with "config %s: %w" before edit runs; edit's
// error is returned and nothing is written.
using PermissionsEdit = std::function<Result<std::optional<std::vector<std::string>>>(const Config& loaded)>;
Error EditPermissionsSection(std::string_view path, const PermissionsEdit& edit);

// Once at start: when the settings file's config_version is below the current one,
// reset its official provider prices, move the old "graphite" desktop palette to
// "slate", raise the version and save it. Returns whether the file was rewritten; a
// missing file is (false, no error).
Result<bool> ResetOfficialProviderPricingOnUpgrade(std::string_view path);

namespace detail {

// The file's text changed only at the keys whose rendering for scope ("user",
// "delta") differs between before (what the file holds) and cfg; the text itself
// when nothing changed, nullopt when the edited text would not read back as cfg.
Result<std::optional<std::string>> editKeysLocked(const Config& cfg, Config before, std::string_view existing,
                                                  std::string_view scope, std::string_view path);
// The incremental save of a project file, lock held.
Error saveProjectIncrementalLocked(const Config& cfg, std::string_view path);
// Success when text decodes, as an edit loads it, to what cfg renders for scope
// ("delta": the project delta; else RenderTOMLForScope's scopes); else an error
// naming path. Every writer checks its text so before it replaces a file.
Error checkReadsBack(std::string_view text, const Config& cfg, std::string_view scope, std::string_view path);
// The atomic write, 0600 for the user file and 0644 for others, lock held.
Error writeConfigFileLocked(std::string_view path, std::string_view text);
Error writeConfigFile(std::string_view path, std::string_view text);

// The project text after merging cfg's delta into existing (the file's text, which
// must parse; before is what it decodes to). Tables and top-level keys the delta
// manages that the file has and the delta no longer writes (values reset to their
// defaults) are removed or written with the default value, so the file reads back
// as cfg. nullopt when nothing is to change.
Result<std::optional<std::string>> mergeProjectText(const Config& cfg, std::string_view existing,
                                                    std::string_view path);

}  // namespace detail
}  // namespace kestrune::config
