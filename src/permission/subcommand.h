// Where a program's subcommand stands on its command line. Programs such as git,
// docker, kubectl, npm, cargo and go read global options before the subcommand
// ("git --no-pager -C . push"), so the subcommand is not simply the second word; a
// rule about "git push" must find it the way the program does.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::permission::detail {

// One word of a simple command: its static value (nullopt when the text alone does
// not tell it) and whether bash takes it as a pathname pattern.
struct CommandWord {
  std::optional<std::string> value;
  bool glob = false;
};

struct SubcommandPlace {
  enum Kind {
    kAt,       // the subcommand is words[index] (index may be words.size(): none)
    kUnknown,  // a word before it is not static
    kHidden,   // it cannot be placed: an unknown global option, or an alias defined
               // on the command line that may stand for any subcommand
  } kind = kAt;
  size_t index = 0;
};

// The place of the subcommand of the program at words[start], read with that
// program's global options (lower-cased name without directory). Programs without a
// table have their subcommand right after the name.
SubcommandPlace PlaceSubcommand(std::string_view program, const std::vector<CommandWord>& words,
                                size_t start);

// Whether the program reads global options before its subcommand, whose word then
// names the program's own command, never another program to run.
bool ReadsGlobalOptions(std::string_view program);

// The static words with the program's global options left out ("git --no-pager push
// -f" gives "git push -f"); the words unchanged when the subcommand cannot be placed.
std::vector<std::string> WithoutGlobalOptions(const std::vector<std::string>& words);

}  // namespace kestrune::permission::detail
