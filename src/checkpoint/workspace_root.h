// A workspace path reached through a handle on the workspace root, and the read of a
// regular file through it, for the store's snapshots, receipts and restores.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "checkpoint/records.h"
#include "fileutil/root.h"

namespace kestrune::checkpoint {

struct RootedPath {
  fileutil::Root root;
  std::string rel;  // local to root
};

// The path made safe (inside root) and the root opened; "checkpoint fingerprint
// unavailable: workspace root is empty" for a blank root.
Result<RootedPath> openRootedPath(std::string_view root, std::string_view path);

struct RootedRead {
  Fingerprint fingerprint;  // not exists when nothing is at the name
  std::string bytes;
  uint32_t mode = 0;
};
// Reads a regular file without following a final link; nothing at the name (not
// even a dangling link) is the absent state. Without hash the fingerprint's digest
// is left empty, for a caller that compares the bytes themselves.
Result<RootedRead> readRooted(const RootedPath& at, bool hash = true);
// The same into out, whose buffer is reused.
Error readRootedInto(const RootedPath& at, bool hash, RootedRead& out);

}  // namespace kestrune::checkpoint
