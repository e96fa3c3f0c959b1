// The user settings file's configuration state and revision.
#include <string>

#include "base/hash.h"
#include "config/load.h"
#include "config/render.h"
#include "config/save.h"
#include "desktop/settings/settings_appearance.h"
#include "desktop/settings/settings_appearance_storage_unix.h"
#include "fileutil/os_error.h"

namespace kestrune::desktop {

std::string AppearanceRevision(std::string_view raw, bool exists) {
  Sha256Hasher h;
  // The marker keeps a missing file apart from an empty one: both have no bytes in raw, yet their
  // revisions differ.
  h.Update(exists ? "config-present" : "config-missing");
  // The length is given because a view built from the bare literal would stop at the NUL and add
  // nothing to the hash.
  h.Update(std::string_view("\0", 1));
  h.Update(raw);
  return h.SumHex();
}

std::string AppearanceRevisionOfRendering(const config::Config& cfg) {
  return AppearanceRevision(config::RenderTOMLForScope(&cfg, "user"), true);
}

Result<DesktopAppearanceConfigState> LoadDesktopAppearanceConfigState(const std::string& path) {
  Result<std::string> raw = ReadDesktopAppearanceConfigFile(path);
  DesktopAppearanceConfigState state;
  if (!raw) {
    // Absence is the one read error that turns into defaults; with any other, carrying on could
    // let a later save replace settings that were never read.
    if (!fileutil::IsNotExist(raw.error())) return Fail(raw.error());
    state.config = config::Default();
  } else {
    state.config = TRY(config::DecodeForEditStrictWithoutCredentials(*raw));
    state.raw = std::move(*raw);
    state.exists = true;
  }
  state.revision = AppearanceRevision(state.raw, state.exists);
  return state;
}

Result<std::string> SaveDesktopUserConfigLocked(const config::Config& cfg, const std::string& path) {
  TRY(config::SaveToLocked(cfg, path));
  // If this read fails the caller gets an error although the save has already taken place.
  return AppearanceRevision(TRY(ReadDesktopAppearanceConfigFile(path)), true);
}

}  // namespace kestrune::desktop
