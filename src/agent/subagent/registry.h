// The tool registries of sub-agents. A sub-agent never gets its parent's registry as
// it is: each delegation path derives a new one that leaves out the tools a
// sub-agent must not have (boundary tools, background-job tools, delegation beyond
// the depth limit, and for read-only runs every writer and interactive tool) and
// wraps "bash" so that a sub-agent can start nothing that outlives its command and,
// when read-only, runs only plan-mode safe commands.
//
//   auto reg = SubagentToolRegistryForDepth(parent, whitelist, child_depth, max_depth);
//   auto ro = ReadOnlySubagentToolRegistryForDepth(parent, {}, child_depth, max_depth);
//
// depth is the depth the new registry's agent runs at; a child whose depth reaches
// the (normalised) limit may not delegate any further. An empty whitelist means every
// tool of the parent; names the parent lacks are skipped. Builders never change the
// parent, never fail, and give an empty registry for a null parent.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tool/registry.h"

namespace kestrune::agent {

// Tools no sub-agent has: they fan out or install capabilities.
inline constexpr std::string_view kSubagentBoundaryTools[] = {"parallel_tasks", "worker", "install_skill",
                                                              "install_source"};
// Tools that start another agent.
inline constexpr std::string_view kRecursiveSubagentTools[] = {
    "task", "read_only_task", "run_skill", "read_only_skill", "read_skill",
    "explore", "research", "review", "security_review"};
// Tools that only make sense beside background jobs, which sub-agents cannot start.
inline constexpr std::string_view kSubagentBackgroundTools[] = {"wait", "bash_output", "kill_shell"};
// The delegation tools that give the child a writer.
inline constexpr std::string_view kWriterDelegationTools[] = {"task", "run_skill", "explore",
                                                              "research", "review", "security_review"};
// Tools that talk to the user or record progress, which a read-only helper must not.
inline constexpr std::string_view kReadOnlyInteractiveTools[] = {"ask", "bash_output", "complete_step",
                                                                 "slash_command", "todo_write", "wait"};
inline constexpr std::string_view kReadOnlyConnectorTools[] = {"connect_tool_source"};

// The recursive tools followed by the boundary tools (13 names).
std::vector<std::string> SubagentMetaTools();

using RegistryPtr = std::shared_ptr<tool::Registry>;

// The whitelisted (or all) tools of registry that are not denied, in candidate order.
RegistryPtr FilterRegistry(const RegistryPtr& registry, std::span<const std::string> whitelist,
                           std::span<const std::string> denied);

// The tools of registry that are not denied and report themselves read-only (an
// untrusted read-only claim does not count). "bash" is kept only when it is itself
// read-only; nothing is wrapped.
RegistryPtr FilterReadOnlyRegistry(const RegistryPtr& registry, std::span<const std::string> denied);

// For writer-capable sub-agents: no boundary or background tools, no recursive tools
// at the depth limit, and "bash" foreground-only.
RegistryPtr SubagentToolRegistryForDepth(const RegistryPtr& registry, std::span<const std::string> whitelist,
                                         int64_t depth, int64_t max_depth);

// For read-only sub-agents: only read-only tools that are neither interactive nor
// connectors; below the limit the read-only delegation tools stay, at it none.
// "bash" is always offered, wrapped to run only plan-mode safe commands, judged
// for the workspace at workspace_root (empty: unknown).
RegistryPtr ReadOnlySubagentToolRegistryForDepth(const RegistryPtr& registry,
                                                 std::span<const std::string> whitelist, int64_t depth,
                                                 int64_t max_depth, std::string_view workspace_root = {});

// The planner's tools: read-only, without delegation, boundary or interactive tools.
RegistryPtr PlannerToolRegistry(const RegistryPtr& registry);

}  // namespace kestrune::agent
