// A connection to one MCP server, whatever carries it: calls with a fresh id that
// wait for their answer, notifications that wait for nothing, and one close.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace kestrune::plugin {

class Transport {
 public:
  virtual ~Transport() = default;
  // The raw JSON of the answer's "result". An error answer's chain holds the
  // RPCError; the end of ctx gives ctx's own error.
  virtual Result<std::string> Call(const Context& ctx, std::string_view method, const Json& params) = 0;
  virtual Error Notify(const Context& ctx, std::string_view method, const Json& params) = 0;
  // The protocol version the handshake settled on, for transports that must repeat it
  // with every later request.
  virtual void SetProtocolVersion(std::string /*version*/) {}
  // Releases the connection; safe to call more than once.
  virtual void Close() = 0;
};

using TransportPtr = std::shared_ptr<Transport>;

}  // namespace kestrune::plugin
