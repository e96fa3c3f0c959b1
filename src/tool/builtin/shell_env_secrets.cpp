/*
 * Filters an environment list in two passes: the first notes the index of each key's last entry,
 * the second copies the entries at those indexes unless their key is withheld.
 */
#include "tool/builtin/shell_env_secrets.h"

#include <unordered_map>
#include <unordered_set>

#include "base/strings.h"

namespace kestrune::tool::builtin {
namespace {

std::string_view keyOf(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

}  // namespace

std::vector<std::string> FilterCredentialEnv(const std::vector<std::string>& env,
                                             const std::vector<std::string>& names) {
  std::unordered_set<std::string_view> withheld;
  std::vector<std::string> trimmed;
  trimmed.reserve(names.size());
  // The set below holds views into these strings, so the vector must be complete before the first
  // insert and stay unchanged afterwards.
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
    // For A=1, B=2, A=3 the last index of A is 2, so entry 0 is skipped and the result is B=2,
    // A=3.
    if (last[key] != i || withheld.contains(key)) continue;
    out.push_back(env[i]);
  }
  return out;
}

}  // namespace kestrune::tool::builtin
