// Records of the code-graph servers this program starts. The servers are heavy and a
// crashed run leaves them behind, so the next run ends them; but a process of
// another program that merely looks the same must never be touched. A record names
// the server by pid, start time and command line, and the run that started it by its
// own pid and start time: a server is an orphan of ours only while all of that still
// holds for it and its run is gone.
//
//   auto stamp = RecordCodeGraphServer(CodeGraphRecordDir(), pid);  // right after the start
//   if (stamp) ForgetCodeGraphServer(CodeGraphRecordDir(), *stamp);  // when it is closed
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kestrune::plugin {

// A process as /proc shows it: a pid alone can be reused, the start time (clock
// ticks after boot) with it cannot.
struct ProcessStamp {
  int64_t pid = 0;
  uint64_t start_ticks = 0;
  int64_t ppid = 0;
  char state = '?';
  bool operator==(const ProcessStamp& o) const { return pid == o.pid && start_ticks == o.start_ticks; }
};

// nullopt when the process does not exist (or /proc cannot say).
std::optional<ProcessStamp> ReadProcessStamp(int64_t pid);
// The arguments of the process; nullopt when it cannot be read.
std::optional<std::vector<std::string>> ReadCommandLine(int64_t pid);
// This process.
ProcessStamp SelfStamp();

struct CodeGraphRecord {
  ProcessStamp server;
  std::vector<std::string> cmdline;
  ProcessStamp run;
  std::string file;  // the record's own file
};

// "codegraph-servers" in the state root; "" when the roots cannot be resolved.
std::string CodeGraphRecordDir();
// Records the running server pid as started by this run; its stamp.
Result<ProcessStamp> RecordCodeGraphServer(const std::string& dir, int64_t pid);
// Drops the record of the server; failures are ignored.
void ForgetCodeGraphServer(const std::string& dir, const ProcessStamp& server);
// Every readable record of dir; unreadable files are skipped.
std::vector<CodeGraphRecord> LoadCodeGraphRecords(const std::string& dir);
// Writes one record as it is (the recording and tests of the reaper).
Error WriteCodeGraphRecord(const std::string& dir, const CodeGraphRecord& record);

}  // namespace kestrune::plugin
