#include "permission/program_match.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/filepath.h"
#include "base/strings.h"
#include "permission/gate.h"
#include "permission/program_options.h"
#include "permission/subcommand.h"
#include "shellparse/shellparse.h"

namespace kestrune::permission::detail {
namespace {

using strings::HasPrefix;

// Shell text inside shell text inside ... beyond this is not followed: unknown.
constexpr int kMaxDepth = 4;

std::string ProgramName(std::string_view word) {
  return strings::ToLower(shellparse::WordBase(word));
}

bool HasAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

// Whether the word is want: exactly, or (a program word by its name, in any case) as
// a pattern that bash expands to it beside a file of that name ("r? -rf x"). A
// quoted program pattern counts too, on the safe side.
bool WordIs(const CommandWord& w, std::string_view want, bool program) {
  if (!w.value) return false;
  std::string name = program ? ProgramName(*w.value) : *w.value;
  if (name == want) return true;
  if (!(program || w.glob) || name.find_first_of("*?[") == std::string::npos) return false;
  auto matched = filepath::Match(name, want);
  return matched && *matched;
}

std::vector<CommandWord> WordsOf(const shellparse::Command& c) {
  std::vector<CommandWord> out;
  out.reserve(c.args.size());
  for (const auto& a : c.args) out.push_back({shellparse::StaticWord(&a), shellparse::IsGlobPattern(&a)});
  return out;
}

// The prefix at words[k]: the program, then its subcommand words where the program
// reads them.
Tri MatchAt(const std::vector<std::string>& prefix, const std::vector<CommandWord>& words, size_t k) {
  if (!words[k].value) return Tri::kUnknown;
  if (!WordIs(words[k], prefix[0], true)) return Tri::kNo;
  if (prefix.size() == 1) return Tri::kYes;
  SubcommandPlace place = PlaceSubcommand(ProgramName(*words[k].value), words, k);
  if (place.kind == SubcommandPlace::kHidden) return Tri::kYes;
  if (place.kind == SubcommandPlace::kUnknown) return Tri::kUnknown;
  for (size_t j = 1; j < prefix.size(); ++j) {
    size_t at = place.index + j - 1;
    if (at >= words.size()) return Tri::kNo;
    if (!words[at].value) return Tri::kUnknown;
    if (!WordIs(words[at], prefix[j], false)) return Tri::kNo;
  }
  return Tri::kYes;
}

bool IsShell(std::string_view name) {
  static constexpr std::string_view kShells[] = {"sh",  "bash", "dash", "zsh",  "ksh", "mksh",
                                                 "ash", "fish", "yash", "posh", "csh", "tcsh"};
  return std::find(std::begin(kShells), std::end(kShells), name) != std::end(kShells);
}

bool IsInputFile(std::string_view path) {
  return HasPrefix(path, "/dev/stdin") || HasPrefix(path, "/dev/fd/") || HasPrefix(path, "/proc/");
}

// A shell at words[k] that reads its commands from standard input ("curl x | sh",
// "bash -s", "sh -c" without text): what it runs is not in the text.
bool ShellReadsInput(const std::vector<CommandWord>& words, size_t k) {
  bool text_option = false;
  for (size_t i = k + 1; i < words.size(); ++i) {
    if (!words[i].value) return false;  // reported as unknown by the caller anyway
    const std::string& w = *words[i].value;
    if (text_option) return false;  // the text follows
    if (w == "--") continue;
    if ((HasPrefix(w, "-") || HasPrefix(w, "+")) && w.size() > 1) {
      if (w == "-o" || w == "+o" || w == "-O" || w == "+O" || w == "--rcfile" || w == "--init-file") {
        ++i;
        continue;
      }
      if (!HasPrefix(w, "--")) {
        if (w.find('s') != std::string::npos) return true;
        if (w.find('c') != std::string::npos) text_option = true;
      }
      continue;
    }
    return IsInputFile(w);  // a script file; standard input under another name is input still
  }
  return true;
}

// Interpreters that take their program inline ("perl -e", "python3 -c", "awk '...'"),
// grouped by the options that give it.
enum class Interpreter { kNone, kPython, kPerl, kNode, kPhp, kLua, kAlways, kAwk, kCount };

Interpreter InterpreterOf(std::string_view name) {
  if (HasPrefix(name, "python") || HasPrefix(name, "pypy")) return Interpreter::kPython;
  if (name == "perl" || name == "ruby") return Interpreter::kPerl;
  if (name == "node" || name == "nodejs" || name == "bun" || name == "deno") return Interpreter::kNode;
  if (name == "php") return Interpreter::kPhp;
  if (name == "lua" || name == "rscript" || name == "osascript") return Interpreter::kLua;
  if (name == "pwsh" || name == "powershell") return Interpreter::kAlways;
  if (name == "awk" || name == "gawk" || name == "mawk" || name == "nawk") return Interpreter::kAwk;
  return Interpreter::kNone;
}

bool IsInlineOption(Interpreter f, const std::string& w) {
  static const std::vector<std::string_view> kOptions[] = {
      {},     {"-c"}, {"-e", "-E"},    {"-e", "--eval", "-p", "--print", "eval"}, {"-r", "-R", "-B", "-E"},
      {"-e"}, {},     {"-f", "--file"}};
  for (auto o : kOptions[static_cast<int>(f)]) {
    if (w == o || (o.size() == 2 && HasPrefix(w, o) && !HasPrefix(w, "--"))) return true;
  }
  return false;
}

// Facts about one simple command that the look at each of its words needs, found
// once, so that a long command costs in proportion to its length.
class CommandFacts {
 public:
  explicit CommandFacts(const std::vector<CommandWord>& words) : words_(words) {
    for (size_t k = 0; k < words.size() && first_env_ == kNone; ++k) {
      if (words[k].value && ProgramName(*words[k].value) == "env") first_env_ = k;
    }
    last_inline_.fill(kUnset);
    if (ProgramName(words[0].value.value_or("")) == "xargs") FindXargsCommand();
  }

  bool AfterEnv(size_t k) const { return first_env_ < k; }

  // "xargs -I{} {} ...": the command of xargs, at k, is its input.
  bool XargsReplaces(size_t k, const std::string& w) const {
    return k == xargs_command_ && !replace_.empty() && w.find(replace_) != std::string::npos;
  }

  // Whether an option of the interpreter family giving a program inline stands after k.
  bool InlineOptionAfter(Interpreter f, size_t k) {
    size_t& last = last_inline_[static_cast<int>(f)];
    if (last == kUnset) {
      last = kNone;
      for (size_t i = words_.size(); i-- > 0 && last == kNone;) {
        if (words_[i].value && IsInlineOption(f, *words_[i].value)) last = i;
      }
    }
    return last != kNone && last > k;
  }

 private:
  static constexpr size_t kNone = std::string::npos, kUnset = kNone - 1;

  // The command of xargs is its first operand; with -I/-i it may be the input.
  void FindXargsCommand() {
    size_t i = 1;
    for (; i < words_.size() && words_[i].value; ++i) {
      const std::string& a = *words_[i].value;
      if (!HasPrefix(a, "-") || a == "-") break;
      if (a == "--") {
        ++i;
        break;
      }
      if (a == "-I" && i + 1 < words_.size()) {
        replace_ = words_[++i].value.value_or("");
      } else if (HasPrefix(a, "-I")) {
        replace_ = a.substr(2);
      } else if (a == "-i" || a == "--replace") {
        replace_ = "{}";
      } else if (HasPrefix(a, "-i") || HasPrefix(a, "--replace=")) {
        replace_ = a.substr(a.find_first_of("i=") + 1);
      } else if (a == "-a" || a == "-d" || a == "-E" || a == "-L" || a == "-n" || a == "-P" || a == "-s" ||
                 a == "--arg-file" || a == "--delimiter" || a == "--max-lines" || a == "--max-args" ||
                 a == "--max-procs" || a == "--max-chars" || a == "--process-slot-var") {
        ++i;
      }
    }
    xargs_command_ = i;
  }

  const std::vector<CommandWord>& words_;
  size_t first_env_ = kNone;
  size_t xargs_command_ = kNone;
  std::string replace_;
  std::array<size_t, static_cast<int>(Interpreter::kCount)> last_inline_{};
};

// "find ... -exec {} ;" and "xargs -I{} {} ...": the program is a name found at run
// time.
bool ProgramChosenAtRunTime(const std::vector<CommandWord>& words, size_t k, const CommandFacts& facts) {
  const std::string& w = *words[k].value;
  if (k > 0 && words[k - 1].value) {
    const std::string& prev = *words[k - 1].value;
    if ((prev == "-exec" || prev == "-execdir" || prev == "-ok" || prev == "-okdir") &&
        w.find("{}") != std::string::npos)
      return true;
  }
  return facts.XargsReplaces(k, w);
}

// Interpreters given their program inline: that code may run anything, and it is not
// shell text to look into.
bool RunsInlineCode(std::string_view name, size_t k, CommandFacts& facts) {
  Interpreter f = InterpreterOf(name);
  if (f == Interpreter::kNone) return false;
  if (f == Interpreter::kAlways) return true;
  if (f == Interpreter::kAwk) return !facts.InlineOptionAfter(f, k);
  return facts.InlineOptionAfter(f, k);
}

// Builtins after which a later name may run another program: an alias definition,
// "hash -p path name", "enable -f" loading a builtin.
bool RedefinesNames(std::string_view name, const std::vector<CommandWord>& words) {
  auto any = [&](auto pred) {
    return std::any_of(words.begin() + 1, words.end(),
                       [&](const CommandWord& w) { return !w.value || pred(*w.value); });
  };
  if (name == "alias") return any([](const std::string& w) { return w.find('=') != std::string::npos; });
  if (name == "hash")
    return any([](const std::string& w) { return HasPrefix(w, "-") && w.find('p') != std::string::npos; });
  if (name == "enable")
    return any([](const std::string& w) { return HasPrefix(w, "-") && w.find('f') != std::string::npos; });
  return false;
}

Tri MatchText(const std::vector<std::string>& prefix, std::string_view text, int depth);

Tri MatchTexts(const std::vector<std::string>& prefix, const std::vector<std::string>& texts, int depth) {
  Tri r = Tri::kNo;
  for (const auto& t : texts) {
    r = Either(r, MatchText(prefix, t, depth - 1));
    if (r == Tri::kYes) break;
  }
  return r;
}

// Shell text that a runner's word carries: the word itself when it holds shell syntax
// ("sh -c 'ls; rm x'"), the value of "--opt=text", and what follows a text-taking
// letter in an option cluster ("-c'rm x'", "-S'rm x'", "-e'rm x'"). env's split
// string has its own escapes and variables: with those it is unknown.
Tri MatchWordTexts(const std::vector<std::string>& prefix, const std::vector<CommandWord>& words, size_t k,
                   int depth, const CommandFacts& facts) {
  const std::string& w = *words[k].value;
  std::vector<std::string> texts;
  bool env_text = false;
  bool after_env = facts.AfterEnv(k);
  if (HasPrefix(w, "--")) {
    if (size_t eq = w.find('='); eq != std::string::npos) {
      texts.push_back(w.substr(eq + 1));
      env_text = after_env && HasPrefix("--split-string", w.substr(0, eq));
    }
  } else if (HasPrefix(w, "-") && w.size() > 2) {
    // The first two text-taking letters: enough for every cluster a runner reads,
    // and a long cluster is not read once per letter.
    for (size_t i = 1; i + 1 < w.size() && texts.size() < 2 && std::isalpha(static_cast<unsigned char>(w[i]));
         ++i) {
      if (w[i] == 'c' || w[i] == 'S' || w[i] == 'e') texts.push_back(w.substr(i + 1));
      env_text = env_text || (after_env && w[i] == 'S');
    }
  }
  if (w.find_first_of(" \t\n;&|<>()$`'\"\\") != std::string::npos) texts.push_back(w);
  if (k > 0 && words[k - 1].value && after_env) {
    const std::string& prev = *words[k - 1].value;
    env_text = env_text || prev == "-S" || (HasPrefix(prev, "--s") && HasPrefix("--split-string", prev));
  }
  if (env_text && w.find_first_of("\\$") != std::string::npos) return Tri::kUnknown;
  return MatchTexts(prefix, texts, depth);
}

// The words from `from` on of a runner, each of which may be the program it runs or
// shell text.
Tri MatchRunnerWords(const std::vector<std::string>& prefix, const std::vector<CommandWord>& words,
                     size_t from, int depth, CommandFacts& facts) {
  std::string name = ProgramName(*words[0].value);
  Tri r = Tri::kNo;
  for (size_t k = from; k < words.size() && r != Tri::kYes; ++k) {
    if (!words[k].value) {
      r = Either(r, Tri::kUnknown);
      continue;
    }
    r = Either(r, MatchAt(prefix, words, k));
    if (ProgramChosenAtRunTime(words, k, facts)) r = Either(r, Tri::kUnknown);
    std::string inner = ProgramName(*words[k].value);
    if ((IsShell(inner) && ShellReadsInput(words, k)) || RunsInlineCode(inner, k, facts) ||
        ((name == "source" || name == ".") && k == 1 && IsInputFile(*words[k].value)))
      r = Either(r, Tri::kUnknown);
    r = Either(r, MatchWordTexts(prefix, words, k, depth, facts));
  }
  return r;
}

// git's "-c name=value" can define an alias ("!rm -rf x") or a pager: shell text.
Tri MatchGitConfigTexts(const std::vector<std::string>& prefix, const std::vector<CommandWord>& words,
                        int depth) {
  std::vector<std::string> texts;
  for (size_t k = 1; k + 1 < words.size(); ++k) {
    if (words[k].value != "-c" || !words[k + 1].value) continue;
    const std::string& v = *words[k + 1].value;
    if (size_t eq = v.find('='); eq != std::string::npos) {
      std::string_view text = std::string_view(v).substr(eq + 1);
      if (HasPrefix(text, "!")) text.remove_prefix(1);
      texts.emplace_back(text);
    }
  }
  return MatchTexts(prefix, texts, depth);
}

// Where the words of a runner begin: after the program itself ("sudo"), after a
// subcommand that runs programs ("uv run", "git submodule foreach"); npos for
// programs that run none.
size_t RunnerWordsStart(std::string_view name, const std::vector<CommandWord>& words) {
  if (RunsOtherPrograms(name)) return 1;
  SubcommandPlace place = PlaceSubcommand(name, words, 0);
  if (place.kind != SubcommandPlace::kAt || place.index >= words.size() || !words[place.index].value)
    return std::string::npos;
  return SubcommandRunsPrograms(name, strings::ToLower(*words[place.index].value)) ? place.index + 1
                                                                                   : std::string::npos;
}

// Bytes that may be part of a program's name or path; every other byte separates the
// tokens of a word ("--pre=rm", "!rm -rf x", "exec=rm", "a;rm").
bool NameByte(char c) {
  auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || u >= 0x80 || std::string_view("._+-/~@%").find(c) != std::string_view::npos;
}

// Whether a token of the text, or the last path component of one, is want (lower
// case); the text is read as written and with its quotes and backslashes removed, so
// that a name spliced from quoted pieces ("r"m) is found too.
bool HasToken(std::string_view text, std::string_view want, bool by_base) {
  auto scan = [&](std::string_view t) {
    size_t i = 0;
    while (i < t.size()) {
      while (i < t.size() && !NameByte(t[i])) ++i;
      size_t start = i;
      while (i < t.size() && NameByte(t[i])) ++i;
      std::string_view token = t.substr(start, i - start);
      if (token.empty()) continue;
      if (by_base) token = shellparse::WordBase(token);
      if (strings::EqualFold(token, want)) return true;
    }
    return false;
  };
  if (scan(text)) return true;
  if (text.find_first_of("'\"\\") == std::string_view::npos) return false;
  std::string bare;
  bare.reserve(text.size());
  for (char c : text) {
    if (c != '\'' && c != '"' && c != '\\') bare += c;
  }
  return scan(bare);
}

// Whether the program a rule names is mentioned by a word that the exact reading did
// not take as the program or a subcommand: as the word, a token inside it, the end
// of a path, or a pattern that may expand to it. A rule of several words needs each of the others among the
// command's tokens too. A list of runners and options is never complete; this holds for those it lacks.
bool Mentions(const std::vector<std::string>& prefix, const std::vector<CommandWord>& words,
              std::string_view name) {
  size_t subcommand = std::string::npos;
  if (ReadsGlobalOptions(name)) {
    SubcommandPlace place = PlaceSubcommand(name, words, 0);
    if (place.kind == SubcommandPlace::kAt) subcommand = place.index;
  }
  bool named = false;
  for (size_t k = 1; k < words.size() && !named; ++k) {
    // A pattern word ("r?") may become the name beside a file of that name.
    named = k != subcommand && words[k].value &&
            (HasToken(*words[k].value, prefix[0], true) || WordIs(words[k], prefix[0], true));
  }
  if (!named) return false;
  for (size_t j = 1; j < prefix.size(); ++j) {
    if (!std::any_of(words.begin(), words.end(),
                     [&](const CommandWord& w) { return w.value && HasToken(*w.value, prefix[j], false); }))
      return false;
  }
  return true;
}

Tri MatchSimple(const std::vector<std::string>& prefix, const std::vector<CommandWord>& words, int depth) {
  if (words.empty()) return Tri::kNo;
  Tri r = MatchAt(prefix, words, 0);
  if (r != Tri::kNo) return r;
  CommandFacts facts(words);
  std::string name = ProgramName(*words[0].value);
  if ((IsShell(name) && ShellReadsInput(words, 0)) || RunsInlineCode(name, 0, facts) ||
      RedefinesNames(name, words))
    return Tri::kUnknown;
  if (name == "git") r = MatchGitConfigTexts(prefix, words, depth);
  RunTexts run = OptionRunTexts(name, words);
  if (run.unknown) r = Either(r, Tri::kUnknown);
  if (r != Tri::kYes) r = Either(r, MatchTexts(prefix, run.texts, depth));
  if (size_t from = RunnerWordsStart(name, words); from != std::string::npos && r != Tri::kYes)
    r = Either(r, MatchRunnerWords(prefix, words, from, depth, facts));
  if (r == Tri::kNo && Mentions(prefix, words, name)) r = Tri::kUnknown;
  return r;
}

// Substitutions the parser reads only to find their end (inside ${...}, $((...)),
// ((...)), extended globs): a command may hide there.
bool HidesSubstitution(std::string_view text) {
  return HasAny(text, {"$(", "`", "<(", ">("});
}

bool PartsHideSubstitution(const std::vector<shellparse::WordPart>& parts) {
  for (const auto& p : parts) {
    using K = shellparse::PartKind;
    if ((p.kind == K::kParamExp || p.kind == K::kArithmExp || p.kind == K::kExtGlob) &&
        HidesSubstitution(p.text))
      return true;
    if (PartsHideSubstitution(p.parts)) return true;
  }
  return false;
}

std::string_view SourceOf(std::string_view text, const shellparse::Stmt& s) {
  if (!shellparse::PosValid(s.start) || s.end < s.start || s.end > static_cast<shellparse::Pos>(text.size()))
    return text;
  return text.substr(static_cast<size_t>(s.start), static_cast<size_t>(s.end - s.start));
}

Tri MatchTree(const std::vector<std::string>& prefix, const shellparse::File& file, std::string_view text,
              int depth) {
  Tri r = Tri::kNo;
  shellparse::WalkStmts(file, [&](const shellparse::Stmt& s) {
    if (r == Tri::kYes) return;
    for (const auto& redir : s.redirs) {
      // An unquoted here-document delimiter lets the body's substitutions run.
      bool quoted = std::any_of(redir.target.parts.begin(), redir.target.parts.end(), [](const auto& p) {
        return p.kind != shellparse::PartKind::kLiteral || p.text.find('\\') != std::string::npos;
      });
      if (redir.heredoc && !quoted && !redir.heredoc->parts.empty() &&
          HidesSubstitution(redir.heredoc->parts[0].text))
        r = Either(r, Tri::kUnknown);
    }
    if (!s.cmd) return;
    if (s.cmd->kind == shellparse::CommandKind::kOther &&
        (s.cmd->other == "arithmetic" || s.cmd->other == "for") && HidesSubstitution(SourceOf(text, s)))
      r = Either(r, Tri::kUnknown);
    if (s.cmd->kind != shellparse::CommandKind::kSimple || s.cmd->args.empty()) return;
    r = Either(r, MatchSimple(prefix, WordsOf(*s.cmd), depth));
  });
  if (r != Tri::kYes) {
    shellparse::WalkWords(file, [&](const shellparse::Word& w) {
      if (PartsHideSubstitution(w.parts)) r = Either(r, Tri::kUnknown);
    });
  }
  return r;
}

Tri MatchText(const std::vector<std::string>& prefix, std::string_view text, int depth) {
  if (depth <= 0) return Tri::kUnknown;
  auto file = shellparse::ParseBash(text);
  if (!file) {
    // Text that bash cannot parse runs nothing when it is one word; with blanks,
    // lines or expansions part of it may still run.
    return text.find_first_of(" \t\n$`") != std::string_view::npos ? Tri::kUnknown : Tri::kNo;
  }
  return MatchTree(prefix, *file, text, depth);
}

}  // namespace

Tri CommandRunsPrefix(const std::vector<std::string>& prefix, std::string_view command) {
  if (prefix.empty()) return Tri::kNo;
  auto file = shellparse::ParseBash(command);
  if (!file) return Tri::kUnknown;
  return MatchTree(prefix, *file, command, kMaxDepth);
}

TreeWords StaticCommandWords(std::string_view command) {
  TreeWords out;
  auto file = shellparse::ParseBash(command);
  if (!file) return out;
  shellparse::WalkStmts(*file, [&](const shellparse::Stmt& s) {
    if (!s.cmd || s.cmd->kind != shellparse::CommandKind::kSimple || s.cmd->args.empty()) return;
    std::vector<std::string> words;
    std::vector<bool> globs;
    for (const auto& a : s.cmd->args) {
      if (auto v = shellparse::StaticWord(&a)) {
        words.push_back(std::move(*v));
        globs.push_back(shellparse::IsGlobPattern(&a));
      }
    }
    out.commands.push_back(std::move(words));
    out.globs.push_back(std::move(globs));
  });
  out.ok = true;
  return out;
}

}  // namespace kestrune::permission::detail
