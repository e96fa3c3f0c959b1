/*
 * Gathers the names of environment variables that hold secrets into one sorted set, so that a name
 * found in several places appears once. WithheldEnvNamesForRoot starts from the built-in settings,
 * adds what the user's and the root's settings files name, then the keys of the credentials file,
 * and last the root's credential names. Any step that fails ends the whole call, so a caller gets
 * the full list or an error, not a shorter list.
 */
#include "config/withheld_env.h"

#include <set>

#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"
#include "config/credentials.h"
#include "config/decode.h"
#include "config/dotenv.h"
#include "config/roots.h"
#include "fileutil/os_error.h"
#include "i18n/shown.h"
#include "pathaudit/pathaudit.h"

namespace kestrune::config {
namespace {

// The file's text, or nullopt when there is none.
Result<std::optional<std::string>> readOptional(const std::string& path) {
  if (path.empty()) return std::optional<std::string>();
  auto text = pathaudit::ReadFile(path);
  if (text) return std::optional<std::string>(*std::move(text));
  // Only absence counts as no file. Any other failure, such as a denied read, is passed up,
  // because the names in that file would otherwise go missing unnoticed.
  if (fileutil::IsNotExist(text.error())) return std::optional<std::string>();
  return Fail(text.error());
}

Error addSettingsNames(const std::string& path, std::set<std::string>& names) {
  auto text = TRY(readOptional(path));
  if (!text) return {};
  // Each file on its own, over the defaults: a project list of providers replaces
  // the user's list when the files are layered, but both lists name secrets.
  Config cfg = Default();
  if (Error err = DecodeTOML(*text, cfg)) return i18n::KeptEnglishError(i18n::text::kConfigSecretNamesFileFmt, path, err);
  for (auto& name : SecretEnvNames(cfg)) names.insert(std::move(name));
  return {};
}

// Takes the keys alone; the values are not kept.
Error addStoredNames(const std::string& path, std::set<std::string>& names) {
  auto text = TRY(readOptional(path));
  if (!text) return {};
  auto pairs = ParseDotEnv(*text);
  if (!pairs) return i18n::KeptEnglishError(i18n::text::kConfigSecretNamesFileFmt, path, pairs.error());
  for (const auto& [key, value] : *pairs) {
    std::string name(strings::TrimSpace(key));
    if (!name.empty()) names.insert(std::move(name));
  }
  return {};
}

}  // namespace

std::vector<std::string> SecretEnvNames(const Config& cfg) {
  std::set<std::string> names;
  // Trims before inserting, so "KEY_A " and "KEY_A" end as one name, and a provider without a key
  // variable adds nothing.
  auto add = [&](std::string_view name) {
    name = strings::TrimSpace(name);
    if (!name.empty()) names.emplace(name);
  };
  for (const auto& p : cfg.providers) add(p.api_key_env);
  for (const auto& p : cfg.shadowed_project_providers) add(p.api_key_env);
  const BotConfig& bot = cfg.bot;
  add(bot.control.token_env);
  add(bot.qq.app_secret_env);
  add(bot.feishu.app_secret_env);
  add(bot.weixin.token_env);
  for (const auto& c : bot.connections) {
    add(c.credential.app_secret_env);
    add(c.credential.token_env);
  }
  // Added whatever cfg holds, so the result is never empty.
  add(kKnowledgeAuditKeyEnv);
  return {names.begin(), names.end()};
}

Result<std::vector<std::string>> WithheldEnvNamesForRoot(std::string_view root) {
  std::set<std::string> names;
  // Added on their own because a file's provider list can replace the built-in one.
  for (auto& name : SecretEnvNames(Default())) names.insert(std::move(name));
  const std::string base = root.empty() ? "." : filepath::Clean(root);
  for (const std::string& path : {UserConfigPath(), filepath::Join(base, "kestrune.toml")}) {
    if (Error err = addSettingsNames(path, names))
      return Fail(i18n::KeptEnglishError(i18n::text::kConfigSecretNamesSettingsFmt, err));
  }
  if (Error err = addStoredNames(UserCredentialsPath(), names)) {
    return Fail(i18n::KeptEnglishError(i18n::text::kConfigSecretNamesStoredFmt, err));
  }
  // The layered names and the names the credentials file marks as cleared.
  for (auto& name : TRY(CredentialEnvNamesForRoot(root))) names.insert(std::move(name));
  return std::vector<std::string>(names.begin(), names.end());
}

}  // namespace kestrune::config
