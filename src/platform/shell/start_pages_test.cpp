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

constexpr const char* kChild = "KESTRUNE_PROGRAM_FILE_CHILD";

// The resident kB of the mappings of this program's file: the first one (at offset 0,
// which holds its loader tables), or those of its code.
double FileRss(bool code) {
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::ifstream in("/proc/self/smaps");
  bool counted = false, seen = false;
  double kb = 0;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      std::istringstream fields(line);
      std::string range, perms, offset;
      fields >> range >> perms >> offset;
      const bool own = line.ends_with(exe);
      counted = code ? own && perms.size() > 2 && perms[2] == 'x' : own && !seen && offset == "00000000";
      seen = seen || (own && !code && counted);
      continue;
    }
    if (counted && line.starts_with("Rss:")) kb += std::stod(line.substr(4));
  }
  return kb;
}

// Bytes compiled into the program, as the page it serves is: 64 pages of its file's
// read-only data.
constexpr size_t kCompiledPages = 64;
alignas(65536) const unsigned char kCompiledIn[kCompiledPages * 4096] = {7, 1, 2, 3};

// How many of the pages of bytes this process has in memory (what its resident set
// counts), from /proc/self/pagemap; -1 where it cannot be read.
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

__attribute__((noinline)) int Answer(int x) {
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

// The program's code, read-only data and loader tables leave the process's resident
// pages, and afterwards its functions run, its data reads the same and what the loader
// looks up it still finds: each is read again from the file. The kernel pages out only
// what no other process maps and what is not waiting to be written, so the checks run
// in a copy of this program of its own, written out first (the suite runs this
// program's tests side by side, and a program just linked may not be on the disk yet).
TEST(ProgramFile, IsPagedOutAndReadAgainWhenAskedFor) {
  if (getenv(kChild) != nullptr) {
    const volatile unsigned char* bytes = kCompiledIn;
    unsigned sum = 0;
    for (size_t i = 0; i < sizeof kCompiledIn; i += 4096) sum += bytes[i];
    ASSERT_EQ(sum, 7u);
    ASSERT_EQ(ResidentPages(kCompiledIn, sizeof kCompiledIn), static_cast<int>(kCompiledPages));
    const double tables = FileRss(false), code = FileRss(true);
    ASSERT_GT(tables, 0);
    ASSERT_GT(code, 0);
    if (!KernelPagesOut()) GTEST_SKIP() << "this kernel cannot page out";
    const size_t asked = PageOutProgramFile();
    ASSERT_GE(asked, sizeof kCompiledIn);
    EXPECT_EQ(ResidentPages(kCompiledIn, sizeof kCompiledIn), 0);
    EXPECT_LT(FileRss(false), tables);
    EXPECT_LT(FileRss(true), code);
    int (*volatile call)(int) = &Answer;
    EXPECT_EQ(call(4), 13);
    EXPECT_EQ(bytes[0], 7);
    EXPECT_EQ(bytes[3], 3);
    EXPECT_EQ(bytes[4096], 0);
    // A lookup in the global scope reads the program's own tables first.
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "malloc"), reinterpret_cast<void*>(&::malloc));
    // Asked again, the same pages.
    EXPECT_EQ(PageOutProgramFile(), asked);
    return;
  }
  char tmpl[] = "/tmp/kestrune-program-file-XXXXXX";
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
    ::execl(copy.c_str(), copy.c_str(), "--gtest_filter=ProgramFile.IsPagedOutAndReadAgainWhenAskedFor",
            static_cast<char*>(nullptr));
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

}  // namespace
}  // namespace kestrune::shell
