// Decoding of a tool's JSON arguments, leniently as every built-in does: unknown
// keys are ignored and a missing key reads as empty, zero or false; anything else
// than an object, or a member of the wrong type, is "invalid args: ...". Also the
// small pieces every built-in's shell repeats: its answer from a Result, and the
// snip hint of the listing tools.
//
//   Json args = TRY(parseToolArgs(raw));
//   TRY(argsError(GetString(args, "path", &path)));
//   ...
//   ExecuteResult Execute(const Context& ctx, std::string_view raw) const override {
//     return executeResult(run(ctx, raw));
//   }
#pragma once

#include <string_view>

#include <string>

#include "base/error.h"
#include "base/json.h"
#include "tool/tool.h"

namespace kestrune::tool {

// The arguments object; a malformed document or a non-object is "invalid args: %w".
Result<Json> parseToolArgs(std::string_view raw);

// err wrapped as "invalid args: %w"; success stays success.
Error argsError(const Error& err);

// The call's answer from a tool's text or its error.
inline ExecuteResult executeResult(Result<std::string> text) {
  if (!text) return {"", text.error()};
  return {*std::move(text), {}};
}

// How the listing tools (glob, grep, ls) shorten a stale result: many short lines.
inline constexpr SnipHint kListingSnipHint{80, 8, 10000, 1000};

}  // namespace kestrune::tool
