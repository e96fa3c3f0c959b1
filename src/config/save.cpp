// Saving settings by scope: the user file whole, project files by merged delta.
#include "config/save.h"

#include <algorithm>

#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"
#include "config/decode.h"
#include "config/edits.h"
#include "config/edits_auth.h"
#include "config/load.h"
#include "config/lock.h"
#include "config/paths.h"
#include "config/render.h"
#include "config/roots.h"
#include "config/toml_value.h"
#include "config/workspace_file.h"
#include "fileutil/atomic_write.h"
#include "fileutil/mkdir.h"
#include "fileutil/os_error.h"
#include "i18n/shown.h"
#include "pathaudit/pathaudit.h"

namespace kestrune::config {

using strings::TrimSpace;

namespace detail {
namespace {

// The file's text; "" when it does not exist.
Result<std::string> ReadSettingsText(const std::string& path) {
  Result<std::string> text = readSettingsFile(path);
  if (text) return text;
  if (fileutil::IsNotExist(text.error())) return std::string();
  return Fail(text.error());
}

// What the existing text holds, over the defaults; a text that does not parse stops
// every save, so a typo never costs the rest of the file.
Result<Config> DecodeExisting(std::string_view text, std::string_view path) {
  Config cfg = Default();
  if (TrimSpace(text).empty()) return cfg;
  if (Error err = DecodeTOML(text, cfg)) {
    return Fail(i18n::SayError(i18n::text::kConfigSaveUnparsedFmt, path, err));
  }
  return cfg;
}

// Tables the project delta writes; one it no longer writes was reset to the defaults.
bool DeltaManagedTable(std::string_view name) {
  static constexpr std::string_view kTables[] = {
      "ui",         "network", "network.proxy",         "agent",
      "providers",  "tools",   "tools.background_jobs", "tools.shell",
      "lsp",        "skills",  "permissions",           "sandbox",
      "statusline", "plugins"};
  return std::find(std::begin(kTables), std::end(kTables), name) != std::end(kTables) ||
         strings::HasPrefix(name, "lsp.servers.");
}

// The first key segment of a top-level "a.b = ..." or "a = ..." line, bare or quoted.
std::string FirstKeySegment(std::string_view line) {
  std::string_view t = TrimSpace(line);
  if (t.empty() || t.front() == '#' || t.front() == '[') return "";
  const size_t eq = t.find('=');
  if (eq == std::string_view::npos) return "";
  std::string_view key = TrimSpace(t.substr(0, eq));
  key = TrimSpace(key.substr(0, std::min(key.find('.'), key.size())));
  if (key.size() >= 2 && (key.front() == '"' || key.front() == '\'') && key.back() == key.front()) {
    key = key.substr(1, key.size() - 2);
  }
  return std::string(key);
}

// Top-level lines that set a delta-managed table as an inline table or by dotted
// keys ("sandbox.network = false"): the table the delta writes (or the reset) takes
// their place, and leaving them would define the table twice.
std::string WithoutStrayTableLines(std::string_view text) {
  std::string out;
  bool in_tables = false;
  for (const tomlLineSpan& s : tomlLineSpans(text)) {
    in_tables = in_tables || tomlEditSectionHeader(s.text, nullptr);
    if (!in_tables && DeltaManagedTable(FirstKeySegment(s.text))) continue;
    out += s.text;
  }
  return out;
}

// The project delta of cfg for a file holding existing: a top-level key the file has
// keeps the value set now, also when that is the default the delta leaves out.
std::string ProjectDeltaFor(const Config& cfg, std::string_view existing) {
  const std::string delta = RenderTOMLProjectDelta(&cfg);
  std::string keep;
  const int64_t version = cfg.config_version >= 1 ? cfg.config_version : kCurrentConfigVersion;
  if (tomlBodyHasTopLevelKey(existing, "config_version") &&
      !tomlBodyHasTopLevelKey(delta, "config_version")) {
    keep += Sprintf("config_version = %d\n", version);
  }
  if (tomlBodyHasTopLevelKey(existing, "default_model") && !tomlBodyHasTopLevelKey(delta, "default_model")) {
    keep += "default_model = " + quoteTOMLString(cfg.default_model) + "\n";
  }
  if (tomlBodyHasTopLevelKey(existing, "language") && !tomlBodyHasTopLevelKey(delta, "language")) {
    keep += "language = " + quoteTOMLString(cfg.language) + "\n";
  }
  return keep + delta;
}

bool IsArrayTable(std::string_view name) {
  return name == "providers" || name == "plugins";
}

}  // namespace

namespace {

// What settings render for scope once normalized as an edit loads them: what a saved
// text must read back as.
std::string renderedAsLoaded(Config cfg, std::string_view scope) {
  normalizeConfigForEdit(cfg);
  return scope == "delta" ? RenderTOMLProjectDelta(&cfg) : RenderTOMLForScope(&cfg, scope);
}

// checkReadsBack against wanted, renderedAsLoaded of the settings to save: an edit
// has rendered them already.
Error checkReadsBackAs(std::string_view text, std::string_view wanted, std::string_view scope,
                       std::string_view path) {
  Config check = Default();
  if (Error err = DecodeTOML(text, check)) {
    return i18n::SayError(i18n::text::kConfigSaveNewTextUnparsedFmt, path, err);
  }
  if (renderedAsLoaded(std::move(check), scope) != wanted)
    return i18n::SayError(i18n::text::kConfigSaveNotReadBackFmt, path);
  return {};
}

}  // namespace

Error checkReadsBack(std::string_view text, const Config& cfg, std::string_view scope,
                     std::string_view path) {
  return checkReadsBackAs(text, renderedAsLoaded(cfg, scope), scope, path);
}

Error writeConfigFileLocked(std::string_view path, std::string_view text) {
  const mode_t mode = isUserConfigPath(path) ? 0600 : 0644;
  return fileutil::AtomicWriteFile(std::string(path), text, mode);
}

Error writeConfigFile(std::string_view path, std::string_view text) {
  if (TrimSpace(path).empty()) return Error::New("save: empty config path");
  return WithFileWriteLock(path, [&] { return writeConfigFileLocked(path, text); });
}

Result<std::optional<std::string>> mergeProjectText(const Config& cfg, std::string_view existing,
                                                    std::string_view path) {
  const std::string delta = ProjectDeltaFor(cfg, existing);

  std::string text = WithoutStrayTableLines(existing);
  if (!TrimSpace(delta).empty()) text = mergeTOMLDelta(text, delta);
  const std::vector<std::string> written = tomlSectionNames(delta);
  for (const std::string& name : tomlSectionNames(existing)) {
    if (!DeltaManagedTable(name) || std::find(written.begin(), written.end(), name) != written.end())
      continue;
    text = IsArrayTable(name) ? removeTOMLSection(text, name) : removeTOMLTable(text, name);
  }
  if (text == existing) return std::optional<std::string>();

  // A file the line editor cannot follow (a multi-line array where a table goes) is
  // left alone.
  TRY(checkReadsBack(text, cfg, "delta", path));
  return std::optional<std::string>(std::move(text));
}

Result<std::optional<std::string>> editKeysLocked(const Config& cfg, Config before, std::string_view existing,
                                                  std::string_view scope, std::string_view path) {
  normalizeConfigForEdit(before);
  Config want = cfg;
  normalizeConfigForEdit(want);
  auto render = [&](const Config& c) {
    return scope == "delta" ? ProjectDeltaFor(c, existing) : RenderTOMLForScope(&c, scope);
  };
  // Outside the project delta, the rendering of want is also what the edited text must
  // read back as: rendered once, not again by the check.
  const std::string wanted = render(want);
  std::string text = editChangedKeys(existing, render(before), wanted);
  // The schema marker is read from the file itself to decide on upgrades, so a user
  // file states it even where it equals the built-in value.
  if (scope == "user" && !tomlBodyHasTopLevelKey(text, "config_version")) {
    const int64_t version = want.config_version >= 1 ? want.config_version : kCurrentConfigVersion;
    text = replaceTOMLTopLevelField(text, "config_version", Sprintf("config_version = %d\n", version));
  }
  if (text == existing) return std::optional<std::string>(std::move(text));
  const Error unreadable =
      scope == "delta" ? checkReadsBack(text, cfg, scope, path) : checkReadsBackAs(text, wanted, scope, path);
  if (unreadable) return std::optional<std::string>();
  return std::optional<std::string>(std::move(text));
}

Error saveProjectIncrementalLocked(const Config& cfg, std::string_view path_in) {
  if (TrimSpace(path_in).empty()) return Error::New("save: empty config path");
  const std::string path(path_in);
  const std::string existing = TRY(ReadSettingsText(path));
  const Config before = TRY(DecodeExisting(existing, path));
  TRY(checkProjectSecrets(cfg, before, path));
  if (TrimSpace(existing).empty()) return writeConfigFileLocked(path, RenderTOMLForScope(&cfg, "project"));
  std::optional<std::string> edited = TRY(editKeysLocked(cfg, before, existing, "delta", path));
  if (!edited) edited = TRY(mergeProjectText(cfg, existing, path));
  if (!edited || *edited == existing) return {};
  return writeConfigFileLocked(path, *edited);
}

}  // namespace detail

Result<Config> LoadFileForEdit(const std::string& path) {
  return detail::loadForEditStrict(path, false);
}

Error EditSettingsFile(const std::string& path, const std::function<Error(Config&)>& change) {
  return WithFileWriteLock(path, [&]() -> Error {
    Config cfg = TRY(LoadFileForEdit(path));
    TRY(change(cfg));
    return SaveToLocked(cfg, path);
  });
}

Error EditSettingsFileIfChanged(const std::string& path, const std::function<Result<bool>(Config&)>& change) {
  return WithFileWriteLock(path, [&]() -> Error {
    Config cfg = TRY(LoadFileForEdit(path));
    if (!TRY(change(cfg))) return {};
    return SaveToLocked(cfg, path);
  });
}

Error SaveForRoot(std::string_view root, const std::function<Error(Config&)>& change) {
  const std::string project = detail::workspaceFile(root, "kestrune.toml");
  Result<pathaudit::FileInfo> st = pathaudit::Stat(project);
  if (st || !fileutil::IsNotExist(st.error())) {
    if (!st) return i18n::SayError(i18n::text::kConfigSaveFmt, project, st.error());
    return EditSettingsFile(project, change);
  }
  const std::string user = UserConfigPath();
  if (user.empty()) return EditSettingsFile(project, change);
  // The configuration home holds the private settings and credentials.
  TRY(fileutil::MkdirAllPath(filepath::Dir(user), 0700));
  return EditSettingsFile(user, change);
}

Result<std::string> UserFileSaveText(const Config& cfg, std::string_view existing, std::string_view path) {
  const Config before = TRY(detail::DecodeExisting(existing, path));
  if (!TrimSpace(existing).empty()) {
    std::optional<std::string> edited = TRY(detail::editKeysLocked(cfg, before, existing, "user", path));
    if (edited) return *edited;
  }
  // A new file, or one whose layout the line editor cannot follow: the whole
  // commented rendering.
  std::string text = RenderTOMLForScope(&cfg, "user");
  TRY(detail::checkReadsBack(text, cfg, "user", path));
  return text;
}

Error SaveToLocked(const Config& cfg, std::string_view path) {
  if (!detail::isUserConfigPath(path)) return detail::saveProjectIncrementalLocked(cfg, path);
  const std::string existing = TRY(detail::ReadSettingsText(std::string(path)));
  const std::string text = TRY(UserFileSaveText(cfg, existing, path));
  if (!existing.empty() && text == existing) return {};
  return detail::writeConfigFileLocked(path, text);
}

Error SaveTo(const Config& cfg, std::string_view path) {
  return WithFileWriteLock(path, [&] { return SaveToLocked(cfg, path); });
}

Error SaveToScope(const Config& cfg, std::string_view path, std::string_view scope) {
  if (TrimSpace(path).empty()) return Error::New("save: empty config path");
  return WithFileWriteLock(path, [&]() -> Error {
    const std::string existing = TRY(detail::ReadSettingsText(std::string(path)));
    const Config before = TRY(detail::DecodeExisting(existing, path));
    if (!detail::isUserConfigPath(path)) TRY(detail::checkProjectSecrets(cfg, before, path));
    const std::string text = RenderTOMLForScope(&cfg, scope);
    TRY(detail::checkReadsBack(text, cfg, scope, path));
    return detail::writeConfigFileLocked(path, text);
  });
}

Error WriteFile(const Config& cfg, std::string_view path) {
  return SaveToScope(cfg, path, detail::isUserConfigPath(path) ? "user" : "project");
}

}  // namespace kestrune::config
