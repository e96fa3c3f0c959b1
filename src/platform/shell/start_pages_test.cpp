#include "platform/shell/start_pages.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kestrune::shell {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChild = "KESTRUNE_LOADER_TABLES_CHILD";

// The resident kB of the mapping of this program's file at offset 0, which holds its
// loader tables.
double FirstMappingRss() {
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::ifstream in("/proc/self/smaps");
  bool first = false, seen = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      first = !seen && line.ends_with(exe) && line.find(" 00000000 ") != std::string::npos;
      seen = seen || first;
      continue;
    }
    if (first && line.starts_with("Rss:")) return std::stod(line.substr(4));
  }
  return -1;
}

// The resident kB of this program's code: the executable mappings of its file.
double CodeRss() {
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::ifstream in("/proc/self/smaps");
  bool code = false;
  double kb = 0;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      std::istringstream fields(line);
      std::string range, perms;
      fields >> range >> perms;
      code = line.ends_with(exe) && perms.size() > 2 && perms[2] == 'x';
      continue;
    }
    if (code && line.starts_with("Rss:")) kb += std::stod(line.substr(4));
  }
  return kb;
}

// A function among the start's code, where the compiler puts the static constructors,
// starting a page and running through two more of no-ops: the constructors of a test
// program are less than a page, and only whole pages are paged out.
__attribute__((section(".text.startup"), noinline, aligned(4096))) int StartupOnlyAnswer(int x) {
  asm volatile(".fill 8192, 1, 0x90");
  return x * 3 + 1;
}

// Whether the kernel takes MADV_PAGEOUT (Linux 5.4 on).
bool KernelPagesOut() {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  void* p = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  const bool ok = ::madvise(p, page, MADV_PAGEOUT) == 0;
  ::munmap(p, page);
  return ok;
}

// Runs the test named filter in a copy of this program of its own, written out first:
// the kernel pages out only what no other process maps and what is not waiting to be
// written (the suite runs this program's tests side by side, and a program just linked
// may not be on the disk yet).
void InACopyOfThisProgram(const std::string& filter) {
  char tmpl[] = "/tmp/kestrune-start-pages-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl, copy = dir / "program", out = dir / "out";
  fs::copy_file("/proc/self/exe", copy);
  fs::permissions(copy, fs::perms::owner_all);
  const int fd = ::open(copy.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fsync(fd), 0);
  ::close(fd);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, 1);
    ::dup2(o, 2);
    ::setenv(kChild, "1", 1);
    ::execl(copy.c_str(), copy.c_str(), filter.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  std::stringstream said;
  said << std::ifstream(out).rdbuf();
  fs::remove_all(dir);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said.str();
  if (said.str().find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << said.str();
}

// The tables leave the process's resident pages, and what the loader looks up
// afterwards it still finds: it reads them again from the file.
TEST(LoaderTables, ArePagedOutAndFoundAgainWhenAskedFor) {
  if (getenv(kChild) == nullptr) return InACopyOfThisProgram("--gtest_filter=LoaderTables.*");
  const double before = FirstMappingRss();
  ASSERT_GT(before, 0);
  if (!KernelPagesOut()) GTEST_SKIP() << "this kernel cannot page out";
  const size_t asked = PageOutLoaderTables();
  ASSERT_GT(asked, 0u);
  EXPECT_LT(FirstMappingRss(), before);
  // A lookup in the global scope reads the program's own tables first.
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "malloc"), reinterpret_cast<void*>(&::malloc));
  // Asked again, the same tables.
  EXPECT_EQ(PageOutLoaderTables(), asked);
}

// The start's code leaves the resident pages of the program's code, and a function in
// it still runs afterwards: its page is read again from the file.
TEST(StartupCode, IsPagedOutAndRunsAgainWhenCalled) {
  if (getenv(kChild) == nullptr) return InACopyOfThisProgram("--gtest_filter=StartupCode.*");
  int (*volatile call)(int) = &StartupOnlyAnswer;
  ASSERT_EQ(call(4), 13);
  if (!KernelPagesOut()) GTEST_SKIP() << "this kernel cannot page out";
  const double before = CodeRss();
  ASSERT_GT(before, 0);
  const size_t asked = PageOutStartupCode();
  ASSERT_GE(asked, 8192u);
  EXPECT_LE(CodeRss(), before - 8);
  EXPECT_EQ(call(5), 16);
  EXPECT_EQ(PageOutStartupCode(), asked);
}

}  // namespace
}  // namespace kestrune::shell
