// Placeholder tools for an MCP server that starts in the background, so that it never
// holds up a session and the model still sees its tools from the first turn: one
// placeholder per tool of its cached schema, or a single connect tool without one.
// The placeholders start the server (at once, or on their first call) and, once it
// runs, are replaced in the registry by the server's real tools.
//
//   auto cached = LoadCachedSchema(launch.name, LaunchFingerprint(launch));
//   for (auto& t : LazyToolset(cached, host, registry, session_ctx, true, launch)) registry->Add(t);
//
// A first call of a cached placeholder that finds the server idle starts it itself and
// waits for the handshake at most handshake_timeout; later calls wait for that call.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "base/context.h"
#include "plugin/host.h"
#include "plugin/schema_cache.h"
#include "plugin/server_launch.h"
#include "tool/registry.h"
#include "tool/tool.h"

namespace kestrune::plugin {

struct LazyOptions {
  Duration handshake_timeout = std::chrono::seconds(5);
};

// The placeholders of launch's server, for the caller to register in reg. The start's
// context derives from ctx and ends when the host closes; start_now begins it at once
// in the background. reg and host are not kept alive by the placeholders: a registry
// that is gone gets no swap, and a host that is gone counts as closed.
std::vector<tool::ToolPtr> LazyToolset(const std::optional<CachedSchema>& cached, const HostPtr& host,
                                       const std::shared_ptr<tool::Registry>& reg, const Context& ctx,
                                       bool start_now, const ServerLaunch& launch, LazyOptions options = {});

// Writes the schema cache of launch's server from the live MCP tools among tools.
void saveLazyCachedSchema(const std::vector<tool::ToolPtr>& tools, const ServerLaunch& launch);

}  // namespace kestrune::plugin
