// What a walk of the workspace leaves out: the repository's ignore files as git
// applies them (the global excludes file, ".git/info/exclude", and every
// ".gitignore" from the repository root down to the directory being walked), hidden
// names, tool and dependency directories, the user's media and library folders, and
// directories inside forbidden read roots. One WalkIgnorer serves one walk:
//
//   WalkIgnorer ig(root, forbid_roots);
//   // for every entry, depth-first, each directory's entries in lexical order:
//   if (ig.Skip(path, name, is_dir)) continue;   // a skipped directory is not entered
//   if (is_dir) ig.Enter(path);                  // before visiting its contents
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tool/builtin/gitignore.h"

namespace kestrune::tool::builtin {

class WalkIgnorer {
 public:
  // Never fails: ignore files that cannot be read count as empty.
  WalkIgnorer(std::string_view root, std::vector<std::string> forbid_roots);

  // Whether the walk leaves this entry out.
  bool Skip(std::string_view path, std::string_view name, bool is_dir);
  // Takes the directory's own ".gitignore" into account for what lies below it.
  void Enter(std::string_view dir);
  // Whether the patterns in force for the innermost directory ignore path.
  bool Ignored(std::string_view path, bool is_dir) const;

  const std::string& RepoRoot() const { return repo_root_; }
  bool Disabled() const { return disabled_; }

 private:
  struct Frame {
    std::string dir;
    std::vector<std::string> patterns;  // anchored at the repository root, lowest precedence first
    std::shared_ptr<const GitignoreMatcher> gi;
  };
  void push(std::string dir, const std::vector<std::string>& inherited, std::vector<std::string> added,
            bool always);
  std::vector<std::string> topPatterns() const;

  std::string root_;
  std::string repo_root_;
  bool disabled_ = false;
  std::vector<Frame> frames_;
  std::map<std::string, std::shared_ptr<const GitignoreMatcher>, std::less<>> compiled_;
  std::vector<std::string> forbid_roots_;
};

// The tool and dependency directories no walk enters (".git", "node_modules", ...).
bool skipWalkDir(std::string_view name);
// Whether path is one of the user's Music, Pictures, Movies or Library folders.
bool isProtectedDir(std::string_view path);
// Whether path lies inside one of the forbidden roots (real paths), links resolved.
bool skipForbidDir(const std::vector<std::string>& forbid_roots, std::string_view path);
// A name longer than one character beginning with "." other than "..".
bool isHiddenName(std::string_view name);
// path is dir or lies below it, lexically.
bool underDir(std::string_view path, std::string_view dir);
// The absolute cleaned path; the cleaned path when it cannot be made absolute.
std::string absClean(std::string_view path);

// The closest directory from path upwards holding a ".git" entry; "" for none.
std::string findRepoRoot(std::string_view path);
// A pattern line of the ignore file of base (relative to the repository root)
// rewritten to mean the same when matched against paths from the repository root.
std::string reanchorPattern(std::string_view pattern, std::string_view base);
// The user's global excludes file: core.excludesFile, else
// $XDG_CONFIG_HOME/git/ignore (or ~/.config/git/ignore); "" for none.
std::string globalExcludesFile();

}  // namespace kestrune::tool::builtin
