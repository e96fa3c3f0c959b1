// Live output of a running tool: the agent runtime puts a progress function into the
// call's context, and a tool that streams (bash) hands it pieces of output.
//
//   auto ctx = tool::WithProgress(parent, [&](std::string_view piece) { emit(piece); });
//   if (auto progress = tool::ProgressFrom(ctx)) progress("line\n");
#pragma once

#include <functional>
#include <string_view>

#include "base/context.h"

namespace kestrune::tool {

using ProgressFunc = std::function<void(std::string_view)>;

// A child of ctx that carries progress (at most one: a nearer one hides outer ones).
Context WithProgress(const Context& ctx, ProgressFunc progress);

// The function ctx carries, or an empty function.
ProgressFunc ProgressFrom(const Context& ctx);

}  // namespace kestrune::tool
