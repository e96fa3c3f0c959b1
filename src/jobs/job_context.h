// How a tool call finds the job manager and the session it runs for: the agent
// runtime puts the manager into every call's context, the session controller runs
// each turn under the session's id.
//   auto manager = jobs::FromContext(ctx);  // null: background jobs unavailable
//   auto job = manager->StartForSession(jobs::SessionFromContext(ctx), "bash", preview, fn);
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"

namespace kestrune::jobs {

class Manager;

Context WithManager(const Context& ctx, std::shared_ptr<Manager> manager);
// The carried manager, or null.
std::shared_ptr<Manager> FromContext(const Context& ctx);

// A child carrying the trimmed session id.
Context WithSession(const Context& ctx, std::string_view session_id);
// The carried session id, trimmed; "" when absent.
std::string SessionFromContext(const Context& ctx);

}  // namespace kestrune::jobs
