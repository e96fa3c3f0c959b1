// Temporary files of the durable writes. A writer of one target names its temporary
// file by one of kTempSlots slots whose names are derived from the target's name
// (32 hex digits of a hash, no user file has them), and holds an flock on it for as
// long as it may still use the name. A later write of the same target finds the
// leftovers of a writer that died by trying those few names alone, never by listing
// the directory, and removes only a regular file nobody holds locked: what a user
// put beside the target, and the live files of concurrent writers, are left alone.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "fileutil/file.h"

namespace kestrune::fileutil::detail {

inline constexpr int kTempSlots = 32;

// The temporary names of one target: prefix, 30 hex digits of a hash of prefix,
// suffix and target, 2 hex digits of the slot, suffix.
class TempNames {
 public:
  TempNames(std::string prefix, std::string suffix, std::string_view target);
  std::string Slot(int slot) const;

 private:
  std::string prefix_;
  std::string suffix_;
  std::string stem_;
};
// The strict and rooted writes of base: base + ".tmp-" + hex.
TempNames StrictTempNames(std::string_view base);
// AtomicWriteFile of base: ".atomic-" + hex + ".tmp".
TempNames AtomicTempNames(std::string_view base);

// Tests may name the slots themselves.
using SlotNameSource = std::function<std::string(int slot)>;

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
  bool exhausted = false;  // every slot is held by a live writer or by something else
};

// Creates the file of the first free slot of names in dirfd with mode (before
// umask), exclusively; a slot holding a dead writer's leftover is cleared and used,
// a slot holding anything else is skipped, any other error ends the attempt.
// display_dir is the directory's path for File::Name().
CreateTempResult CreateLockedTemp(int dirfd, std::string_view display_dir, const TempNames& names,
                                  mode_t mode, const SlotNameSource& slot_names = {});

// Removes what dead writers left in the slots of names (regular files nobody holds
// locked). Best effort: failures are ignored. The cost does not depend on what else
// the directory holds.
void SweepStaleTemps(int dirfd, const TempNames& names);
void SweepStaleTempsIn(const std::string& dir, const TempNames& names);

// Whether name is a slot of the temporary names of some target: "<base>.tmp-" with
// the hash of base, or ".atomic-" with 32 hex digits and ".tmp"; the slot below
// kTempSlots.
bool IsTempSlotName(std::string_view name);

// Removes from dir every regular file named by IsTempSlotName that nobody holds
// locked, whatever its target: the leftovers of writers that died before their
// target existed, which no later write of a target finds. Only for a directory that
// a store owns whole, since it lists the directory. Best effort: failures are ignored.
void SweepStaleTempsByName(const std::string& dir);
// Removes the one entry name of dirfd when it is a dead writer's leftover (a regular
// file nobody holds locked), for stores that find their temporaries by their own
// names. True when the name is free afterwards.
bool RemoveStaleTemp(int dirfd, const std::string& name);

}  // namespace kestrune::fileutil::detail
