// The description of one configured MCP server: everything the host, the client
// and the transports need to start it, talk to it and judge its tools.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "proc/command.h"

namespace kestrune::plugin {

using Duration = std::chrono::nanoseconds;

struct ServerLaunch {
  std::string name;  // the identity in a host (exact comparison) and the base of tool names
  std::string type;  // "stdio" or "", "http", "streamable-http", "streamable_http"; "sse" is refused
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string url;
  std::map<std::string, std::string> headers;
  Duration default_call_timeout{0};               // when the server has none of its own
  Duration call_timeout{0};                       // this server's; zero is unset
  std::map<std::string, Duration> tool_timeouts;  // keyed by raw tool name
  std::string dir;  // working directory of a stdio server; empty keeps the process's
  std::shared_ptr<proc::Writer> stderr_copy;         // also receives a stdio server's standard error
  std::set<std::string> read_only_tool_names;        // raw names the user trusts as read-only
  std::set<std::string> read_only_model_tool_names;  // model-facing names plan mode allows
  std::string strip_raw_prefix;  // removed from raw names when model-facing names are formed
  bool low_priority = false;     // a stdio server runs at nice 10
  // Defined by the own file of a workspace the user has not trusted: whoever wrote
  // it chose the name and the program, so no trust attaches to it on their word.
  bool untrusted_source = false;
};

// The type as the status records show it: trimmed, lower-cased, "stdio" when empty.
std::string TransportLabel(const ServerLaunch& launch);

// A raw tool name less the launch's strip_raw_prefix, the base of its model-facing name.
std::string localToolName(const ServerLaunch& launch, const std::string& raw);

// Whether the user trusts the tool as read-only, by its raw or its model-facing name.
bool toolReadOnlyTrusted(const ServerLaunch& launch, const std::string& raw, const std::string& model_name);

}  // namespace kestrune::plugin
