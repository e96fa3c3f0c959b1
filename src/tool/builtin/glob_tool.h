// glob: the files matching a shell pattern, as absolute paths, at most 1000. A
// pattern with "**" walks the tree below its fixed part (never entering tool and
// dependency directories, the user's media folders or forbidden roots, and never
// yielding directories); one without is expanded element by element, and a bare
// file name that matches nothing in the work directory is looked for at any depth.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tool/builtin/path_resolver.h"
#include "tool/tool.h"

namespace kestrune::tool::builtin {

inline constexpr std::string_view kGlobName = "glob";

ToolPtr NewGlob(std::string work_dir, std::shared_ptr<const PathResolver> paths,
                std::vector<std::string> forbid_roots);

// The shell expansion of pattern: each element matched on its own against the
// directory's names ("*", "?", "[...]", "\" escapes), results in lexical order
// within each directory, directories included; a pattern without meta characters
// gives itself when it exists. Only a malformed pattern fails. Each directory is
// listed through the real path it is judged by, without following links, and a
// directory in forbid_roots is not listed at all.
Result<std::vector<std::string>> expandGlob(std::string_view pattern,
                                            const std::vector<std::string>& forbid_roots = {});

// pattern split at the last "/" before its first meta character ("*", "?", "[",
// "{"; "\" escapes): the base directory, unescaped, and the rest to match below it.
struct GlobSplit {
  std::string base;
  std::string rest;
};
GlobSplit splitGlobPattern(std::string_view pattern);

}  // namespace kestrune::tool::builtin
