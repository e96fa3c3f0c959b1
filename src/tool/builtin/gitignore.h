// Matching slash paths, relative to a repository root, against gitignore pattern
// lines the way git reads them: the last matching line decides, "!" re-includes,
// a trailing "/" matches directories only, a pattern holding a "/" is anchored at
// the root while one without matches a name at any depth, "*", "?" and "[...]"
// stay within one path element, and "**" as a whole element spans elements
// ("a/**" everything inside a, "**/b" b at any depth, "a/**/b" with any directories
// between).
//
//   GitignoreMatcher gi({"*.log", "!keep.log", "build/"});
//   gi.Ignored("src/x.log", false);   // true
//   gi.Ignored("build", true);        // true
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrune::tool::builtin {

class GitignoreMatcher {
 public:
  // Lines that are empty or comments are dropped; nothing fails (a malformed class
  // simply never matches).
  explicit GitignoreMatcher(const std::vector<std::string>& lines);

  // Whether the last pattern matching rel (no leading "/") ignores it.
  bool Ignored(std::string_view rel, bool is_dir) const;

 private:
  struct Pattern {
    std::vector<std::string> elems;  // of the pattern, split at "/"
    bool negate = false;
    bool dir_only = false;
    bool basename = false;  // no "/": matched against the last element alone
  };
  std::vector<Pattern> patterns_;
};

}  // namespace kestrune::tool::builtin
