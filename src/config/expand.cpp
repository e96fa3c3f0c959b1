#include "config/expand.h"

#include <algorithm>

#include "base/env.h"
#include "base/strings.h"
#include "config/api_key.h"
#include "config/presets.h"

namespace kestrune::config {
namespace {

bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

struct Reference {
  std::string_view name;
  std::optional<std::string_view> fallback;
  size_t end = 0;  // one past the closing brace
};

// The reference that starts at text[pos] ("${"), if the text there is one.
std::optional<Reference> MatchReference(std::string_view text, size_t pos) {
  size_t i = pos + 2;
  if (i >= text.size() || !IsNameStart(text[i])) return std::nullopt;
  const size_t name_begin = i;
  while (i < text.size() && IsNameChar(text[i])) ++i;
  Reference ref;
  ref.name = text.substr(name_begin, i - name_begin);
  if (i < text.size() && text[i] == '}') {
    ref.end = i + 1;
    return ref;
  }
  if (text.substr(i, 2) != ":-") return std::nullopt;
  const size_t close = text.find('}', i + 2);
  if (close == std::string_view::npos) return std::nullopt;
  ref.fallback = text.substr(i + 2, close - i - 2);
  ref.end = close + 1;
  return ref;
}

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

std::string ExpandVars(std::string_view text) {
  return detail::expandVarsWithLookup(text, detail::processLookup);
}

namespace detail {

std::string expandVarsWithLookup(std::string_view text, const VarLookup& lookup) {
  if (!strings::Contains(text, "${")) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = text.find("${", pos);
    if (start == std::string_view::npos) break;
    const std::optional<Reference> ref = MatchReference(text, start);
    if (!ref) {
      out.append(text.substr(pos, start + 1 - pos));
      pos = start + 1;
      continue;
    }
    out.append(text.substr(pos, start - pos));
    if (std::optional<std::string> value = lookup(ref->name)) {
      out += *value;
    } else if (ref->fallback) {
      out.append(*ref->fallback);
    }
    pos = ref->end;
  }
  out.append(text.substr(pos));
  return out;
}

std::optional<std::string> processLookup(std::string_view name) {
  std::optional<std::string> value = Getenv(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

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
