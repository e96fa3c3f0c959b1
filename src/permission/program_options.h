// The shell text that common programs run because an option or script on their
// command line says so: tar's checkpoint actions and filters, sed's "e" command and
// "s///e", vim's and less's "!" commands, rsync's remote shell, man's pager, rg's
// preprocessor, the subcommands of package managers and git that run a program.
// Rules about a program look into this text as into "sh -c" text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "permission/subcommand.h"

namespace kestrune::permission::detail {

struct RunTexts {
  std::vector<std::string> texts;  // shell text the program runs
  bool unknown = false;            // it runs text the command line does not hold
};

// What the program at words[0] (lower-cased name without directory) runs through its
// options.
RunTexts OptionRunTexts(std::string_view program, const std::vector<CommandWord>& words);

// Whether the subcommand (lower-cased) makes the program run the programs its further
// words name ("uv run", "git submodule foreach", "npm exec").
bool SubcommandRunsPrograms(std::string_view program, std::string_view subcommand);

}  // namespace kestrune::permission::detail
