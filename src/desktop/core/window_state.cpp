/*
 * Converts the window record to and from JSON through one field table, and holds the path, read
 * and write helpers for state files. A load goes from path to document to record and gives nullopt
 * at the first step that fails, while a save passes its error to the caller.
 */
#include "base/filepath.h"
#include "base/json_shape.h"
#include "base/json_table.h"
#include "config/roots.h"
#include "desktop/core/state_files.h"
#include "fileutil/atomic_write.h"
#include "pathaudit/pathaudit.h"

namespace kestrune::desktop {

namespace {

// The order here is the member order in the saved file, which a test compares byte for byte.
constexpr auto kWindowFields = json::Fields(
    json::Field{"width", &DesktopWindowState::width}, json::Field{"height", &DesktopWindowState::height},
    json::Field{"x", &DesktopWindowState::x}, json::Field{"y", &DesktopWindowState::y},
    json::Field{"maximised", &DesktopWindowState::maximised});

}  // namespace

KESTRUNE_JSON_RECORD(DesktopWindowState, kWindowFields, "DesktopWindowState")
KESTRUNE_WIRE_RECORD(DesktopWindowState, kWindowFields, "DesktopWindowState");

namespace detail {

std::string StateFilePath(std::string_view name) {
  auto roots = config::ResolveUserRoots();
  if (!roots || roots->state_home.empty()) return "";
  return filepath::Join(roots->state_home, name);
}

std::optional<Json> ReadStateJson(const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto data = pathaudit::ReadFile(path);
  if (!data) return std::nullopt;
  auto doc = ParseJson(*data);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

Error WriteStateFile(const std::string& path, std::string_view data) {
  if (path.empty()) return kErrStateDirUnavailable;
  return fileutil::AtomicWriteFile(path, data, 0644);
}

}  // namespace detail

std::string WindowStatePath() {
  return detail::StateFilePath("desktop-window.json");
}

std::optional<DesktopWindowState> LoadWindowState() {
  auto doc = detail::ReadStateJson(WindowStatePath());
  if (!doc || !doc->is_object()) return std::nullopt;
  DesktopWindowState s;
  // A true result is a failure, such as a width stored as text.
  if (FromJson(*doc, &s)) return std::nullopt;
  // Negative sizes become 0 here too. This must come before the all-zero check, or 300 by 200 at
  // 0,0 would count as a saved state.
  if (s.width < 400) s.width = 0;
  if (s.height < 300) s.height = 0;
  if (s.width == 0 && s.height == 0 && s.x == 0 && s.y == 0) return std::nullopt;
  return s;
}

Error SaveWindowState(const DesktopWindowState& state) {
  return detail::WriteStateFile(WindowStatePath(), MustMarshal(Json(state)));
}

}  // namespace kestrune::desktop
