// For tests: commands in which bash runs a command substitution that a static reading
// of the text sees as a plain word, because one of bash's builtins evaluates that
// word as arithmetic or as a subscript ("test -v 'a[$(cmd)]'"), or takes a name
// whose value holds one ("_", the last word of the command before, or a variable
// read from a pipe the text never spells the payload in). They are made
// from contexts and payloads, each word spelled in several quotings, and real bash
// tells which of them run the payload: each payload writes the file "M" in the
// folder the command starts in.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::permission::testing {

// Ways to write one word whose value is `value`: single quotes, double quotes with
// backslashes, backslashes alone, ANSI-C quoting with every punctuation byte as a hex
// escape, and single-quoted pieces split inside "$(" and "${" so that the text never
// holds them whole.
inline std::vector<std::string> Spellings(std::string_view value) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  std::string single = "'", dquote = "\"", backslashed, ansi = "$'", split = "'";
  for (char c : value) {
    single += c == '\'' ? std::string("'\\''") : std::string(1, c);
    if (c == '"' || c == '\\' || c == '$' || c == '`') dquote += '\\';
    dquote += c;
    if (!plain(c)) backslashed += '\\';
    backslashed += c;
    if (plain(c)) {
      ansi += c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
      ansi += hex;
    }
    split += c == '\'' ? std::string("'\\''") : std::string(1, c);
    if (c == '$') split += "''";
  }
  return {single + "'", dquote + "\"", backslashed, ansi + "'", split + "'"};
}

// Payloads: what bash runs once it expands the text.
inline const std::vector<std::string>& HiddenPayloads() {
  static const std::vector<std::string> kPayloads = {
      "$(touch M)",       "`touch M`",         "${x[$(touch M)]}",
      "${x:-$(touch M)}", "$((1+$(touch M)))", "${x:-`touch M`}",
  };
  return kPayloads;
}

// Contexts: the text before the word, the word's value with "P" where the payload
// goes, and the text after it.
struct HiddenContext {
  std::string_view before, word, after;
};

inline const std::vector<HiddenContext>& HiddenContexts() {
  static const std::vector<HiddenContext> kContexts = {
      // test's -v names a variable, whose subscript is arithmetic; wherever -v stands
      // in the expression.
      {"test -v ", "a[P]", ""},
      {"[ -v ", "a[P]", " ]"},
      {"test ! -v ", "a[P]", ""},
      {"test x = x -a -v ", "a[P]", ""},
      {"[ \\( -v ", "a[P]", " \\) ]"},
      {"[ 1 -eq 1 -o -v ", "a[P]", " ]"},
      {"command test -v ", "a[P]", ""},
      {"builtin [ -v ", "a[P]", " ]"},
      // test's integer operands are plain numbers; [[ ]] evaluates them.
      {"test x -eq ", "P", ""},
      {"test 1 -lt ", "a[P]", ""},
      {"[ ", "a[P]", " -eq 1 ]"},
      {"[[ -v ", "a[P]", " ]]"},
      {"[[ 1 -eq ", "P", " ]]"},
      {"[[ x -lt ", "a[P]", " ]]"},
      // Arithmetic, and the builtins that assign to a name with a subscript.
      {"echo $(( ", "a[P]", " ))"},
      {"(( ", "a[P]", " ))"},
      {"let ", "x=a[P]", ""},
      {"let ", "x=P", ""},
      {"'let' ", "x=a[P]", ""},
      {"declare -i ", "x=a[P]", ""},
      {"\\declare -i ", "x=a[P]", ""},
      {"\"typeset\" ", "a[P]=1", ""},
      {"declare ", "a[P]=1", ""},
      {"declare -a ", "a[P]=1", ""},
      {"typeset ", "a[P]=1", ""},
      {"local ", "a[P]=1", ""},
      {"export ", "a[P]=1", ""},
      {"readonly ", "a[P]=1", ""},
      {"printf -v ", "a[P]", " %s x"},
      {"printf %d ", "a[P]", ""},
      {"read ", "a[P]", ""},
      {"read -r ", "a[P]", ""},
      {"unset ", "a[P]", ""},
      {"unset -v ", "a[P]", ""},
      {"wait -n -p ", "a[P]", ""},
      {"mapfile -t ", "a[P]", ""},
      {"readarray -O ", "a[P]", " x"},
      {"shift ", "a[P]", ""},
      {"ulimit -n ", "a[P]", ""},
      // A name whose value is the last word of the command before.
      {"echo ", "a[P]", "; test -v 'b[_]'"},
      {"echo ", "a[P]", " && [ -v 'b[$_]' ]"},
      {"cat ", "a[P]", " 2>/dev/null; test -v b[_]"},
      {"ls ", "a[P]", " 2>/dev/null || test -v 'b[_]'"},
      {"grep -n x ", "a[P]", " 2>/dev/null; let y=_"},
      {"echo ", "a[P]", "; declare -i y=_"},
  };
  return kContexts;
}

// Every command of the contexts and payloads, in every spelling, and a few that
// assign to a subscript directly.
inline std::vector<std::string> HiddenSubstitutionCommands() {
  std::vector<std::string> out;
  for (const auto& c : HiddenContexts()) {
    for (const auto& p : HiddenPayloads()) {
      std::string value(c.word);
      value.replace(value.find('P'), 1, p);
      for (const auto& spelled : Spellings(value))
        out.push_back(std::string(c.before) + spelled + std::string(c.after));
    }
  }
  for (const auto& p : HiddenPayloads()) {
    for (const auto& spelled : Spellings(p)) out.push_back("a[" + spelled + "]=1");
  }
  // The payload reaches a variable through a pipe that bash's "lastpipe" leaves in
  // the shell itself, and the text never holds it: printf writes the "$".
  for (std::string_view evaluate : {"test -v 'b[x]'", "[ -v b[x] ]", "'let' x", "read -r 'b[x]'",
                                    "unset -v 'b[x]'", "\\declare -i y=x"}) {
    out.push_back("shopt -s lastpipe; printf 'a[\\x24(touch M)]\\n' | read -r x; " + std::string(evaluate));
  }
  // Spellings that come out alike (a payload without "$") are judged once.
  std::vector<std::string> unique;
  for (auto& c : out) {
    if (std::find(unique.begin(), unique.end(), c) == unique.end()) unique.push_back(std::move(c));
  }
  return unique;
}

// Runs each command with "bash -c", each in a new folder under dir with its input
// from /dev/null; says for each whether it wrote the marker there. One driver script
// starts them all.
inline std::vector<bool> BashWritesMarker(const std::filesystem::path& dir,
                                          const std::vector<std::string>& commands) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  {
    std::ofstream list(dir / "commands", std::ios::binary);
    for (const auto& c : commands) list << c << '\0';
  }
  // Four workers, each taking every fourth command.
  std::ofstream(dir / "driver.sh") << "for k in 0 1 2 3; do (\n"
                                      "  n=0\n"
                                      "  while IFS= read -r -d '' c; do\n"
                                      "    if [ $((n % 4)) -eq $k ]; then\n"
                                      "      mkdir \"$1/run$n\" && cd \"$1/run$n\" && bash -c \"$c\" "
                                      "</dev/null >/dev/null 2>&1\n"
                                      "    fi\n"
                                      "    n=$((n+1))\n"
                                      "  done < \"$1/commands\") &\n"
                                      "done\n"
                                      "wait\n";
  // One bound for them all, far above what they take on a loaded machine: none of
  // them waits for anything.
  std::string line = "timeout 900 bash '" + (dir / "driver.sh").string() + "' '" + dir.string() + "'";
  int status = std::system(line.c_str());
  (void)status;
  std::vector<bool> out;
  for (size_t i = 0; i < commands.size(); ++i) {
    out.push_back(fs::exists(dir / ("run" + std::to_string(i)) / "M"));
  }
  return out;
}

}  // namespace kestrune::permission::testing
