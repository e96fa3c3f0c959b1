#include <algorithm>
#include <string_view>

#include "shellparse/shellparse.h"

namespace kestrune::shellparse {

bool HoldsSubstitutionText(std::string_view value) {
  return value.find("$(") != std::string_view::npos || value.find('`') != std::string_view::npos ||
         value.find("${") != std::string_view::npos;
}

bool IsBashBuiltin(std::string_view program) {
  // bash's own builtins; a name is looked up as written (after quote removal), and a
  // path ("/usr/bin/test") is the program of that name instead.
  static constexpr std::string_view kBuiltins[] = {
      ".",       ":",       "[",       "alias",    "bg",      "bind",     "break",     "builtin",  "caller",
      "cd",      "command", "compgen", "complete", "compopt", "continue", "declare",   "dirs",     "disown",
      "echo",    "enable",  "eval",    "exec",     "exit",    "export",   "false",     "fc",       "fg",
      "getopts", "hash",    "help",    "history",  "jobs",    "kill",     "let",       "local",    "logout",
      "mapfile", "popd",    "printf",  "pushd",    "pwd",     "read",     "readarray", "readonly", "return",
      "set",     "shift",   "shopt",   "source",   "suspend", "test",     "times",     "trap",     "true",
      "type",    "typeset", "ulimit",  "umask",    "unalias", "unset",    "wait"};
  return std::find(std::begin(kBuiltins), std::end(kBuiltins), program) != std::end(kBuiltins);
}

}  // namespace kestrune::shellparse
