// How the built-in tools turn a path from the model into a path to open. Relative
// paths are taken against the workspace (resolveIn); the read-only tools also reach
// folders outside the workspace that the user referenced, through a token the
// session registered for each (PathResolver), and show such paths by their token
// so the real location stays out of the conversation.
//
//   auto paths = std::make_shared<PathResolver>();
//   paths->RegisterReadRoot("__kestrune_external_folder/docs", "/home/u/docs");
//   ResolvedPath r = resolveReadablePath(work_dir, "__kestrune_external_folder/docs/a.md", paths.get());
//   // r.path == "/home/u/docs/a.md", r.display_path == "__kestrune_external_folder/docs/a.md"
#pragma once

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::tool::builtin {

// A path given to a read-only tool, resolved. For an ordinary path all four texts
// are the same path and external is false.
struct ResolvedPath {
  std::string path;          // what to open
  std::string display_path;  // what the model is shown
  std::string root;          // the registered root directory (external paths)
  std::string display_root;  // the token that stands for root
  bool external = false;

  // p, a path found below path, as the model should see it: below root it is
  // written from the token; anything else is returned unchanged.
  std::string DisplayFor(std::string_view p) const;

  // err's text with every occurrence of the real root replaced by its token; empty
  // for success.
  std::string ErrorText(const Error& err) const;

  bool operator==(const ResolvedPath&) const = default;
};

// The extra read roots of one session. Tokens accumulate for the session's life;
// tools resolve concurrently while the controller registers new ones.
class PathResolver {
 public:
  // Stores root under token (normalised: trimmed, one leading "@" and all trailing
  // "/" dropped), replacing an earlier root of that token. The root is trimmed and
  // cleaned lexically; links are not resolved. An empty token is ignored.
  void RegisterReadRoot(std::string_view token, std::string_view root);

  // The path resolved through a token: the token alone names the root, a token
  // followed by "/" and a local sub-path names a file below it. A sub-path that
  // climbs out (with "..") is not found. When two tokens match, the longest decides.
  std::optional<ResolvedPath> Resolve(std::string_view path) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string, std::less<>> roots_;
};

// The resolution of the file writers and most tools: an empty work directory leaves
// the path unchanged; an empty path or "." is the work directory; an absolute path
// stays as given (not cleaned); anything else is joined to the work directory and
// cleaned lexically.
std::string resolveIn(std::string_view work_dir, std::string_view path);

// The refusal of a path holding a NUL byte, which no file name can contain: the
// kernel reads a name only up to it, so what was checked (the whole text) and what
// would be opened (the text before the NUL) would differ. The path is quoted with
// the byte escaped. No error for any other path.
Error refuseNulPath(std::string_view path);

// The resolution of the read-only tools: through resolver (may be null) when a
// token matches, otherwise resolveIn as an ordinary path.
ResolvedPath resolveReadablePath(std::string_view work_dir, std::string_view path,
                                 const PathResolver* resolver);

}  // namespace kestrune::tool::builtin
