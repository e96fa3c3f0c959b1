// The clean-up of code-graph servers that a crashed run left behind. Only processes
// this program recorded are candidates, and the pid is opened as a pidfd before it
// is checked, so that what was judged to be the recorded server is what the signal
// reaches even if the pid is reused meanwhile.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "base/log.h"
#include "desktop/tabs/shared_host.h"
#include "plugin/codegraph_record.h"

namespace kestrune::desktop {
namespace {

std::set<int64_t> childrenOf(int64_t parent) {
  std::set<int64_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stamp = plugin::ReadProcessStamp(std::stoll(name));
    if (stamp && stamp->ppid == parent) out.insert(stamp->pid);
  }
  return out;
}

bool runAlive(const plugin::ProcessStamp& run) {
  auto now = plugin::ReadProcessStamp(run.pid);
  return now && *now == run && now->state != 'Z';
}

// Kills the recorded server when the open pid still names it; whether it did.
bool killIfStillRecorded(const plugin::CodeGraphRecord& r) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(r.server.pid), 0));
  if (fd < 0) return false;
  auto now = plugin::ReadProcessStamp(r.server.pid);
  bool same = now && *now == r.server && plugin::ReadCommandLine(r.server.pid) == r.cmdline;
  bool sent = same && ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0;
  ::close(fd);
  return sent;
}

}  // namespace

std::vector<int64_t> ReapOrphanCodeGraph(const std::string& dir) {
  std::vector<int64_t> killed;
  if (dir.empty()) return killed;
  const plugin::ProcessStamp self = plugin::SelfStamp();
  const std::set<int64_t> children = childrenOf(self.pid);
  for (const plugin::CodeGraphRecord& r : plugin::LoadCodeGraphRecords(dir)) {
    if (runAlive(r.run)) continue;
    bool ours = r.server.pid == self.pid || children.contains(r.server.pid);
    if (!ours && killIfStillRecorded(r)) {
      killed.push_back(r.server.pid);
      log::Debug("reaped orphan codegraph", {{"pid", r.server.pid}});
    }
    std::error_code ec;
    std::filesystem::remove(r.file, ec);
  }
  return killed;
}

std::vector<int64_t> ReapOrphanCodeGraph() {
  return ReapOrphanCodeGraph(plugin::CodeGraphRecordDir());
}

}  // namespace kestrune::desktop
