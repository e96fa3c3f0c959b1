// One probe: parse its command, resolve and trust-check its program, run it bounded.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "environment/probe.h"

namespace kestrune::environment::detail {

// Where every probe starts: no workspace, and nothing above it that a toolchain file
// could be planted in.
inline constexpr std::string_view kProbeDirectory = "/";

// The environment a probe starts with, from env ("K=V"): without the variables that
// make a version manager's proxy pick a toolchain, without the entries that lead into
// a denied root (whole variables, or the directories of PATH, where relative ones go
// as well), and with PWD naming the probe's directory.
std::vector<std::string> probeChildEnvironment(const std::vector<std::string>& env,
                                               const std::vector<std::string>& deny_roots);

struct ProbeEnv {
  std::map<std::string, std::string> overrides;
  std::vector<std::string> deny_roots;  // normalised, with their real forms too
  std::vector<std::string> env;         // "K=V" as probeChildEnvironment gives it
  std::string search_path;
  std::chrono::nanoseconds timeout{};
  std::chrono::nanoseconds output_wait{};
};

ProbeResult runOne(const Context& ctx, const std::string& command, const ProbeEnv& penv);

}  // namespace kestrune::environment::detail
