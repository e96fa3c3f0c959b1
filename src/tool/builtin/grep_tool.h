// grep: the lines matching a regular expression in one file or under a directory,
// as "path:line:text", at most 200, within a time-out the model may raise to 300 s.
// With ripgrep configured the search runs that program (confined by the sandbox
// like bash); otherwise, and whenever ripgrep could not be confined while forbidden
// read roots exist, a native search walks the tree with the workspace ignore rules,
// reads text in its own encoding and passes binary files over.
//
//   std::string rg = ResolveSearch(cfg.engine, cfg.rg_path, &std::cerr);
//   auto grep = NewGrep(work_dir, paths, rg, forbid_roots, sandbox_spec);
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/settings.h"
#include "tool/builtin/path_resolver.h"
#include "tool/tool.h"

namespace kestrune::tool::builtin {

inline constexpr std::string_view kGrepName = "grep";

// rg is the searcher's path, empty for the native engine; forbid_roots are real paths.
ToolPtr NewGrep(std::string work_dir, std::shared_ptr<const PathResolver> paths, std::string rg,
                std::vector<std::string> forbid_roots, sandbox::Confinement sb);

// The searcher the session uses for engine ("rg", "native", or anything else for
// "ripgrep when found") and the configured searcher path; empty chooses the
// native engine. Asking for "rg" without finding it writes a warning line to warn
// (when given).
std::string ResolveSearch(std::string_view engine, std::string_view rg_path, std::ostream* warn);

}  // namespace kestrune::tool::builtin
