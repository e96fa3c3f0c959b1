// Tool-surface narrowing: after the first rounds of a turn, once a tool call has
// succeeded, a model request carries only the core tools, the policy-pinned ones
// and those the turn has called, when that saves enough prompt tokens. The rest
// hide behind "connect_available_tool", through which the model asks for one by
// name. Anything going wrong with a hidden tool makes the turn fail open: the full
// list again for the rest of the turn.
//
//   auto surface = newNarrowingToolSurface(options);   // one per agent
//   surface->beginTurn();
//   auto tools = surface->schemas(registry, round);    // before each request
//   surface->pinCalls(reply_calls);                    // after a streamed reply
//   surface->observeCalls(succeeded_calls);            // after the tool batch
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool_surface.h"
#include "provider/message.h"
#include "tool/tool.h"

namespace kestrune::agent {

inline constexpr std::string_view kCatalogToolDescription =
    "Make one currently hidden registered tool schema available on the next model request. Use this when the "
    "needed capability is not in the current tool list.";
inline constexpr std::string_view kCatalogNoLongerRegistered =
    "connect available tool: requested tool is no longer registered";

// The surface for options (defaults applied, name lists normalised). Disabled, it
// always offers the whole registry and never the catalogue tool.
std::unique_ptr<ToolSurface> newNarrowingToolSurface(const ToolSurfaceOptions& options);

// The catalogue tool offering names (normalised); read-only, it changes nothing
// itself: the agent activates the name after a successful call.
tool::ToolPtr NewConnectAvailableTool(std::vector<std::string> names);

// Names trimmed, without empty ones and the catalogue tool, unique, sorted.
std::vector<std::string> normalizedToolNames(const std::vector<std::string>& names);

// The compact JSON of schemas in bytes, divided by 4; 0 when it cannot be written.
int64_t schemaTokenEstimate(const std::vector<provider::ToolSchema>& schemas);

// The trimmed "name" of catalogue-tool arguments; nullopt when they do not decode
// or name nothing.
std::optional<std::string> parseConnectAvailableToolName(std::string_view args);

}  // namespace kestrune::agent
