// Which names are credentials for a workspace, keeping them out of child
// environments, loading the store, and the store mode setting.
#include <algorithm>

#include "base/env.h"
#include "base/strings.h"
#include "config/credentials.h"
#include "config/dotenv.h"
#include "config/layering.h"
#include "config/normalize.h"
#include "config/paths.h"
#include "config/roots.h"
#include "i18n/shown.h"

namespace kestrune::config {
namespace {

std::string ProjectPath(std::string_view root, std::string_view name) {
  return detail::workspaceFile(root, name);
}

// Keeps the names in first-seen order without repeats. A blank name is dropped, so callers may
// pass an empty result straight in. The comparison is case-sensitive: "Key" and "KEY" are two
// names.
void AddName(std::vector<std::string>& names, std::string_view name) {
  const std::string_view trimmed = strings::TrimSpace(name);
  if (trimmed.empty() || std::find(names.begin(), names.end(), trimmed) != names.end()) return;
  names.emplace_back(trimmed);
}

}  // namespace

// Fails as a whole when the settings or the credentials file can't be read, since a caller
// filtering an environment with a partial list would let the unlisted names through. With no
// credentials path, the names from the settings alone are the answer.
Result<std::vector<std::string>> CredentialEnvNamesForRoot(std::string_view root) {
  detail::TOMLFileSet files;
  Result<std::vector<std::string>> configured = detail::credentialEnvNamesForRoot(root, files);
  if (!configured)
    return Fail(i18n::KeptEnglishError(i18n::text::kConfigSecretNamesSettingsFmt, configured.error()));
  std::vector<std::string> names = std::move(*configured);
  if (const std::string path = UserCredentialsPath(); !path.empty()) {
    Result<std::vector<std::string>> lines = detail::readCredentialLines(path);
    if (!lines) return Fail(i18n::KeptEnglishError(i18n::text::kConfigSecretNamesStoredFmt, lines.error()));
    for (const std::string& line : *lines) {
      // Both parsers give "" for a line that is not theirs, which AddName drops. A cleared name
      // still counts, so a key of that name exported in the shell stays filtered after its
      // removal.
      AddName(names, detail::credentialLineName(line));
      AddName(names, detail::clearedMarkerName(line));
    }
  }
  // The configured names arrive sorted, but those from the file were appended behind them.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> FilterCredentialEnv(const std::vector<std::string>& entries,
                                             const std::vector<std::string>& names) {
  return detail::filterCredentialEnvForOS(entries, names, "linux");
}

namespace detail {

std::string normalizeCredentialsStore(std::string_view mode) {
  std::string m = normalized(mode);
  return m == "file" || m == "keyring" ? m : "auto";
}

std::string credentialsStoreMode(TOMLFileSet& files) {
  const std::string user = UserConfigPath();
  Result<const TOMLFileSet::Alone*> alone =
      user.empty() ? Result<const TOMLFileSet::Alone*>(nullptr) : files.DecodeAlone(user);
  // A failed decode counts like an unset value, so a broken user file gives "auto" unless the
  // environment variable decides. The chosen string is a temporary that lives until the call
  // returns; keeping a view of it in a local would dangle.
  return credentialsStoreModeFor(alone && *alone ? (*alone)->cfg.credentials_store : "");
}

std::string credentialsStoreModeFor(std::string_view user_value) {
  // A blank variable counts as unset. A non-blank one decides even when unknown: "vault" gives
  // "auto" and the user's value is not looked at.
  if (std::optional<std::string> env = Getenv("KESTRUNE_CREDENTIALS_STORE");
      env && !strings::TrimSpace(*env).empty()) {
    return normalizeCredentialsStore(*env);
  }
  return normalizeCredentialsStore(user_value);
}

std::string credentialsStoreMode() {
  TOMLFileSet files;
  return credentialsStoreMode(files);
}

Result<std::vector<std::string>> credentialEnvNamesForRoot(std::string_view root, TOMLFileSet& files) {
  std::vector<std::string> paths;
  if (std::string user = UserConfigPath(); !user.empty()) paths.push_back(std::move(user));
  // The project file goes last, so the backward walk in layered meets it first.
  paths.push_back(ProjectPath(root, "kestrune.toml"));
  // Each file is decoded once per pass, alone; a key takes its value from the last
  // file that names it, as decoding the files one over the other would give.
  std::vector<const TOMLFileSet::Alone*> layers;
  for (const std::string& path : paths) {
    const TOMLFileSet::File& f = files.Get(path);
    // An absent file is an ordinary case and must be skipped before the error check; a file with
    // an error fails the whole call.
    if (f.missing) continue;
    if (f.err) return Fail(f.err);
    if (const TOMLFileSet::Alone* alone = TRY(files.DecodeAlone(path))) layers.push_back(alone);
  }
  static const Config defaults = Default();  // never changes: built once
  // Picks by whether a file names the key, not by its value: a key written as "" still wins over
  // earlier files. It returns a reference, so field must return one too, into a layer or the
  // static defaults, both of which outlive the call.
  auto layered = [&](std::string_view key, auto field) -> const auto& {
    for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
      if ((*it)->keys.contains(std::string(key))) return field((*it)->cfg);
    }
    return field(defaults);
  };
  // Without providers in either file the defaults' providers stay, as loading keeps
  // them: their keys are credentials of this workspace too.
  MergedProviders merged = TRY(mergeTOMLProviders(paths, files));
  // Only the fields credentialEnvNames reads are filled. A new secret field has to be added in
  // both places.
  BotConfig bot;
  bot.qq.app_secret_env = layered(
      "bot.qq.app_secret_env", [](const Config& c) -> auto& { return c.bot.qq.app_secret_env; });
  bot.feishu.app_secret_env = layered(
      "bot.feishu.app_secret_env", [](const Config& c) -> auto& { return c.bot.feishu.app_secret_env; });
  bot.weixin.token_env = layered(
      "bot.weixin.token_env", [](const Config& c) -> auto& { return c.bot.weixin.token_env; });
  // The list comes whole from one file: two user connections and one project connection give just
  // the project's one.
  bot.connections = layered(
      "bot.connections", [](const Config& c) -> auto& { return c.bot.connections; });
  return credentialEnvNames(merged.defined ? merged.providers : defaults.providers, bot);
}

std::vector<std::string> credentialEnvNames(const std::vector<ProviderEntry>& providers,
                                            const BotConfig& bot) {
  std::vector<std::string> names;
  for (const ProviderEntry& p : providers) AddName(names, p.api_key_env);
  AddName(names, bot.qq.app_secret_env);
  AddName(names, bot.feishu.app_secret_env);
  AddName(names, bot.weixin.token_env);
  for (const BotConnectionConfig& c : bot.connections) {
    AddName(names, c.credential.app_secret_env);
    AddName(names, c.credential.token_env);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Walks the entries backwards so the first sighting of a key is its last assignment, then reverses
// again to restore the order. With no names, "A=1", "C=2", "A=3" becomes "C=2", "A=3". Keys match
// regardless of case on Windows alone.
std::vector<std::string> filterCredentialEnvForOS(const std::vector<std::string>& entries,
                                                  const std::vector<std::string>& names,
                                                  std::string_view os) {
  const bool windows = os == "windows";
  auto fold = [windows](std::string_view s) { return windows ? strings::ToLower(s) : std::string(s); };
  std::set<std::string> secret;
  for (const std::string& name : names) {
    const std::string_view trimmed = strings::TrimSpace(name);
    if (!trimmed.empty()) secret.insert(fold(trimmed));
  }
  std::set<std::string> kept_keys;
  // Pointers into entries, which stays unchanged during the call; strings are copied once, for the
  // result.
  std::vector<const std::string*> kept;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const std::string_view entry = *it;
    // Windows keeps per-drive directories in entries like "=C:=C:\dir".
    const size_t eq = windows && entry.starts_with("=") ? entry.find('=', 1) : entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = fold(entry.substr(0, eq));
    // The secret test must come first, because the insert moves key away.
    if (secret.contains(key) || !kept_keys.insert(std::move(key)).second) continue;
    kept.push_back(&*it);
  }
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) out.push_back(**it);
  return out;
}

CredentialsFile readCredentialsFile() {
  CredentialsFile out{UserCredentialsPath(), std::nullopt};
  if (!out.path.empty()) out.file = readDotEnvFile(out.path);
  return out;
}

void loadCredentialStoreForNames(const Result<std::vector<std::string>>& names,
                                 const CredentialsFile* credentials) {
  static std::once_flag installed;
  // Runs before the early return, so key lookups get installed even when the workspace names no
  // credentials or its settings failed to read.
  std::call_once(installed, InstallCredentialStoreLookup);
  // Leaves the store's earlier contents as they are, whereas Load below replaces them.
  if (!names || names->empty()) return;
  // Stays empty when the caller supplies the file, so one pass does not read it twice.
  const CredentialsFile read = credentials ? CredentialsFile{} : readCredentialsFile();
  const CredentialsFile& file = credentials ? *credentials : read;
  if (!file.path.empty()) Credentials().Load(file.path, file.file);
}

void loadCredentialStoreForRoot(std::string_view root, TOMLFileSet& files) {
  loadCredentialStoreForNames(credentialEnvNamesForRoot(root, files), nullptr);
}

std::optional<StringMap> loadDotEnvForRoot(std::string_view root, TOMLFileSet& files) {
  std::optional<StringMap> project = loadProjectDotEnvForExpansion(root);
  loadCredentialStoreForRoot(root, files);
  return project;
}

std::optional<StringMap> loadDotEnvForRoot(std::string_view root) {
  TOMLFileSet files;
  return loadDotEnvForRoot(root, files);
}

}  // namespace detail
}  // namespace kestrune::config
