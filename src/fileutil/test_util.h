// Helpers shared by the package's tests: a private temporary directory per test and
// small file probes.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

namespace kestrune::fileutil::testing {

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
