// The one reading of a tool call's arguments that the gate, the preview and Execute
// can all agree on. Tools find their keys without regard to case (as Go's decoder
// does) while the permission rules and the hooks read keys exactly, so a call is let
// through only when both readings give the same values:
//
//   if (Error err = tool::CheckCallArgs(t.Schema(), call.arguments)) {
//     // answer the model with err; nothing is judged, asked or run
//   }
#pragma once

#include <string_view>

#include "base/error.h"

namespace kestrune::tool {

// Success when args decodes as the schema describes it and no key can be read two
// ways. Otherwise "invalid args: ..." for the first of these found:
//   - args is not a JSON document, or not an object;
//   - an object anywhere in args has two keys that are equal under Unicode case
//     folding (the same key twice included): readers differ on which one counts;
//   - a key differs from a parameter the schema names at that place only by case;
//   - a parameter the schema types is given a value of another JSON type (null
//     passes, as it leaves the parameter unset).
// A schema that is empty or not JSON names no parameters; the other checks hold.
Error CheckCallArgs(std::string_view schema, std::string_view args);

}  // namespace kestrune::tool
