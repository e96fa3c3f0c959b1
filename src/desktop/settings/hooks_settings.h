// The hooks page's files: the global or a project's hook settings file as rows the
// page edits, and the save that rebuilds the file's "hooks" member from those rows.
// A save loads, changes and replaces the file in one step under the file's
// configuration lock, so a save never leaves half a file and two writers never lose
// each other's change. A project's file is only ever read and written as a regular
// file inside the project's own ".kestrune" folder: a link or any other kind of file
// there is refused, so a workspace cannot point a save, or the trust dialog, at
// something else.
//
//   HooksScope s = NormalizeHooksScope("project", root);
//   TRY(SaveHooksRows(s, rows));
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "hook/settings.h"

namespace kestrune::desktop {

// One hook row as the page shows and sends it.
struct HookConfigView {
  std::string event, match, command, description;
  int64_t timeout = 0;  // milliseconds
  std::string cwd;
  bool operator==(const HookConfigView&) const = default;
};
void to_json(Json& j, const HookConfigView& v);
// Absent keys stay empty; a key of another type fails.
Error FromJson(const Json& j, HookConfigView* out);

struct HooksScope {
  std::string scope;  // "global" or "project"
  std::string path;   // the settings file; "" for a project scope without a root
  std::string root;   // the project root; "" for the global scope
};
// "project" (trimmed, any case) with a trimmed root; anything else is the global scope.
HooksScope NormalizeHooksScope(std::string_view scope, std::string_view root);

// The twelve events in order.
std::vector<std::string> HookEventNames();

// The file's "hooks" member; a missing file has none. A file that is not a regular
// file (a link, a FIFO, a folder) is refused without blocking on it.
Result<std::map<std::string, std::vector<hook::HookConfig>>> ReadHooksSettingsFile(const std::string& path);
// The rows of a file for the page: known events in order, blank commands left out;
// a file that cannot be read gives none.
std::vector<HookConfigView> HookRowsOfFile(const std::string& path);
// Every command of the rows, each quoted so that control characters and line breaks
// show as escapes, one per line; "(none)" without rows.
std::string QuotedHookCommands(const std::vector<HookConfigView>& rows);

// The rows turned into a hooks map: "unknown hook event %q" for an event outside the
// twelve (after trimming), blank commands dropped, texts trimmed.
Result<std::map<std::string, std::vector<hook::HookConfig>>> HooksFromRows(
    const std::vector<HookConfigView>& rows);

// Replaces the "hooks" member of the file at path, keeping its other members and the
// context file and environment of every hook whose event, match and command are
// unchanged. "empty hooks settings path" for a blank path; a file holding something
// other than a JSON object (null reads as an empty object) is left alone and its
// error returned. A new file gets mode 0644, an existing one keeps its mode.
Error WriteHooksSettingsFile(const std::string& path,
                             const std::map<std::string, std::vector<hook::HookConfig>>& hooks);

// The load-change-save of the file under its lock: change gets the hooks the file
// holds now; its error writes nothing. WriteHooksSettingsFile is this with the whole
// map replaced.
using HooksChange = std::function<Error(std::map<std::string, std::vector<hook::HookConfig>>&)>;
Error UpdateHooksSettingsFile(const std::string& path, const HooksChange& change);

// Whether the project scope's folder is the project's own: ".kestrune" under root is
// missing or a real folder (no link), and the settings file is missing or a regular
// file; refused with "hooks settings %q is not a regular file inside the project".
Error CheckProjectHooksPlace(const HooksScope& scope);

}  // namespace kestrune::desktop
