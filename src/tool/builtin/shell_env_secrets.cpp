#include "tool/builtin/shell_env_secrets.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"
#include "config/decode.h"
#include "config/dotenv.h"
#include "config/roots.h"
#include "fileutil/os_error.h"
#include "pathaudit/pathaudit.h"

namespace kestrune::tool::builtin {
namespace {

// The file's text, or nullopt when there is none.
Result<std::optional<std::string>> readOptional(const std::string& path) {
  if (path.empty()) return std::optional<std::string>();
  auto text = pathaudit::ReadFile(path);
  if (text) return std::optional<std::string>(*std::move(text));
  if (fileutil::IsNotExist(text.error())) return std::optional<std::string>();
  return Fail(text.error());
}

Error addSettingsNames(const std::string& path, std::set<std::string>& names) {
  auto text = TRY(readOptional(path));
  if (!text) return {};
  // Each file on its own, over the defaults: a project list of providers replaces
  // the user's list when the files are layered, but both lists name secrets.
  config::Config cfg = config::Default();
  if (Error err = config::DecodeTOML(*text, cfg)) return Errorf("%s: %w", path, err);
  for (auto& name : SecretEnvNames(cfg)) names.insert(std::move(name));
  return {};
}

Error addStoredNames(const std::string& path, std::set<std::string>& names) {
  auto text = TRY(readOptional(path));
  if (!text) return {};
  auto pairs = config::ParseDotEnv(*text);
  if (!pairs) return Errorf("%s: %w", path, pairs.error());
  for (const auto& [key, value] : *pairs) {
    std::string name(strings::TrimSpace(key));
    if (!name.empty()) names.insert(std::move(name));
  }
  return {};
}

std::string_view keyOf(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

}  // namespace

std::vector<std::string> SecretEnvNames(const config::Config& cfg) {
  std::set<std::string> names;
  auto add = [&](std::string_view name) {
    name = strings::TrimSpace(name);
    if (!name.empty()) names.emplace(name);
  };
  for (const auto& p : cfg.providers) add(p.api_key_env);
  for (const auto& p : cfg.shadowed_project_providers) add(p.api_key_env);
  const config::BotConfig& bot = cfg.bot;
  add(bot.control.token_env);
  add(bot.qq.app_secret_env);
  add(bot.feishu.app_secret_env);
  add(bot.weixin.token_env);
  for (const auto& c : bot.connections) {
    add(c.credential.app_secret_env);
    add(c.credential.token_env);
  }
  add(kKnowledgeAuditKeyEnv);
  return {names.begin(), names.end()};
}

Result<std::vector<std::string>> CredentialEnvNamesForRoot(std::string_view root) {
  std::set<std::string> names;
  for (auto& name : SecretEnvNames(config::Default())) names.insert(std::move(name));
  const std::string base = root.empty() ? "." : filepath::Clean(root);
  for (const std::string& path : {config::UserConfigPath(), filepath::Join(base, "kestrune.toml")}) {
    if (Error err = addSettingsNames(path, names))
      return Fail(Errorf("read credential configuration inventory: %w", err));
  }
  if (Error err = addStoredNames(config::UserCredentialsPath(), names)) {
    return Fail(Errorf("read stored credential inventory: %w", err));
  }
  return std::vector<std::string>(names.begin(), names.end());
}

std::vector<std::string> FilterCredentialEnv(const std::vector<std::string>& env,
                                             const std::vector<std::string>& names) {
  std::unordered_set<std::string_view> withheld;
  std::vector<std::string> trimmed;
  trimmed.reserve(names.size());
  for (const auto& name : names) trimmed.emplace_back(strings::TrimSpace(name));
  for (const auto& name : trimmed) withheld.insert(name);
  std::unordered_map<std::string_view, size_t> last;
  for (size_t i = 0; i < env.size(); ++i) {
    if (env[i].find('=') == std::string::npos) continue;
    last[keyOf(env[i])] = i;
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < env.size(); ++i) {
    if (env[i].find('=') == std::string::npos) continue;
    std::string_view key = keyOf(env[i]);
    if (last[key] != i || withheld.contains(key)) continue;
    out.push_back(env[i]);
  }
  return out;
}

}  // namespace kestrune::tool::builtin
