// The tools a model round offers: the tool surface may narrow the registry's tools
// over the rounds of a turn and offer a catalogue tool ("connect_available_tool")
// through which the model brings hidden ones back. The agent holds one surface and
// calls it at the start of a turn, before each round and after each tool batch.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "provider/message.h"
#include "tool/registry.h"
#include "tool/tool.h"

namespace kestrune::agent {

inline constexpr std::string_view kCatalogToolName = "connect_available_tool";

struct ToolSurfaceOptions {
  bool enabled = false;
  int64_t narrow_after_rounds = 0;  // not positive: 3
  int64_t min_savings_tokens = 0;   // not positive: 1000
  std::vector<std::string> core;
  std::vector<std::string> policy_pinned;
};

class ToolSurface {
 public:
  virtual ~ToolSurface() = default;
  virtual void beginTurn() = 0;
  // What round (1-based) offers; every registered schema when nothing is narrowed.
  virtual std::vector<provider::ToolSchema> schemas(const tool::Registry* registry, int round) = 0;
  virtual void pinCalls(const std::vector<provider::ToolCall>& calls) = 0;
  virtual void observeCalls(const std::vector<provider::ToolCall>& calls) = 0;
  // True when the trimmed name is registered and now offered; else fails open.
  virtual bool activate(std::string_view name, const tool::Registry* registry) = 0;
  virtual void failOpen() = 0;
  // The catalogue tool, only while something is hidden.
  virtual tool::ToolPtr catalogTool(const tool::Registry* registry) = 0;
  virtual const ToolSurfaceOptions& options() const = 0;
};

// The surface for options, with their defaults applied. Until narrowing decides
// otherwise it offers every registered tool and no catalogue tool.
std::unique_ptr<ToolSurface> newToolSurface(const ToolSurfaceOptions& options);

}  // namespace kestrune::agent
