#include "agent/tool_surface.h"

#include "agent/narrowing.h"

namespace kestrune::agent {

// Switched off, the narrowing surface offers the whole registry every round.
std::unique_ptr<ToolSurface> newToolSurface(const ToolSurfaceOptions& options) {
  return newNarrowingToolSurface(options);
}

}  // namespace kestrune::agent
