#include "loginpath/env_list.h"

#include <unordered_set>

#include "base/format.h"
#include "base/strings.h"

namespace kestrune::loginpath {
namespace {

bool envKeyEqual(std::string_view entry, std::string_view key) {
  return entry.size() > key.size() && entry[key.size()] == '=' && strings::HasPrefix(entry, key);
}

}  // namespace

std::optional<std::string> envValue(const std::vector<std::string>& env, std::string_view key) {
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (envKeyEqual(*it, key)) return it->substr(key.size() + 1);
  }
  return std::nullopt;
}

std::vector<std::string> setEnvValue(const std::vector<std::string>& env, std::string_view key,
                                     std::string_view value) {
  std::vector<std::string> out;
  bool set = false;
  for (const auto& entry : env) {
    if (!envKeyEqual(entry, key)) {
      out.push_back(entry);
    } else if (!set) {
      out.push_back(Sprintf("%s=%s", key, value));
      set = true;
    }
  }
  if (!set) out.push_back(Sprintf("%s=%s", key, value));
  return out;
}

std::string mergePathLists(std::string_view first, std::string_view second) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (std::string_view list : {first, second}) {
    if (list.empty()) continue;
    for (const auto& part : strings::Split(list, ":")) {
      std::string element(strings::TrimSpace(part));
      if (!element.empty() && seen.insert(element).second) out.push_back(std::move(element));
    }
  }
  return strings::Join(out, ":");
}

}  // namespace kestrune::loginpath
