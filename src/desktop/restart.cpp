#include "desktop/restart.h"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/env.h"
#include "base/format.h"
#include "event/event.h"
#include "fileutil/os_error.h"

namespace kestrune::desktop {

namespace {

Result<std::string> SelfExecutable() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Fail(Errorf("find the running executable: %w", fileutil::SystemErrnoError(errno)));
  return std::string(buf, size_t(n));
}

std::vector<std::string> SelfArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace

Error StartSelfAgain() {
  std::string exe = TRY(SelfExecutable());
  std::vector<std::string> args = SelfArguments();
  if (args.empty()) args.push_back(exe);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto envp = EnvBuilder::FromCurrent().Set(kRestartParentEnv, std::to_string(::getpid())).MakeEnvp();
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data());
  if (rc != 0) return Errorf("start %s: %w", exe, fileutil::SystemErrnoError(rc));
  return {};
}

void WaitForRestartParent() {
  auto v = Getenv(kRestartParentEnv);
  if (!v) return;
  (void)Unsetenv(kRestartParentEnv);
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), pid);
  if (ec != std::errc() || pid <= 0) return;
  for (int i = 0; i < 500 && ::kill(pid, 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace kestrune::desktop
