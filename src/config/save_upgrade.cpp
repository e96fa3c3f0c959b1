// The one-time reset of official provider prices when a settings file is older than
// the current schema version.
#include "base/strings.h"
#include "config/decode.h"
#include "config/lock.h"
#include "config/pricing.h"
#include "config/save.h"
#include "config/workspace_file.h"
#include "fileutil/os_error.h"
#include "i18n/shown.h"
#include "pathaudit/pathaudit.h"

namespace kestrune::config {

Result<bool> ResetOfficialProviderPricingOnUpgrade(std::string_view path_in) {
  const std::string path(strings::TrimSpace(path_in));
  if (path.empty()) return false;
  if (Result<pathaudit::FileInfo> st = pathaudit::Stat(path); !st) {
    if (fileutil::IsNotExist(st.error())) return false;
    return Fail(st.error());
  }
  bool rewritten = false;
  // Read, changed and written under one lock, so a concurrent save is not undone.
  Error err = WithFileWriteLock(path, [&]() -> Error {
    Result<std::string> text = detail::readSettingsFile(path);
    if (!text) return fileutil::IsNotExist(text.error()) ? Error() : i18n::SayError(i18n::text::kConfigFileFmt, path, text.error());
    Config raw;  // no defaults: an absent version reads as 0 and takes the upgrade
    if (Error derr = DecodeTOML(*text, raw)) return i18n::SayError(i18n::text::kConfigFileFmt, path, derr);
    if (raw.config_version >= kCurrentConfigVersion) return {};
    Config cfg = TRY(LoadFileForEdit(path));
    detail::resetOfficialProviderPricingDefaults(cfg);
    if (strings::EqualFold(strings::TrimSpace(cfg.desktop.theme_style), "graphite")) cfg.desktop.theme_style = "slate";
    cfg.config_version = kCurrentConfigVersion;
    TRY(SaveToLocked(cfg, path));
    rewritten = true;
    return {};
  });
  if (err) return Fail(err);
  return rewritten;
}

}  // namespace kestrune::config
