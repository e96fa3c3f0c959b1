/*
 * Derives the reduced tool registries that sub-agents and the planner work with. Each builder
 * merges lists of denied names into one set, walks the candidate names, and adds the tools that
 * pass to a new registry, so the parent keeps its own contents. Read-only builders also test the
 * tool itself, because a name alone does not show whether it writes.
 */
#include "agent/subagent/registry.h"

#include <algorithm>
#include <set>

#include "agent/subagent/registry_bash.h"
#include "agent/subagent/run_depth.h"

namespace kestrune::agent {
namespace {

using NameSet = std::set<std::string, std::less<>>;

// The lists overlap, for example "wait" is both a background and an interactive tool; the set
// absorbs the repeats.
void addAll(NameSet& set, std::span<const std::string_view> names) {
  for (auto n : names) set.emplace(n);
}

std::vector<std::string> toVector(const NameSet& set) { return {set.begin(), set.end()}; }

// A whitelist is returned as given and may name tools the registry lacks, so callers check what
// Get returns. They also apply the denied names afterwards, so a whitelist cannot bring a denied
// tool back.
std::vector<std::string> candidates(const tool::Registry& registry, std::span<const std::string> whitelist) {
  if (!whitelist.empty()) return {whitelist.begin(), whitelist.end()};
  return registry.Names();
}

// Read-only in a way the system can trust: MCP tools only claim it.
bool trustedReadOnly(const tool::Tool& t) { return t.ReadOnly() && !tool::UntrustedReadOnly(t); }

// With a limit that normalises to 2, depth 1 may still delegate and depth 2 may not.
bool atDepthLimit(int64_t depth, int64_t max_depth) { return depth >= NormalizeMaxSubagentDepth(max_depth); }

}  // namespace

std::vector<std::string> SubagentMetaTools() {
  std::vector<std::string> out(std::begin(kRecursiveSubagentTools), std::end(kRecursiveSubagentTools));
  out.insert(out.end(), std::begin(kSubagentBoundaryTools), std::end(kSubagentBoundaryTools));
  return out;
}

RegistryPtr FilterRegistry(const RegistryPtr& registry, std::span<const std::string> whitelist,
                           std::span<const std::string> denied) {
  auto out = tool::NewRegistry();
  if (!registry) return out;
  NameSet deny(denied.begin(), denied.end());
  for (const std::string& name : candidates(*registry, whitelist)) {
    if (deny.contains(name)) continue;
    if (tool::ToolPtr t = registry->Get(name)) out->Add(std::move(t));
  }
  return out;
}

RegistryPtr FilterReadOnlyRegistry(const RegistryPtr& registry, std::span<const std::string> denied) {
  auto out = tool::NewRegistry();
  if (!registry) return out;
  NameSet deny(denied.begin(), denied.end());
  for (const std::string& name : registry->Names()) {
    if (deny.contains(name)) continue;
    tool::ToolPtr t = registry->Get(name);
    if (t && trustedReadOnly(*t)) out->Add(std::move(t));
  }
  return out;
}

RegistryPtr SubagentToolRegistryForDepth(const RegistryPtr& registry, std::span<const std::string> whitelist,
                                         int64_t depth, int64_t max_depth) {
  NameSet denied;
  addAll(denied, kSubagentBoundaryTools);
  if (atDepthLimit(depth, max_depth)) addAll(denied, kRecursiveSubagentTools);
  addAll(denied, kSubagentBackgroundTools);
  RegistryPtr out = FilterRegistry(registry, whitelist, toVector(denied));
  // Wraps bash only if it passed the whitelist and the parent has it; the parent's registry keeps
  // the unwrapped tool.
  if (tool::ToolPtr bash = out->Get("bash")) out->Add(ForegroundOnlyBash(std::move(bash)));
  return out;
}

RegistryPtr ReadOnlySubagentToolRegistryForDepth(const RegistryPtr& registry,
                                                 std::span<const std::string> whitelist, int64_t depth,
                                                 int64_t max_depth, std::string_view workspace_root) {
  auto out = tool::NewRegistry();
  if (!registry) return out;
  NameSet denied;
  addAll(denied, kSubagentBoundaryTools);
  // Below the limit only the delegation tools that give a writer go, which leaves
  // "read_only_task", "read_only_skill" and "read_skill" to the read-only check below.
  addAll(denied, atDepthLimit(depth, max_depth) ? std::span<const std::string_view>(kRecursiveSubagentTools)
                                                : std::span<const std::string_view>(kWriterDelegationTools));
  addAll(denied, kSubagentBackgroundTools);
  addAll(denied, kReadOnlyInteractiveTools);
  addAll(denied, kReadOnlyConnectorTools);
  for (const std::string& name : candidates(*registry, whitelist)) {
    if (denied.contains(name)) continue;
    tool::ToolPtr t = registry->Get(name);
    if (!t) continue;
    // Tested by name before the read-only check, which would drop a bash tool that can write; the
    // wrapper is what limits it here.
    if (name == "bash") {
      out->Add(ReadOnlyBash(std::move(t), workspace_root));
    } else if (trustedReadOnly(*t)) {
      out->Add(std::move(t));
    }
  }
  return out;
}

// Takes no depth: delegation is denied to the planner at every level.
RegistryPtr PlannerToolRegistry(const RegistryPtr& registry) {
  NameSet denied;
  addAll(denied, kRecursiveSubagentTools);
  addAll(denied, kSubagentBoundaryTools);
  addAll(denied, kReadOnlyInteractiveTools);
  return FilterReadOnlyRegistry(registry, toVector(denied));
}

}  // namespace kestrune::agent
