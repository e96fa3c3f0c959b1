#include "base/parallel.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>

#include <charconv>
#include <string>
#include <system_error>
#include <thread>

#include "base/strings.h"

namespace kestrune {
namespace {

std::optional<uint64_t> parallelParseNumber(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Read with the plain calls: the first parallel work of a process (a first listing
// of many sessions, a reload) pays for this, and a stream costs several times more.
std::optional<std::string> parallelReadSmallFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// The cgroup v2 path of this process ("0::/a/b" in /proc/self/cgroup), if any.
std::optional<std::string> parallelOwnCgroup() {
  auto text = parallelReadSmallFile("/proc/self/cgroup");
  if (!text) return std::nullopt;
  for (const std::string& line : strings::Split(*text, "\n")) {
    if (line.starts_with("0::/")) return std::string(line.substr(3));
  }
  return std::nullopt;
}

size_t parallelFindUsableCores() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  size_t usable = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? static_cast<size_t>(CPU_COUNT(&cpus)) : 1;
  // No quota can allow fewer than one.
  if (usable <= 1) return 1;
  if (auto group = parallelOwnCgroup()) {
    // A quota anywhere up the tree bounds this group too.
    for (std::string g = *group;;) {
      if (auto text = parallelReadSmallFile("/sys/fs/cgroup" + g + "/cpu.max")) {
        if (auto allowed = CoresFromCpuMax(*text)) usable = std::min(usable, *allowed);
      }
      if (g == "/" || g.empty()) break;
      const size_t parent = g.rfind('/');
      g = parent == 0 || parent == std::string::npos ? "/" : g.substr(0, parent);
    }
  }
  return std::max<size_t>(usable, 1);
}

}  // namespace

std::optional<size_t> CoresFromCpuMax(std::string_view text) {
  text = strings::TrimSpace(text);
  const size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto quota = parallelParseNumber(text.substr(0, space));
  auto period = parallelParseNumber(strings::TrimSpace(text.substr(space + 1)));
  if (!quota || !period || *period == 0 || *quota == 0) return std::nullopt;
  return static_cast<size_t>(std::max<uint64_t>((*quota + *period - 1) / *period, 1));
}

size_t UsableCores() {
  static const size_t cores = parallelFindUsableCores();
  return cores;
}

// The thread sanitizer takes a descriptor's number as naming one file in the whole
// process, and would report the same number opened and closed in two private tables
// as a race: under it the threads keep sharing the table.
#if defined(__SANITIZE_THREAD__)
#define KESTRUNE_PARALLEL_SHARED_TABLE 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KESTRUNE_PARALLEL_SHARED_TABLE 1
#endif
#endif

bool PrivateDescriptorTables() {
#ifdef KESTRUNE_PARALLEL_SHARED_TABLE
  return false;
#else
  static const bool works = [] {
    bool ok = false;
    try {
      std::thread([&ok] { ok = ::unshare(CLONE_FILES) == 0; }).join();
    } catch (const std::system_error&) {
      // No thread to ask on: the work will not have threads of its own either.
    }
    return ok;
  }();
  return works;
#endif
}

void TakePrivateDescriptorTable() {
  if (PrivateDescriptorTables()) (void)::unshare(CLONE_FILES);
}

}  // namespace kestrune
