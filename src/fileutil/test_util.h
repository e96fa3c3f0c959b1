// Helpers shared by the package's tests: a private temporary directory per test and
// small file probes.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

namespace kestrune::fileutil::testing {

// A folder for the temporary folders of a test that is not about the disk: a memory
// file system where there is one (/dev/shm), else TMPDIR as it is. A kill tests the
// order of a change's steps, which the page cache keeps whether or not they reached
// the disk, and a test of what a store gathers does not test its flushes: there they
// cost nothing instead of waiting for a busy disk. Set it as TMPDIR before the test
// makes its folders.
std::optional<std::string> MemoryTempDir();

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFileOrDie(const std::string& path);
void WriteFileOrDie(const std::string& path, const std::string& data, mode_t mode = 0644);
// Permission bits of path (lstat), or -1 when it is missing.
int ModeOf(const std::string& path);
bool Exists(const std::string& path);
// Names in dir, sorted, without "." and "..".
std::vector<std::string> ListNames(const std::string& dir);
// Number of open descriptors of this process.
int OpenFdCount();

// Every file directly in dir held open while it lives, so that none of their inode
// numbers can be handed to a file made meanwhile, even once they are removed.
class HeldFiles {
 public:
  explicit HeldFiles(const std::string& dir);
  ~HeldFiles();
  HeldFiles(const HeldFiles&) = delete;
  HeldFiles& operator=(const HeldFiles&) = delete;

 private:
  std::vector<int> fds_;
};

}  // namespace kestrune::fileutil::testing
