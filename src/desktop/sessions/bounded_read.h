// Reads of small side files that the page only displays, bounded in time: a file on
// a file system that does not answer (or a FIFO nobody writes) costs its caller at
// most the time limit, and at most a fixed number of such reads are outstanding at
// once, counting those whose callers already gave up; further reads fail at once
// instead of piling up threads. The reads run on the reader's own workers, which are
// kept for later reads and are ended and joined when it goes.
//
//   auto data = ReadFileWithTimeout(path, std::chrono::milliseconds(200));
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace kestrune::desktop {

inline constexpr size_t kFileReadSlots = 16;

class BoundedFileReads {
 public:
  explicit BoundedFileReads(size_t slots = kFileReadSlots);
  ~BoundedFileReads();  // ends the reads still pending and waits for them
  BoundedFileReads(const BoundedFileReads&) = delete;
  BoundedFileReads& operator=(const BoundedFileReads&) = delete;

  // The file's bytes, read through the audited read. A limit of zero or less reads
  // on the caller's thread. Otherwise the read runs as a task holding a slot until
  // it ends; with every slot held: "too many pending file reads"; when the limit
  // passes first: "timed out after %v reading %s" (the limit, the base name), and
  // the task's result is dropped when it comes.
  Result<std::string> Read(const std::string& path, std::chrono::nanoseconds limit);

  // Reads that hold a slot now.
  size_t Pending() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Read of the process's reader.
Result<std::string> ReadFileWithTimeout(const std::string& path, std::chrono::nanoseconds limit);

// The file at the path parts below the desktop state root; an empty path when the
// root cannot be resolved.
std::string DesktopConfigPath(const std::vector<std::string>& parts);
// That file read whole through the audited read, without a time limit.
Result<std::string> ReadDesktopConfigFile(const std::vector<std::string>& parts);
// The same through ReadFileWithTimeout.
Result<std::string> ReadDesktopConfigFileWithTimeout(std::chrono::nanoseconds limit,
                                                     const std::vector<std::string>& parts);

}  // namespace kestrune::desktop
