// The enabled built-in tools as confined tools of a session's registry: bound to the
// workspace when there is one; otherwise the unbound tools replaced by their
// confined variants, so that confinement never enables a tool nobody asked for.
#pragma once

#include <chrono>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "netclient/proxy.h"
#include "sandbox/settings.h"
#include "tool/builtin/path_resolver.h"
#include "tool/builtin/read_file.h"
#include "tool/registry.h"

namespace kestrune::boot {

struct builtinOptions {
  sandbox::Confinement Sandbox;
  std::string SearchProgram;  // empty: the built-in search engine
  std::ostream* Warnings = nullptr;
  std::string WorkspaceRoot;
  netclient::ProxySettings Proxy;
  std::vector<std::string> ForbidReadRoots;
  // The application's own secret stores, forbidden to every reader.
  std::vector<std::string> SecretPaths;
  // The deny rules' verdict on the file read_file opened (may be empty).
  tool::builtin::ReadRefusal ReadRefused;
};

void addBuiltins(tool::Registry& registry, const std::vector<std::string>& enabled,
                 const std::vector<std::string>& write_roots, std::chrono::nanoseconds bash_timeout,
                 std::shared_ptr<const tool::builtin::PathResolver> paths, const builtinOptions& opts);

// An empty list enables every tool; otherwise the trimmed names are compared exactly.
bool builtinToolEnabled(const std::vector<std::string>& enabled, std::string_view name);

// The enabled names that are no built-in, trimmed, in order.
std::vector<std::string> unknownBuiltins(const std::vector<std::string>& enabled);

}  // namespace kestrune::boot
