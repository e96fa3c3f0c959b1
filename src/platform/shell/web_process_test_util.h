// The pids of WebKit's web processes (the pages' renderers) below this test's own
// process, read off /proc as the process tree stands: a window run in the test, or a
// program the test started, has them as children or further down.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kestrune::shell::shelltest {

inline std::vector<pid_t> WebProcessesBelowThisOne() {
  std::vector<std::pair<pid_t, pid_t>> parents;  // pid, its parent
  std::vector<std::pair<pid_t, std::string>> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid_text = entry.path().filename().string();
    if (pid_text.empty() || pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "pid (name) S ppid ...": the name may hold spaces and brackets of its own.
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
    const pid_t pid = pid_t(std::stol(pid_text));
    parents.emplace_back(pid, pid_t(std::stol(stat.substr(close + 4))));
    names.emplace_back(pid, stat.substr(open + 1, close - open - 1));
  }
  std::set<pid_t> below{getpid()};
  for (bool grew = true; grew;) {
    grew = false;
    for (auto [pid, ppid] : parents)
      if (below.contains(ppid) && below.insert(pid).second) grew = true;
  }
  std::vector<pid_t> found;
  // The kernel keeps the first 15 letters of "WebKitWebProcess".
  for (const auto& [pid, name] : names)
    if (pid != getpid() && below.contains(pid) && name.starts_with("WebKitWebProces")) found.push_back(pid);
  return found;
}

}  // namespace kestrune::shell::shelltest
