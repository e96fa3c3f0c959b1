// The environment of a confined command: nothing in it may name a way back into the
// host session. A terminal multiplexer, an agent, a display or a message bus
// reached through a socket would run or read things outside the sandbox for it.
#pragma once

#include <string>
#include <vector>

namespace kestrune::sandbox {

// env ("K=V" entries) without the variables that name the host session's sockets
// (terminal multiplexers, ssh and gpg agents, displays, message buses, the runtime
// directory) and without any whose value names a socket file or a "unix:" address,
// with TMPDIR set to "/tmp", the session's own temporary folder inside.
std::vector<std::string> ConfinedEnv(const std::vector<std::string>& env);

}  // namespace kestrune::sandbox
