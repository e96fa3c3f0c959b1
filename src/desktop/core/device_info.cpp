// Device and process facts from what Linux offers a process: /etc/os-release,
// /proc/cpuinfo, sysconf, the allocator's own counts and /proc/self/status.
#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/strings.h"
#include "desktop/core/crash_report.h"

namespace kestrune::desktop {

namespace {

// The value of the first line of path whose key (before sep) is key, trimmed and
// unquoted; "" when there is none.
std::string KeyedLine(const char* path, std::string_view key, char sep) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    auto at = line.find(sep);
    if (at == std::string::npos || strings::TrimSpace(std::string_view(line).substr(0, at)) != key) continue;
    std::string_view v = strings::TrimSpace(std::string_view(line).substr(at + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return std::string(v);
  }
  return "";
}

int64_t StatusKibibytes(std::string_view key) {
  std::string v = KeyedLine("/proc/self/status", key, ':');
  return std::atoll(v.c_str());
}

std::string Megabytes(double bytes) {
  return Sprintf("%.1f MB", bytes / (1024.0 * 1024.0));
}

}  // namespace

int64_t RamGibibytes(uint64_t bytes) {
  return int64_t((bytes + (uint64_t(1) << 29)) >> 30);
}

DeviceInfo CollectDeviceInfo() {
  DeviceInfo d;
  std::string pretty = KeyedLine("/etc/os-release", "PRETTY_NAME", '=');
  d.os_version = pretty.empty() ? "Linux" : pretty;
  d.cpu = KeyedLine("/proc/cpuinfo", "model name", ':');
  cpu_set_t set;
  CPU_ZERO(&set);
  d.cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : sysconf(_SC_NPROCESSORS_ONLN);
  long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  d.ram_gb = pages > 0 && page > 0 ? RamGibibytes(uint64_t(pages) * uint64_t(page)) : 0;
  return d;
}

std::string NativeResourceContext() {
  struct mallinfo2 m = mallinfo2();
  double in_use = double(m.uordblks + m.hblkhd);
  double from_system = double(m.arena + m.hblkhd);
  double resident = double(StatusKibibytes("VmRSS")) * 1024;
  return "heap in use: " + Megabytes(in_use) + "\nheap from system: " + Megabytes(from_system) +
         "\nresident: " + Megabytes(resident) +
         "\nthreads: " + KeyedLine("/proc/self/status", "Threads", ':') + "\ngc cycles: 0";
}

}  // namespace kestrune::desktop
