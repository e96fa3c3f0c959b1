#include "platform/shell/start_pages.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

// Bytes compiled into the program, as the page it serves is: 64 pages of its file's
// read-only data (the kernel may hold a file's pages in blocks of several, which it
// pages out only whole).
constexpr size_t kCompiledPages = 64;
alignas(65536) const unsigned char kCompiledIn[kCompiledPages * 4096] = {7, 1, 2, 3};

// How many of the pages of bytes this process has mapped in memory (what its resident
// set counts), from /proc/self/pagemap; -1 where it cannot be read.
int ResidentPages(const void* bytes, size_t size) {
  const int fd = ::open("/proc/self/pagemap", O_RDONLY);
  if (fd < 0) return -1;
  const uintptr_t first = reinterpret_cast<uintptr_t>(bytes) / 4096;
  std::vector<uint64_t> entries(size / 4096);
  const ssize_t want = static_cast<ssize_t>(entries.size() * sizeof(uint64_t));
  const ssize_t got = ::pread(fd, entries.data(), static_cast<size_t>(want), static_cast<off_t>(first * sizeof(uint64_t)));
  ::close(fd);
  if (got != want) return -1;
  int n = 0;
  for (uint64_t e : entries) n += static_cast<int>(e >> 63);
  return n;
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

// Bytes compiled into the program leave the resident pages once paged out, and read the
// same after.
TEST(CompiledInBytes, ArePagedOutAndReadTheSameAgain) {
  if (getenv(kChild) == nullptr) return InACopyOfThisProgram("--gtest_filter=CompiledInBytes.*");
  const volatile unsigned char* bytes = kCompiledIn;
  unsigned sum = 0;
  for (size_t i = 0; i < sizeof kCompiledIn; i += 4096) sum += bytes[i];
  ASSERT_EQ(sum, 7u);
  ASSERT_EQ(ResidentPages(kCompiledIn, sizeof kCompiledIn), static_cast<int>(kCompiledPages));
  if (!KernelPagesOut()) GTEST_SKIP() << "this kernel cannot page out";
  const auto* data = reinterpret_cast<const char*>(kCompiledIn);
  // Only the whole pages inside what is asked for.
  EXPECT_EQ(PageOutBytes(std::string_view(data + 1, 2 * 4096)), 4096u);
  EXPECT_EQ(PageOutBytes(std::string_view(data + 1, 4096)), 0u);
  EXPECT_EQ(PageOutBytes({}), 0u);
  EXPECT_EQ(PageOutBytes(std::string_view(data, sizeof kCompiledIn)), sizeof kCompiledIn);
  EXPECT_EQ(ResidentPages(kCompiledIn, sizeof kCompiledIn), 0);
  EXPECT_EQ(bytes[0], 7);
  EXPECT_EQ(bytes[3], 3);
  EXPECT_EQ(bytes[4096], 0);
  // Read back from the file (with the pages the kernel maps around each one read).
  EXPECT_GT(ResidentPages(kCompiledIn, sizeof kCompiledIn), 0);
}

}  // namespace
}  // namespace kestrune::shell
