// An MCP server run as a child process, with JSON-RPC messages one per line over
// its standard input and output. Calls are served one at a time and matched to
// their answers by id; the last 16 KiB of the server's standard error are kept and
// appended to the errors that its end explains. Closing kills the server's whole
// process group. A server that hangs, dies, floods its error output or closes its
// output while running never holds a caller beyond its call's deadline.
//
//   TransportPtr t = TRY(newStdioTransport(lifetime_ctx, launch));
//   std::string result = TRY(t->Call(call_ctx, "tools/list", Json::object()));
//   t->Close();
#pragma once

#include <chrono>
#include <cstddef>

#include "base/context.h"
#include "base/error.h"
#include "plugin/server_launch.h"
#include "plugin/transport.h"

namespace kestrune::plugin {

// The cause carried by a call that failed because the server's program stopped: its
// output ended, or it no longer read its input.
inline const Error kErrServerProgramEnded = Error::New("server program ended");

inline constexpr size_t kStderrTailLimit = 16384;
inline constexpr size_t kMaxLineBytes = 16 << 20;

struct StdioOptions {
  // How much longer than its call's deadline an error waits for the server's end,
  // so that the end of its standard error can be told.
  Duration stderr_grace = std::chrono::seconds(1);
  // How long Close waits for the killed server to be reaped.
  Duration close_wait = std::chrono::seconds(5);
  size_t max_line = kMaxLineBytes;
};

// Starts the server of launch, bound to lifetime: when lifetime ends the server's
// process group is killed.
Result<TransportPtr> newStdioTransport(const Context& lifetime, const ServerLaunch& launch, StdioOptions options = {});

}  // namespace kestrune::plugin
