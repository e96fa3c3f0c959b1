// An error object a language server answered a request with, kept as the detail of
// the Error a call returns so callers can tell its code through any wrapping.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace kestrune::lsp {

struct RPCError {
  int64_t code = 0;
  std::string message;
};

// The code servers use while their view of a document is being rebuilt.
inline constexpr int64_t kContentModifiedCode = -32801;

// "lsp error <code>: <message>", carrying the RPCError.
Error NewRPCError(RPCError e);

// Whether err is (or wraps) a server's content-modified answer.
bool IsContentModified(const Error& err);

}  // namespace kestrune::lsp
