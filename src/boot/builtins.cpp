/*
 * Fills a tool registry along one of two paths, chosen by whether opts.WorkspaceRoot is set. With
 * a root, a Workspace carrying the limits and settings builds the tools for the enabled names.
 * Without one, the plain built-ins are registered first and the confined variants are then added
 * over them, so those two passes must keep their order. The two list helpers at the end touch no
 * registry.
 */
#include "boot/builtins.h"

#include <ostream>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "tool/builtin/bash_tool.h"
#include "tool/builtin/grep_tool.h"
#include "tool/builtin/web_fetch.h"
#include "tool/builtin/workspace.h"
#include "tool/builtin_table.h"

namespace kestrune::boot {
namespace {

void addRootBound(tool::Registry& registry, const std::vector<std::string>& enabled,
                  const std::vector<std::string>& write_roots, std::chrono::nanoseconds bash_timeout,
                  std::shared_ptr<const tool::builtin::PathResolver> paths, const builtinOptions& opts) {
  tool::builtin::Workspace ws;
  ws.work_dir = opts.WorkspaceRoot;
  ws.write_roots = write_roots;
  ws.forbid_read_roots = opts.ForbidReadRoots;
  ws.secret_paths = opts.SecretPaths;
  ws.sandbox = opts.Sandbox;
  ws.bash_timeout = bash_timeout;
  ws.search.rg_path = opts.SearchProgram;
  ws.fetch_proxy = opts.Proxy;
  ws.paths = std::move(paths);
  ws.read_refused = opts.ReadRefused;
  // The set drops duplicates and the order of the enabled list; an empty list reaches Tools as an
  // empty set.
  std::set<std::string> names(enabled.begin(), enabled.end());
  for (const auto& t : ws.Tools(names)) registry.Add(t);
}

// Builds the variants without looking at the enabled list, so the caller has to filter them by
// name.
std::vector<tool::ToolPtr> confinedVariants(const std::vector<std::string>& write_roots,
                                            std::chrono::nanoseconds bash_timeout,
                                            const builtinOptions& opts) {
  namespace b = tool::builtin;
  std::vector<tool::ToolPtr> out = b::ConfineWriters(write_roots, opts.ForbidReadRoots, opts.SecretPaths);
  out.push_back(b::ConfineBash(opts.Sandbox, bash_timeout));
  out.push_back(b::NewGrep("", nullptr, opts.SearchProgram, opts.ForbidReadRoots, opts.Sandbox));
  out.push_back(b::NewWebFetch(opts.Proxy));
  for (auto& t : b::ConfineReaders(opts.ForbidReadRoots, opts.SecretPaths, opts.ReadRefused)) out.push_back(std::move(t));
  return out;
}

}  // namespace

void addBuiltins(tool::Registry& registry, const std::vector<std::string>& enabled,
                 const std::vector<std::string>& write_roots, std::chrono::nanoseconds bash_timeout,
                 std::shared_ptr<const tool::builtin::PathResolver> paths, const builtinOptions& opts) {
  if (!opts.WorkspaceRoot.empty()) {
    addRootBound(registry, enabled, write_roots, bash_timeout, std::move(paths), opts);
    return;
  }
  // Empty means all built-ins here, and the loop over enabled below then runs zero times.
  if (enabled.empty()) {
    for (const auto& t : tool::Builtins()) registry.Add(t);
  }
  for (const std::string& name : enabled) {
    // An unknown name is skipped and the remaining ones are still registered; with a null Warnings
    // it is skipped silently.
    if (auto t = tool::LookupBuiltin(name)) {
      registry.Add(t);
    } else if (opts.Warnings != nullptr) {
      *opts.Warnings << Sprintf("warning: unknown built-in tool %q\n", name);
    }
  }
  for (auto& t : confinedVariants(write_roots, bash_timeout, opts)) {
    // The null test must come first because Name() is called through t. Get then lets a variant in
    // only if its name is already registered: with one tool enabled, the variants of the others
    // are dropped.
    if (t && registry.Get(t->Name())) registry.Add(t);
  }
}

bool builtinToolEnabled(const std::vector<std::string>& enabled, std::string_view name) {
  if (enabled.empty()) return true;
  // Both sides are trimmed, so " grep " in the list matches "grep", while "Grep" does not.
  std::string_view want = strings::TrimSpace(name);
  for (const auto& e : enabled) {
    if (strings::TrimSpace(e) == want) return true;
  }
  return false;
}

std::vector<std::string> unknownBuiltins(const std::vector<std::string>& enabled) {
  std::vector<std::string> out;
  for (const auto& e : enabled) {
    std::string name(strings::TrimSpace(e));
    // An unknown name listed twice is reported twice.
    if (!tool::LookupBuiltin(name)) out.push_back(name);
  }
  return out;
}

}  // namespace kestrune::boot
