// Running one hook command: "/bin/sh -c" in the hook's directory, with the payload
// on its standard input, the user's credentials kept out of its environment, both
// outputs collected up to a cap, and a time-out that kills the whole process group
// the hook started. The caller's context ends a run early the same way.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace kestrune::hook {

// Each output stream keeps at most this many bytes; the rest is dropped and flagged.
inline constexpr size_t kOutputCap = 262144;
// How long output is still read after the shell ended, for a process it left behind
// holding the streams open.
inline constexpr std::chrono::milliseconds kOutputDrain{500};

struct SpawnInput {
  std::string command;
  std::string cwd;
  std::map<std::string, std::string> env;  // added to the filtered environment
  std::string stdin_text;
  std::chrono::nanoseconds timeout{0};
};

struct SpawnResult {
  int exit_code = -1;  // -1 when it did not exit normally or did not run
  std::string stdout_text;
  std::string stderr_text;
  bool timed_out = false;
  Error spawn_err;
  bool truncated = false;
};

using Spawner = std::function<SpawnResult(const Context&, const SpawnInput&)>;

SpawnResult DefaultSpawner(const Context& ctx, const SpawnInput& in);

// DefaultSpawner with another drain after the shell's end.
Spawner SpawnerWithDrain(std::chrono::nanoseconds drain);

}  // namespace kestrune::hook
