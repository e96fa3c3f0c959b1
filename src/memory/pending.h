// The record of a change that spans several files of the memory store: a memory file,
// the indexes, the copy of the same memory in the other directory. It is written
// before the first of them changes and removed once the last has, so whoever next
// holds the directories' locks finishes what a killed writer left half done. It lives
// in one memory directory as ".pending-change.json", which is not a memory.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrune::memory::detail {

inline constexpr std::string_view kPendingName = ".pending-change.json";

// A memory file in one directory, known by the SHA-256 of its bytes.
struct PendingFile {
  std::string dir;
  std::string sha256;  // "" for a directory that holds only an index line of the memory
};

struct PendingChange {
  std::string slug;
  std::optional<PendingFile> write;  // the file a save writes, with the bytes it writes
  std::vector<PendingFile> archive;  // the copies that go into their archives
};

Error writePending(const std::string& dir, const PendingChange& change);
// The record in dir, none when there is none.
Result<std::optional<PendingChange>> readPending(const std::string& dir);
Error removePending(const std::string& dir);

}  // namespace kestrune::memory::detail
