// Temporary files of the durable writes. Each is created exclusively under a random
// name and holds an flock for as long as its writer may still use the name, so that
// a later write can tell the leftovers of a writer that died (no lock) from the live
// temporary files of a concurrent one (locked) and remove only the former.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "fileutil/file.h"

namespace kestrune::fileutil::detail {

// 16 random bytes as 32 lower-case hex digits; tests may supply their own source.
using RandomNameSource = std::function<Result<std::string>()>;
Result<std::string> DefaultRandomName();

class LockedTemp {
 public:
  LockedTemp() = default;
  LockedTemp(File file, File lock, std::string name)
      : file_(std::move(file)), lock_(std::move(lock)), name_(std::move(name)) {}

  // The open temporary file; closing it keeps the lock, which lives in lock_.
  File& file() { return file_; }
  // The name inside its directory.
  const std::string& name() const { return name_; }
  // Ends the lock (the name has been renamed away or removed).
  void Unlock() { (void)lock_.Close(); }

 private:
  File file_;
  File lock_;
  std::string name_;
};

struct CreateTempResult {
  LockedTemp temp;
  Error err;
  bool exhausted = false;  // every try hit an existing name
  bool random_failed = false;
};

// Creates prefix + random + suffix in dirfd with mode (before umask), exclusively,
// trying at most `tries` names; an existing name is skipped, any other error ends
// the attempt. display_dir is the directory's path for File::Name().
CreateTempResult CreateLockedTemp(int dirfd, std::string_view display_dir, std::string_view prefix,
                                  std::string_view suffix, mode_t mode, int tries,
                                  const RandomNameSource& random = {});

// Whether name is prefix + 32 lower-case hex digits + suffix.
bool IsTempName(std::string_view name, std::string_view prefix, std::string_view suffix);

// Removes the regular files in dirfd named like IsTempName whose writers are gone
// (nobody holds their lock). Best effort: failures are ignored.
void SweepStaleTemps(int dirfd, std::string_view prefix, std::string_view suffix);
void SweepStaleTempsIn(const std::string& dir, std::string_view prefix, std::string_view suffix);

}  // namespace kestrune::fileutil::detail
