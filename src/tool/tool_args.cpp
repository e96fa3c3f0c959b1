/*
 * Sends both failures, unparsable text and a parsed value such as "[]" that is not an object,
 * through argsError, so they share one prefix.
 */
#include "tool/tool_args.h"

#include "base/format.h"

namespace kestrune::tool {

Result<Json> parseToolArgs(std::string_view raw) {
  auto parsed = ParseJson(raw);
  if (!parsed) return Fail(argsError(parsed.error()));
  if (!parsed->is_object()) {
    return Fail(argsError(Error::New(
        Sprintf("json: cannot unmarshal %s into Go value of type object", JsonTypeName(*parsed)))));
  }
  return parsed;
}

Error argsError(const Error& err) {
  if (!err) return {};
  return Errorf("invalid args: %w", err);
}

}  // namespace kestrune::tool
