/*
 * Starts a writer process, kills it while it is replacing a file and judges what is on disk. The
 * writer reports committed versions through a pipe, which gives a lower bound for the version the
 * file must hold. A cycle then writes one more version from this process, to show that the
 * directory is still usable and that leftovers get cleared. The version after that is handed back,
 * so cycles on the same directory can be chained with rising numbers.
 */
#include "fileutil/crash_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "fileutil/atomic_write.h"
#include "fileutil/crash_content.h"
#include "fileutil/root_strict.h"
#include "fileutil/strict_write.h"
#include "fileutil/test_util.h"

extern char** environ;

namespace kestrune::fileutil::testing {

Error WriteCrashVersion(const std::string& mode, const std::string& dir, uint64_t v) {
  const std::string data = CrashVersion(v);
  if (mode == "atomic") return AtomicWriteFile(dir + "/target", data, 0600);
  if (mode == "strict") return AtomicWriteFileStrict(dir + "/target", data, 0600);
  auto root = Root::Open(dir);
  if (!root) return root.error();
  // The root is opened anew for each call. Version 0 in the reauth mode also takes this branch,
  // because the other write needs an existing target.
  if (mode == "rooted" || v == 0) return AtomicWriteFileRootStrict(&*root, "target", data, 0600).err;
  return AtomicWriteFileRootStrictReauthorizedObserved(&*root, "target", std::nullopt, data).err;
}

KillRun RunAndKill(const std::string& writer_path, const std::string& mode, const std::string& dir,
                   uint64_t first, int max_delay_us, std::mt19937& rng) {
  KillRun run;
  int fds[2];
  // Both ends close on exec, so the child keeps just the copy that dup2 places on its standard
  // output. A stray write end in the child or here would delay the end of file that the reads
  // below depend on.
  if (::pipe2(fds, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  const std::string first_s = std::to_string(first);
  const char* argv[] = {writer_path.c_str(), mode.c_str(), dir.c_str(), first_s.c_str(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, writer_path.c_str(), &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return run;
  }
  std::string out;
  char buf[4096];
  // The writer says each version it committed on a line of its own; the kill comes only
  // after the first. A writer's start under the sanitizers on a loaded machine took more
  // than ten seconds, so the wait ends with the line or with the writer, and only a
  // writer that has said nothing for five minutes counts as one that never committed.
  while (out.find('\n') == std::string::npos) {
    struct pollfd p = {fds[0], POLLIN, 0};
    // A timeout or a closed pipe only ends the wait. The kill and the reaping still follow, so no
    // child is left running.
    if (::poll(&p, 1, 300000) <= 0) break;
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  std::uniform_int_distribution<int> delay_us(0, std::max(0, max_delay_us));
  // The delay is in microseconds and becomes nanoseconds: 3000 gives 3000000. tv_nsec must stay
  // below one second, so max_delay_us has to be under 1000000.
  struct timespec ts = {0, delay_us(rng) * 1000L};
  ::nanosleep(&ts, nullptr);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &run.status, 0);
  // Until waitpid the pid stays reserved, even for a writer that has already exited. In that case
  // the status shows its own exit and killed stays false.
  run.killed = WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL;
  // Lines written before the kill are still in the pipe and may name later versions than the
  // first. The read returns 0 once they are drained, as the writer is dead and this process has
  // closed its write end.
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  // Only text ended by a newline counts. With "7\n8\n9\n" the last newline is at 5 and the one
  // before at 3, so the number starts at 4 and 9 is taken.
  size_t end = out.rfind('\n');
  if (end != std::string::npos) {
    size_t start = end == 0 ? std::string::npos : out.rfind('\n', end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    run.last_committed = std::stoull(out.substr(start, end - start));
  }
  return run;
}

CycleResult KillCycle(const std::string& writer_path, const std::string& mode, const std::string& dir,
                      uint64_t next, int max_delay_us, std::mt19937& rng) {
  CycleResult res;
  KillRun run = RunAndKill(writer_path, mode, dir, next, max_delay_us, rng);
  if (!run.killed) {
    res.failure = "writer ended on its own (status " + std::to_string(run.status) + ")";
    return res;
  }
  if (!run.last_committed) {
    res.failure = "writer never committed";
    return res;
  }
  const std::string target = dir + "/target";
  std::string data = ReadFileOrDie(target);
  std::optional<uint64_t> on_disk = ParseCrashVersion(data);
  if (!on_disk) {
    res.failure = "torn file of " + std::to_string(data.size()) + " bytes";
    return res;
  }
  // A higher version on disk is fine: the kill can fall between the replacement and its report. A
  // lower one means that a reported commit was lost.
  if (*on_disk < *run.last_committed) {
    res.failure = "committed version " + std::to_string(*run.last_committed) + " missing, found " +
                  std::to_string(*on_disk);
    return res;
  }
  // This must be read before the next write, which is expected to clear the leftovers.
  res.left_temporary = ListNames(dir).size() > 1;
  // If 9 was reported and 10 is on disk, this writes 11 and the next cycle starts at 12. On the
  // failure paths next stays 0.
  uint64_t v = std::max(*on_disk, *run.last_committed) + 1;
  if (Error err = WriteCrashVersion(mode, dir, v)) {
    res.failure = "write after kill: " + err.Text();
    return res;
  }
  if (ListNames(dir) != std::vector<std::string>{"target"}) {
    res.failure = "temporary file left after the next write";
    return res;
  }
  if (ParseCrashVersion(ReadFileOrDie(target)) != v) {
    res.failure = "write after kill did not land";
    return res;
  }
  res.next = v + 1;
  return res;
}

}  // namespace kestrune::fileutil::testing
