// Helpers for tests that start real processes: a private temporary directory and a
// look at /proc for children of this process that are still around.
#pragma once

#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/test_wait.h"

namespace kestrune::proc::testing {

// No wait of a test for something that must happen outlasts this, however loaded the
// machine (the sanitizers, every test at once); reaching it means it never happened.
inline constexpr std::chrono::seconds kBound = kTestEventWait;

// Polls until done() holds; false when it still does not after kBound.
template <class Done>
bool Eventually(Done&& done) {
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline std::string MakeTempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "kestrune-proc-XXXXXX").string();
  char* made = ::mkdtemp(templ.data());
  return made ? std::string(made) : std::string();
}

struct ProcStat {
  pid_t pid = 0;
  char state = '?';
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  long nice = 0;
};

// Fields of /proc/<pid>/stat; pid 0 when the process is gone.
inline ProcStat ReadStat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return {};
  auto close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(line.substr(close + 2));
  ProcStat st;
  st.pid = pid;
  long skip;
  rest >> st.state >> st.ppid >> st.pgrp >> st.session;
  // tty_nr tpgid flags minflt cminflt majflt cmajflt utime stime cutime cstime priority
  for (int i = 0; i < 12; ++i) rest >> skip;
  rest >> st.nice;
  return st;
}

// Processes whose parent is this process, zombies included.
inline std::vector<ProcStat> ChildrenOfSelf() {
  std::vector<ProcStat> out;
  const pid_t self = ::getpid();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcStat st = ReadStat(static_cast<pid_t>(std::stoi(name)));
    if (st.pid != 0 && st.ppid == self) out.push_back(st);
  }
  return out;
}

inline bool Alive(pid_t pid) {
  ProcStat st = ReadStat(pid);
  return st.pid != 0 && st.state != 'Z' && st.state != 'X';
}

// Reads a pid that a child wrote to a file, waiting (at most kBound) for it to appear.
inline pid_t ReadPidFile(const std::string& path) {
  pid_t pid = 0;
  Eventually([&] {
    std::ifstream in(path);
    return in >> pid && pid > 0;
  });
  return pid > 0 ? pid : 0;
}

}  // namespace kestrune::proc::testing
