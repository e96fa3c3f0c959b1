// grep's native engine: a directory's files listed in walk order with the workspace
// ignore rules and the forbidden roots, then searched by several threads at once,
// their matches put back in walk order, so the answer is the one a single thread
// reading file after file would give. Each file is read in its own encoding, binary
// files are passed over, and text is searched a block of whole lines at a time.
//
//   NativeGrep grep{pattern, forbid_roots, &where, 200};
//   GrepHits hits = is_dir ? grepTree(ctx, grep, where.path) : grepFile(ctx, grep, where.path);
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/context.h"
#include "tool/builtin/path_resolver.h"

namespace kestrune::tool::builtin {

struct NativeGrep {
  std::string pattern;                    // RE2 syntax, already known to compile
  std::vector<std::string> forbid_roots;  // real paths, as the tool was bound with
  const ResolvedPath* where = nullptr;    // gives the display form of each file's path
  size_t max_matches = 0;
};

// "path:line:text" lines in walk order, at most max_matches; truncated once full.
struct GrepHits {
  std::vector<std::string> lines;
  bool truncated = false;
};

// The matches under the directory root; files in forbidden roots are never opened
// and directories in them never listed.
GrepHits grepTree(const Context& ctx, const NativeGrep& grep, const std::string& root);

// The matches of one file named directly (no ignore rules apply to it).
GrepHits grepFile(const Context& ctx, const NativeGrep& grep, const std::string& path);

}  // namespace kestrune::tool::builtin
