#include "config/expand.h"

#include <algorithm>

#include "base/env.h"
#include "base/strings.h"
#include "config/api_key.h"
#include "config/presets.h"

namespace kestrune::config {
namespace {

// The key variables of the built-in providers and the presets.
const std::set<std::string>& ProviderKeyVariables() {
  static const std::set<std::string> names = [] {
    std::set<std::string> out;
    for (const ProviderEntry& p : Default().providers) out.emplace(strings::TrimSpace(p.api_key_env));
    for (const ProviderPreset& preset : CuratedProviderPresets()) {
      for (const ProviderEntry& p : preset.entries) out.emplace(strings::TrimSpace(p.api_key_env));
    }
    out.erase("");
    return out;
  }();
  return names;
}

bool HasSecretWord(std::string_view name) {
  const std::string upper = strings::ToUpper(name);
  static constexpr std::string_view kWords[] = {"KEY",        "TOKEN", "SECRET",  "PASSWORD", "PASSWD",
                                                "CREDENTIAL", "AUTH",  "SESSION", "COOKIE"};
  return std::any_of(std::begin(kWords), std::end(kWords),
                     [&upper](std::string_view w) { return upper.find(w) != std::string::npos; });
}

// What an untrusted workspace's values may expand: where the user is, never what.
bool IsHarmlessVariable(std::string_view name) {
  static constexpr std::string_view kNames[] = {"HOME", "USER", "LOGNAME", "PWD", "TMPDIR"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

}  // namespace

ValueScope ScopeOf(const Config& cfg, std::string_view key) {
  return cfg.project_keys.contains(std::string(key)) ? ValueScope::kProject : ValueScope::kUser;
}

namespace detail {

bool mayNameCredential(std::string_view name, const std::set<std::string>* known) {
  if (known && known->contains(std::string(name))) return true;
  return HasSecretWord(name) || ProviderKeyVariables().contains(std::string(name));
}

VarLookup scopedLookup(const StringMap& env, const std::set<std::string>* withheld, ValueScope scope,
                       std::string workspace_root) {
  return [&env, withheld, scope,
          root = std::move(workspace_root)](std::string_view name) -> std::optional<std::string> {
    if (name == kWorkspaceRootVar && !root.empty()) return root;
    if (withheld && withheld->contains(std::string(name))) return std::nullopt;
    if (scope != ValueScope::kUser) {
      if (mayNameCredential(name, withheld)) return std::nullopt;
      if (scope == ValueScope::kUntrustedProject) {
        return IsHarmlessVariable(name) ? processLookup(name) : std::nullopt;
      }
    } else if (std::optional<StoredCredential> stored = LookupStoredCredential(name)) {
      // Credentials live in the store, not the environment; the user's own values
      // may still name them.
      return std::move(stored->value);
    }
    if (std::optional<std::string> value = Getenv(name)) {
      if (value->empty()) return std::nullopt;
      return value;
    }
    auto it = env.find(std::string(name));
    if (it == env.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
}

std::string expandVars(const Config* cfg, std::string_view text, ValueScope scope) {
  if (!cfg) return ExpandVars(text);
  if (scope == ValueScope::kProject && !cfg->workspace_trusted) scope = ValueScope::kUntrustedProject;
  const std::set<std::string>* withheld = scope != ValueScope::kUser ? &cfg->credential_names : nullptr;
  return expandVarsWithLookup(text, scopedLookup(cfg->expansion_env, withheld, scope, cfg->workspace_root));
}

std::string expandVarsForKey(const Config& cfg, std::string_view key, std::string_view text) {
  return expandVars(&cfg, text, ScopeOf(cfg, key));
}

StringMap expandMap(const StringMap& m, const VarLookup& lookup) {
  if (m.empty()) return m;
  StringMap out;
  for (const auto& [k, v] : m) out.emplace(k, expandVarsWithLookup(v, lookup));
  return out;
}

}  // namespace detail
}  // namespace kestrune::config
