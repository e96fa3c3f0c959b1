// Where a test keeps the files a confined command must not reach: a folder outside
// every folder the sandbox lets a confined command write, wherever the checkout and
// the build lie (a clone under /tmp puts the build folder inside one).
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sandbox/profile.h"

namespace kestrune::sandbox::testing {

// The preferred folder (the build folder) when no confined command may write there,
// else /var/tmp, else "" (the caller skips, saying why).
inline std::string ScratchOutsideWritableDirs(const std::string& preferred) {
  const std::vector<std::string> writable = WritableDirs(Confinement{});
  for (const std::string& candidate : {preferred, std::string("/var/tmp")}) {
    std::error_code ec;
    const std::string real = std::filesystem::weakly_canonical(candidate, ec).string();
    if (ec || ::access(real.c_str(), W_OK) != 0) continue;
    bool inside = false;
    for (const std::string& dir : writable) {
      inside = inside || real == dir || real.starts_with(dir == "/" ? dir : dir + "/");
    }
    if (!inside) return real;
  }
  return "";
}

}  // namespace kestrune::sandbox::testing
