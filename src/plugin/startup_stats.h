// How long each MCP server took to start, per server name, in a small file beside
// its schema cache, and the advice to start in the background a server that has
// been slow several times in a row, so that it stops holding up new sessions.
//
//   (void)RecordStartup(launch.name, elapsed);  // after every start attempt
//   if (auto r = Recommend(launch.name, 5s); r.demote) notice(r.message);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"
#include "plugin/server_launch.h"

namespace kestrune::plugin {

inline constexpr int kDefaultSlowStarts = 3;
inline constexpr size_t kMaxStartupSamples = 20;

struct StartupStats {
  int version = 0;
  std::vector<int64_t> samples_ms;  // oldest first
  Time last_seen;                   // local time with its offset
};

// Appends one start (whole milliseconds, negative as 0) to the server's file,
// keeping the last 20. A file of another version, or none, starts afresh. Failures
// are logged as warnings and returned; without a cache root nothing happens.
Error RecordStartup(const std::string& name, Duration elapsed);

struct Recommendation {
  bool demote = false;
  Duration p99{0};
  std::string message;  // only when demoting
};

// Demote when the last count starts (count below 1 means 3) all took at least the
// budget; the percentile is reported whenever there is history.
Recommendation Recommend(const std::string& name, Duration budget, int count = kDefaultSlowStarts);

// The stats file of name, or "" without a cache root.
std::string statsPath(const std::string& name);
// The file's stats; a missing file silently, an unreadable or undecodable one with a
// warning, give empty stats (version 0).
StartupStats loadStats(const std::string& path);
// Replaces the file whole, compact JSON; readers see the old file or the new one.
Error writeStatsAtomic(const std::string& path, const StartupStats& stats);
// The 99th percentile (with up to 20 samples, the largest); 0 for none.
Duration p99(const std::vector<int64_t>& samples_ms);

}  // namespace kestrune::plugin
