/*
 * Keeps a server's error record inside the Error as well as its text, so IsContentModified can
 * compare codes, not wording.
 */
#include "lsp/rpc_error.h"

#include "base/format.h"

namespace kestrune::lsp {

Error NewRPCError(RPCError e) {
  std::string text = Sprintf("lsp error %d: %s", e.code, e.message);
  return Error::WithDetail(std::move(text), std::move(e));
}

bool IsContentModified(const Error& err) {
  const RPCError* e = err.As<RPCError>();
  return e != nullptr && e->code == kContentModifiedCode;
}

}  // namespace kestrune::lsp
