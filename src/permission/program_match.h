// Whether a shell command runs the program (and subcommand) a rule's prefix names,
// wherever it stands: in any simple command of the parse tree at any depth (chains,
// subshells, groups, functions, substitutions), whatever assignments and
// redirections it carries, by path or case, behind runners ("sudo", "env -S",
// "xargs", "find -exec") and inside the shell text given to shells and runners
// ("sh -c", "eval"). What the text alone cannot tell is reported as unknown, never as
// no match: a program word that is an expansion, shell text that does not split.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrune::permission::detail {

enum class Tri { kNo = 0, kUnknown = 1, kYes = 2 };

// The stronger of two answers: yes over unknown over no.
inline Tri Either(Tri a, Tri b) {
  return a > b ? a : b;
}

// prefix: the rule's words, the program lower-cased without directory.
Tri CommandRunsPrefix(const std::vector<std::string>& prefix, std::string_view command);

// The static words of every simple command of the tree (tildes expanded), in the
// order they stand, for rules that are patterns over a command's text or name paths;
// globs marks the words bash takes as pathname patterns. ok false when the text does
// not parse.
struct TreeWords {
  std::vector<std::vector<std::string>> commands;
  std::vector<std::vector<bool>> globs;
  bool ok = false;
};
TreeWords StaticCommandWords(std::string_view command);

}  // namespace kestrune::permission::detail
