/*
 * Gives tests real files to work on and ways to look at them. TempDir owns a unique folder and
 * removes its whole tree on destruction. The read and write helpers throw on failure, while the
 * probes answer with -1, false or an empty list.
 */
#include "fileutil/test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kestrune::fileutil::testing {

std::optional<std::string> MemoryTempDir() {
  if (::access("/dev/shm", W_OK | X_OK) == 0) return std::string("/dev/shm");
  const char* base = std::getenv("TMPDIR");
  if (base == nullptr) return std::nullopt;
  return std::string(base);
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kestrune-fileutil-XXXXXX";
  // mkdtemp overwrites the X's in place, so tmpl holds the real folder name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave directories without permissions behind.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The chmod comes before the increment that opens this folder, so one of mode 0000 can still
    // be entered and emptied. is_directory follows links: without the symlink test, a link would
    // change the mode of a folder outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFileOrDie(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Under umask 022 an open with mode 0666 creates 0644, and an existing file keeps its old mode;
// the fchmod after the write sets exactly mode in both cases.
void WriteFileOrDie(const std::string& path, const std::string& data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot write " + path);
  if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    ::close(fd);
    throw std::runtime_error("short write " + path);
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

int ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// lstat does not follow links, so a dangling symlink counts as existing.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> ListNames(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

int OpenFdCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

HeldFiles::HeldFiles(const std::string& dir) {
  for (const std::string& name : ListNames(dir)) {
    // Non-blocking, so a FIFO among them opens at once.
    int fd = ::open((dir + "/" + name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // An entry that cannot be opened is skipped, so its inode is not held.
    if (fd >= 0) fds_.push_back(fd);
  }
}

HeldFiles::~HeldFiles() {
  for (int fd : fds_) ::close(fd);
}

}  // namespace kestrune::fileutil::testing
