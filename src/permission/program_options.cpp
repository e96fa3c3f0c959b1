/*
 * Pulls shell text out of the words of one command by two readers: a table of options for each
 * known program, and a small scanner for sed scripts. OptionRunTexts picks the reader by program
 * name. With a table, OptionValue finds the value an option carries and AddText cuts the shell
 * part out of it. For sed, SedRunTexts gathers the scripts and SedScriptTexts steps over addresses
 * and delimited parts to the commands that start a shell. The Skip helpers share one index by
 * reference and, on success, leave it just past what they read. Results gather in one RunTexts,
 * whose unknown is set but never cleared.
 */
#include "permission/program_options.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "permission/bash.h"

namespace kestrune::permission::detail {
namespace {

using strings::HasPrefix;

// Decides in AddText how much of an option's value is kept. The kind of a table's first row also
// tells OptionRunTexts whether the program takes "+cmd" words, so the order of rows matters if
// kinds are ever mixed.
enum class TextKind {
  kShell,       // the value is shell text
  kBang,        // an editor or pager command: the text after its "!" is shell text
  kExecAction,  // "exec=TEXT"
};

struct RunOption {
  std::string_view name;  // "-I" or "--to-command"
  // Counted without the two dashes: 12 for "--checkpoint-action" lets "--checkpoint-a" through but
  // not "--checkpoint", which is a tar option of its own.
  size_t min_len;         // shortest abbreviation of a long name the program takes; 0: none
  TextKind kind;
};

// The tables are local statics, so the returned pointer stays valid until the process ends. An
// empty table and a null pointer differ: with the first, OptionRunTexts still reads "+cmd" words;
// with the second it stops at once.
const std::vector<RunOption>* RunOptionsOf(std::string_view program) {
  static const std::vector<RunOption> kTar = {{"--checkpoint-action", 12, TextKind::kExecAction},
                                              {"--to-command", 4, TextKind::kShell},
                                              {"--use-compress-program", 4, TextKind::kShell},
                                              {"-I", 0, TextKind::kShell},
                                              {"--info-script", 4, TextKind::kShell},
                                              {"--new-volume-script", 4, TextKind::kShell},
                                              {"-F", 0, TextKind::kShell},
                                              {"--rsh-command", 4, TextKind::kShell}};
  static const std::vector<RunOption> kZip = {{"-TT", 0, TextKind::kShell},
                                              {"--unzip-command", 0, TextKind::kShell}};
  static const std::vector<RunOption> kRsync = {
      {"-e", 0, TextKind::kShell}, {"--rsh", 0, TextKind::kShell}, {"--rsync-path", 0, TextKind::kShell}};
  static const std::vector<RunOption> kMan = {{"-P", 0, TextKind::kShell},
                                              {"--pager", 3, TextKind::kShell},
                                              {"-H", 0, TextKind::kShell},
                                              {"--html", 3, TextKind::kShell}};
  static const std::vector<RunOption> kRg = {{"--pre", 0, TextKind::kShell}};
  static const std::vector<RunOption> kVim = {{"-c", 0, TextKind::kBang}, {"--cmd", 0, TextKind::kBang}};
  static const std::vector<RunOption> kNone;
  if (program == "tar" || program == "gtar" || program == "bsdtar") return &kTar;
  if (program == "zip") return &kZip;
  if (program == "rsync") return &kRsync;
  if (program == "man") return &kMan;
  if (program == "rg") return &kRg;
  static constexpr std::string_view kVims[] = {"vim", "vi", "nvim", "ex", "view", "gvim", "vimdiff", "rvim"};
  if (std::find(std::begin(kVims), std::end(kVims), program) != std::end(kVims)) return &kVim;
  if (program == "less" || program == "more") return &kNone;  // "+cmd" only
  return nullptr;
}

// The value words[i] gives the option, if it is that option: "--name=v", "--name v",
// an abbreviation of the name, "-Xv" or "-X v".
bool OptionValue(const RunOption& o, const std::vector<CommandWord>& words, size_t& i, std::string& value) {
  const std::string& w = *words[i].value;
  bool next = false;
  if (HasPrefix(o.name, "--")) {
    // Without "=" find gives npos, which min turns into the whole word. A name shorter than the
    // word therefore means that "=" is there, even when nothing follows it.
    std::string_view name = std::string_view(w).substr(0, std::min(w.find('='), w.size()));
    // For "--use-comp=zstd" the name is "--use-comp": its 10 characters reach the 4 + 2 required
    // and begin "--use-compress-program", so the value is "zstd".
    bool named = name == o.name || (o.min_len > 0 && name.size() >= o.min_len + 2 && HasPrefix(name, "--") &&
                                    HasPrefix(o.name, name));
    if (!named) return false;
    if (name.size() < w.size()) {
      value = w.substr(name.size() + 1);
      return true;
    }
    next = true;
  } else if (w == o.name) {
    next = true;
  } else if (o.name.size() == 2 && HasPrefix(w, o.name) && !HasPrefix(w, "--")) {
    // Only one-letter options have this joined form: "-Izstd" gives "zstd", while zip's "-TT" must
    // be a word by itself with its value in the next.
    value = w.substr(2);
    return true;
  } else {
    return false;
  }
  if (!next || i + 1 >= words.size() || !words[i + 1].value) return false;
  // Leaves i on the value word, so that the caller's loop steps past it and does not read the
  // value as an option.
  value = *words[++i].value;
  return true;
}

// With kBang, ":!ls" gives "ls": what stands before the first "!" is dropped, and a value without
// one adds nothing. With kExecAction, "exec=id" gives "id" and any other action adds nothing.
void AddText(TextKind kind, std::string_view value, RunTexts& out) {
  if (kind == TextKind::kShell) {
    out.texts.emplace_back(value);
  } else if (kind == TextKind::kBang) {
    if (size_t bang = value.find('!'); bang != std::string_view::npos)
      out.texts.emplace_back(value.substr(bang + 1));
  } else if (HasPrefix(value, "exec=")) {
    out.texts.emplace_back(value.substr(5));
  }
}

// Moves i past a delimited part of a sed script ("regex/" after "s/"); false when it
// does not end.
bool SkipDelimited(std::string_view s, size_t& i, char delim, std::string* part) {
  // Expects i just past the opening delimiter. An escaped character never closes the part, and
  // both of its characters are kept: "a\/b/e" read with "/" gives the part "a\/b" and leaves i on
  // "e".
  for (; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      if (part) *part += s.substr(i, 2);
      ++i;
      continue;
    }
    if (s[i] == delim) {
      ++i;
      return true;
    }
    if (part) *part += s[i];
  }
  return false;
}

// One sed address: a line number, "first~step", "$", "/regex/" or "\cregexc", with
// its flags.
bool SkipAddress(std::string_view s, size_t& i) {
  // The signs are taken along with the digits so that "2~3", and the "+3" of "/x/,+3", pass in one
  // read. The characters are only stepped over, not checked to form a number.
  if (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '+' || s[i] == '~')) {
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '+' || s[i] == '~'))
      ++i;
    return true;
  }
  if (i < s.size() && s[i] == '$') return ++i, true;
  char delim = 0;
  if (i < s.size() && s[i] == '/') {
    delim = '/';
    ++i;
  } else if (i + 1 < s.size() && s[i] == '\\') {
    // The character after the backslash becomes the delimiter, so "\,a/b,p" has the regex "a/b"
    // and leaves i on "p".
    delim = s[i + 1];
    i += 2;
  } else {
    // Success with i unmoved, since a command needs no address; false is kept for a regex that
    // does not end.
    return true;  // no address
  }
  if (!SkipDelimited(s, i, delim, nullptr)) return false;
  while (i < s.size() && (s[i] == 'I' || s[i] == 'M')) ++i;
  return true;
}

void SkipBlanks(std::string_view s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

// The index of the newline itself, or the size of s on the last line, so the result can always
// bound a substring.
size_t LineEnd(std::string_view s, size_t i) {
  return std::min(s.find('\n', i), s.size());
}

// The commands that a sed script hands to the shell: "e command", and the pattern
// space after "s///e", whose replacement is known but whose input is not. A script
// this reading cannot follow may run anything.
void SedScriptTexts(std::string_view s, RunTexts& out) {
  // "1,3s/a/b/e" passes address 1, the comma and address 3, takes "s" with "/" as its delimiter,
  // skips "a", keeps "b" as the replacement and finds the flag "e": texts gets "b" and unknown is
  // set.
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::string_view(" \t\n;{}!").find(s[i]) != std::string_view::npos) ++i;
    if (i >= s.size()) return;
    if (!SkipAddress(s, i)) return void(out.unknown = true);
    SkipBlanks(s, i);
    if (i < s.size() && s[i] == ',') {
      ++i;
      SkipBlanks(s, i);
      if (!SkipAddress(s, i)) return void(out.unknown = true);
    }
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '!')) ++i;
    if (i >= s.size()) return;
    // Taking one character here on each round that gets this far keeps the loop moving, even for a
    // command letter that no branch below handles.
    char c = s[i++];
    if (c == 'e') {
      // The command runs to the end of the line, ";" included: "e ls; id" gives the single text
      // "ls; id".
      size_t end = LineEnd(s, i);
      std::string_view text = strings::TrimSpace(s.substr(i, end - i));
      if (text.empty()) {
        out.unknown = true;  // runs the pattern space
      } else {
        out.texts.emplace_back(text);
      }
      i = end;
    } else if (c == 's' || c == 'y') {
      if (i >= s.size()) return void(out.unknown = true);
      char delim = s[i++];
      std::string replacement;
      if (!SkipDelimited(s, i, delim, nullptr) || !SkipDelimited(s, i, delim, &replacement))
        return void(out.unknown = true);
      // "y" has two delimited parts like "s" but no flags, so nothing more belongs to it.
      if (c == 'y') continue;
      size_t flags_end = i;
      while (flags_end < s.size() && std::string_view(";\n} \t").find(s[flags_end]) == std::string_view::npos)
        ++flags_end;
      std::string_view flags = s.substr(i, flags_end - i);
      if (flags.find('e') != std::string_view::npos) {
        out.unknown = true;
        out.texts.push_back(replacement);
      }
      // "w file" takes the rest of the line as its file name.
      i = flags.find('w') != std::string_view::npos ? LineEnd(s, flags_end) : flags_end;
    } else if (std::string_view("aicrRwWbtTv:#").find(c) != std::string_view::npos) {
      // Skipped whole so that an "e" inside is not read as a command, as in "r e.txt".
      i = LineEnd(s, i);  // text, a file name, a label or a comment
    }
  }
}

// sed's scripts: the values of -e and --expression, else its first operand; a script
// file (-f) is not in the text. "--sandbox" refuses "e".
void SedRunTexts(const std::vector<CommandWord>& words, RunTexts& out) {
  // Gathered first and read after the loop, because "--sandbox" may stand behind the script it
  // governs.
  std::vector<std::string> scripts;
  bool given = false, sandbox = false, operands = false;
  for (size_t i = 1; i < words.size(); ++i) {
    if (!words[i].value) continue;
    const std::string& w = *words[i].value;
    if (operands || !HasPrefix(w, "-") || w == "-") {
      // Once a script is given, later operands are input files and are not read as scripts.
      if (!given) scripts.push_back(w);
      given = true;
      continue;
    }
    if (w == "--") {
      operands = true;
    } else if (HasPrefix(w, "--")) {
      bool has_value = w.find('=') != std::string::npos;
      if (LongOptMatches(w, "expression", 1)) {
        if (has_value) scripts.push_back(w.substr(w.find('=') + 1));
        if (!has_value && i + 1 < words.size()) scripts.push_back(words[++i].value.value_or(""));
        given = true;
      } else if (LongOptMatches(w, "file", 2)) {
        out.unknown = true;
        given = true;
      } else if (LongOptMatches(w, "sandbox", 2)) {
        sandbox = true;
      } else if (LongOptMatches(w, "line-length", 2) && !has_value) {
        // The number is a word of its own here; if it were not skipped, it would be taken for the
        // script.
        ++i;
      }
    } else {
      // Walks a cluster of short options to the first one that can take a value, since the rest of
      // the word belongs to it: "-ne" ends at "e" and takes the next word, "-es/a/b/" holds its
      // script itself.
      for (size_t j = 1; j < w.size(); ++j) {
        char c = w[j];
        if (c != 'e' && c != 'f' && c != 'l' && c != 'i') continue;
        std::string value = w.substr(j + 1);
        // "-i" takes its suffix only when joined, so it must not use up the next word: "-ie" is
        // "-i" with the suffix "e", not an "-e".
        if (value.empty() && c != 'i' && i + 1 < words.size()) value = words[++i].value.value_or("");
        if (c == 'e') scripts.push_back(value);
        if (c == 'f') out.unknown = true;
        given = given || c == 'e' || c == 'f';
        break;
      }
    }
  }
  if (sandbox) return;
  for (const auto& script : scripts) SedScriptTexts(script, out);
}

}  // namespace

RunTexts OptionRunTexts(std::string_view program, const std::vector<CommandWord>& words) {
  RunTexts out;
  if (program == "sed" || program == "gsed") {
    SedRunTexts(words, out);
    return out;
  }
  const std::vector<RunOption>* options = RunOptionsOf(program);
  if (!options) return out;
  // An empty table stands for a pager and a first row of kBang for an editor. For the other
  // programs a leading "+" has no such meaning.
  bool plus_commands = options->empty() || options->front().kind == TextKind::kBang;
  for (size_t i = 1; i < words.size(); ++i) {
    if (!words[i].value) continue;
    // Words after "--" are operands, even when they look like options.
    if (*words[i].value == "--") break;
    // "+cmd" runs an editor or pager command at start.
    if (plus_commands && HasPrefix(*words[i].value, "+")) {
      // "+!id" loses its "+" here and the rest up to "!" in AddText, which leaves "id".
      AddText(TextKind::kBang, std::string_view(*words[i].value).substr(1), out);
      continue;
    }
    for (const auto& o : *options) {
      std::string value;
      if (OptionValue(o, words, i, value)) {
        AddText(o.kind, value, out);
        break;
      }
    }
  }
  return out;
}

bool SubcommandRunsPrograms(std::string_view program, std::string_view subcommand) {
  struct Pair {
    std::string_view program, subcommand;
  };
  // Both names are compared exactly, so an alias needs a row of its own, as "npm x" has beside
  // "npm exec".
  static constexpr Pair kPairs[] = {
      {"npm", "exec"},      {"npm", "x"},      {"pnpm", "exec"},    {"pnpm", "dlx"},      {"yarn", "exec"},
      {"yarn", "dlx"},      {"bun", "x"},      {"bun", "exec"},     {"uv", "run"},        {"uv", "tool"},
      {"poetry", "run"},    {"pipenv", "run"}, {"conda", "run"},    {"pdm", "run"},       {"hatch", "run"},
      {"git", "submodule"}, {"git", "bisect"}, {"git", "difftool"}, {"git", "mergetool"}, {"git", "rebase"},
      {"cargo", "watch"},
  };
  return std::any_of(std::begin(kPairs), std::end(kPairs),
                     [&](const Pair& p) { return p.program == program && p.subcommand == subcommand; });
}

}  // namespace kestrune::permission::detail
