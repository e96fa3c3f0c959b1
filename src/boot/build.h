// Build: one ready session runtime (a Controller with its provider, prompt, tools,
// gate, hooks, jobs, memory compiler, agent and optional planner and guardian) from a
// workspace's configuration and the caller's Options. A build that fails says why and
// leaves nothing running: no job manager, temporary folder or half-made controller.
//
//   boot::Options opts;
//   opts.WorkspaceRoot = root;  opts.Sink = tab_sink;
//   auto ctl = boot::Build(runtime_ctx, std::move(opts));   // runtime_ctx lives as long
//   if (!ctl) return ctl.error();                            // as the controller
//   (*ctl)->Submit("hello");
//
// Notices about conditions that do not stop the build reach opts.Sink during the call,
// before the caller has the controller.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "boot/options.h"

namespace kestrune::control {
class Controller;
}

namespace kestrune::boot {

Result<std::shared_ptr<control::Controller>> Build(const Context& ctx, Options opts);

}  // namespace kestrune::boot
