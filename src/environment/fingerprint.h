// The identity of a probe run: what it runs, which overrides and which deny roots.
#pragma once

#include <string>
#include <vector>

#include "environment/probe.h"

namespace kestrune::environment::detail {

std::string probeFingerprint(const std::vector<std::string>& probes, const ProbeOptions& options);

}  // namespace kestrune::environment::detail
