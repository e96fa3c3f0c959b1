/*
 * Maps the words for a token mode to one of two names, picks the built-ins of an economy session
 * and adds tools to a registry while collecting their names.
 */
#include "boot/economy.h"

#include <algorithm>
#include <array>
#include <set>

#include "base/strings.h"

namespace kestrune::boot {
namespace {

// The size must match the names: with fewer names the spare slots would be empty strings, and a
// blank configured name would then match one.
constexpr std::array<std::string_view, 15> kEconomyBuiltins = {
    "bash", "bash_output", "code_index", "complete_step", "edit_file",  "glob", "grep",      "kill_shell",
    "ls",   "move_file",   "multi_edit", "read_file",     "todo_write", "wait", "write_file"};

bool isEconomyBuiltin(std::string_view name) {
  return std::find(kEconomyBuiltins.begin(), kEconomyBuiltins.end(), name) != kEconomyBuiltins.end();
}

}  // namespace

std::string NormalizeTokenMode(std::string_view mode) {
  static const std::set<std::string, std::less<>> kEconomyWords = {"eco",    "low",     "lite",   "save",
                                                                   "saving", "economy", "minimal"};
  std::string word = strings::ToLower(strings::TrimSpace(mode));
  return std::string(kEconomyWords.contains(word) ? kTokenModeEconomy : kTokenModeFull);
}

std::vector<std::string> tokenEconomyBuiltins(const std::vector<std::string>& enabled) {
  // Only an empty input means the full set; a list whose names are all filtered out gives an empty
  // result.
  if (enabled.empty()) return {kEconomyBuiltins.begin(), kEconomyBuiltins.end()};
  std::vector<std::string> out;
  for (const auto& e : enabled) {
    std::string name(strings::TrimSpace(e));
    if (isEconomyBuiltin(name) && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  return out;
}

std::vector<std::string> addTools(tool::Registry& registry, const std::vector<tool::ToolPtr>& tools) {
  std::vector<std::string> names;
  for (const auto& t : tools) {
    if (!t) continue;
    names.push_back(t->Name());
    registry.Add(t);
  }
  // Sorts only the returned names; the registry has already received the tools in the given order.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kestrune::boot
