// Drives the crash writer (crash_writer.cpp): starts it, lets it commit, kills it with
// SIGKILL at a random moment and checks what it left. Used by the crash test and the
// soak benchmark.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include "base/error.h"

namespace kestrune::fileutil::testing {

// One durable write of version v of dir/target, by mode: "atomic", "strict",
// "rooted" or "reauth" (which needs the file to exist; version 0 creates it).
Error WriteCrashVersion(const std::string& mode, const std::string& dir, uint64_t v);

struct KillRun {
  bool killed = false;                     // ended by our SIGKILL
  std::optional<uint64_t> last_committed;  // the last version it reported
  int status = 0;
};

// Starts writer_path, waits for its first committed version, sleeps up to
// max_delay_us and kills it.
KillRun RunAndKill(const std::string& writer_path, const std::string& mode, const std::string& dir,
                   uint64_t first, int max_delay_us, std::mt19937& rng);

struct CycleResult {
  std::string failure;          // empty when every check held
  bool left_temporary = false;  // the kill left a temporary file behind
  uint64_t next = 0;            // the next version to write
};

// One kill cycle and its checks: the file holds one complete version, at least the
// last one reported committed; after one more write no temporary file is left.
CycleResult KillCycle(const std::string& writer_path, const std::string& mode, const std::string& dir,
                      uint64_t next, int max_delay_us, std::mt19937& rng);

}  // namespace kestrune::fileutil::testing
