// Errors of the read-only tools in the words the model sees: for a path of an
// external read root the folder behind the token never shows, so the cause is
// flattened to its text with the real root replaced by the token.
//
//   return Fail(displayError(where, Sprintf("ls %s", where.display_path), err));
#pragma once

#include <string_view>

#include "base/error.h"
#include "tool/builtin/path_resolver.h"

namespace kestrune::tool::builtin {

// "<prefix>: <err>", wrapping err for a workspace path, as plain text for an
// external one.
inline Error displayError(const ResolvedPath& where, std::string_view prefix, const Error& err) {
  if (where.external) return Error::New(Sprintf("%s: %s", prefix, where.ErrorText(err)));
  return Errorf("%s: %w", prefix, err);
}

}  // namespace kestrune::tool::builtin
