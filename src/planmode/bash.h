// Plan mode's rules for the shell tool: a foreground command that is one read-only
// command with no write-capable argument, or one that begins with a declared prefix.
#pragma once

#include <string_view>

#include "planmode/planmode.h"

namespace kestrune::planmode::detail {

Decision decideBash(std::string_view args_json, const Policy& policy);

// The argument (as written) that lets a command of the read-only tables write, run
// a program or send data out; empty when there is none. name and subcommand are
// the table's lower-cased words.
std::string unsafePlanModeArg(std::string_view command, const std::vector<std::string>& words,
                              std::string_view name, std::string_view subcommand, const Policy& policy);

}  // namespace kestrune::planmode::detail
