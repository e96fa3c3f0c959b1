// One probe: parse its command, resolve and trust-check its program, run it bounded.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "environment/probe.h"

namespace kestrune::environment::detail {

struct ProbeEnv {
  std::map<std::string, std::string> overrides;
  std::vector<std::string> deny_roots;  // normalised, with their real forms too
  std::vector<std::string> env;         // "K=V", credentials already withheld
  std::string search_path;
  std::chrono::nanoseconds timeout{};
  std::chrono::nanoseconds output_wait{};
};

ProbeResult runOne(const Context& ctx, const std::string& command, const ProbeEnv& penv);

}  // namespace kestrune::environment::detail
