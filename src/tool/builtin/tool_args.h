// Decoding of a tool's JSON arguments, leniently as every built-in does: unknown
// keys are ignored and a missing key reads as empty, zero or false; anything else
// than an object, or a member of the wrong type, is "invalid args: ...".
//
//   Json args = TRY(parseToolArgs(raw));
//   TRY(argsError(GetString(args, "path", &path)));
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace kestrune::tool::builtin {

// The arguments object; a malformed document or a non-object is "invalid args: %w".
Result<Json> parseToolArgs(std::string_view raw);

// err wrapped as "invalid args: %w"; success stays success.
Error argsError(const Error& err);

}  // namespace kestrune::tool::builtin
