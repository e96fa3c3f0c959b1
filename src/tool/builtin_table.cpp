/*
 * Keeps the built-ins in one ordered map, whose key order makes Builtins() sorted without a
 * sorting step.
 */
#include "tool/builtin_table.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace kestrune::tool {
namespace {

std::map<std::string, ToolPtr, std::less<>>& table() {
  // Allocated once and never freed, so the table stays usable while other static objects are
  // destroyed at exit.
  static auto* builtins = new std::map<std::string, ToolPtr, std::less<>>();
  return *builtins;
}

}  // namespace

void RegisterBuiltin(ToolPtr t) {
  // Copied before t is moved from, as the error message below still needs it.
  std::string name = t->Name();
  auto [it, inserted] = table().emplace(name, std::move(t));
  if (!inserted) {
    std::fprintf(stderr, "tool: duplicate built-in %s\n", name.c_str());
    std::abort();
  }
}

std::vector<ToolPtr> Builtins() {
  std::vector<ToolPtr> out;
  for (const auto& [name, t] : table()) out.push_back(t);
  return out;
}

ToolPtr LookupBuiltin(std::string_view name) {
  auto it = table().find(name);
  return it == table().end() ? nullptr : it->second;
}

}  // namespace kestrune::tool
