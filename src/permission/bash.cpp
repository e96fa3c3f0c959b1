#include "permission/bash.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "permission/readonly_rows.h"
#include "permission/subcommand.h"
#include "shellparse/shellparse.h"
#include "shellsafe/shellsafe.h"

namespace kestrune::permission {
namespace {

using detail::LongOptMatches;
using strings::HasPrefix;
using strings::HasSuffix;

bool AnyOf(const std::vector<std::string>& args, auto pred) {
  return std::any_of(args.begin(), args.end(), pred);
}

// A cluster of short options ("-ro") that holds the option letter. The letters of
// options that take a value end the scan: the rest of the cluster is that value.
bool ShortClusterHas(std::string_view arg, char letter, std::string_view value_letters = "") {
  if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') return false;
  for (size_t i = 1; i < arg.size(); ++i) {
    if (arg[i] == letter) return true;
    if (value_letters.find(arg[i]) != std::string_view::npos) return false;
  }
  return false;
}

// The operands of a command line: words that are neither options nor the values of
// the options named in takes_value (given separately), and every word after "--".
std::vector<std::string> Operands(const std::vector<std::string>& args,
                                  std::initializer_list<std::string_view> takes_value) {
  std::vector<std::string> out;
  bool only_operands = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (only_operands) {
      out.push_back(a);
      continue;
    }
    if (a == "--") {
      only_operands = true;
      continue;
    }
    if (a.size() > 1 && a[0] == '-') {
      if (std::find(takes_value.begin(), takes_value.end(), a) != takes_value.end()) ++i;
      continue;
    }
    out.push_back(a);
  }
  return out;
}

bool GitTagWrites(const std::vector<std::string>& args) {
  static const std::vector<std::string_view> kListing = {
      "-l",          "--list",      "--contains",    "--no-contains", "--merged",
      "--no-merged", "--points-at", "--sort",        "--format",      "--column",
      "--no-column", "-i",          "--ignore-case", "--color",       "--no-color"};
  static const std::vector<std::string_view> kValued = {
      "--contains", "--no-contains", "--merged", "--no-merged", "--points-at", "--sort", "--format"};
  bool list_mode = false, positional = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() > 1 && a[0] == '-') {
      std::string_view name = a.substr(0, std::min(a.find('='), a.size()));
      bool listing =
          std::find(kListing.begin(), kListing.end(), name) != kListing.end() || HasPrefix(a, "-n");
      if (!listing) return true;  // -d, -a, -s, -f, -m, -F, -u, -e and the rest create or delete tags
      if (name == "-l" || name == "--list") list_mode = true;
      if (a.find('=') == std::string_view::npos &&
          std::find(kValued.begin(), kValued.end(), name) != kValued.end())
        ++i;
      continue;
    }
    positional = true;
  }
  return positional && !list_mode;
}

// Commands none of whose options run a program or write: a glob among their
// arguments may expand to any file name, option-like ones included, harmlessly.
bool OptionsOnlyRead(std::string_view name) {
  static const std::string_view kNames[] = {
      "cat",   "head",  "tail", "ls", "locate",   "which",   "whereis",  "type",     "grep",    "egrep",
      "fgrep", "echo",  "pwd",  "cd", "whoami",   "id",      "uname",    "wc",       "cut",     "tr",
      "stat",  "du",    "df",   "ps", "top",      "htop",    "diff",     "cmp",      "comm",    "help",
      "true",  "false", "test", "[",  "basename", "dirname", "realpath", "readlink", "printenv"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// Whether every name the glob word can expand to starts with the same plain byte,
// one that cannot begin an option ("src/*.c", "./*"), as opposed to "*.c", which a
// file named "--pre=x.c" turns into an option.
bool GlobStartsPlain(const shellparse::Word& w) {
  if (w.parts.empty()) return false;
  const shellparse::WordPart& first = w.parts.front();
  std::string_view lead;
  if (first.kind == shellparse::PartKind::kLiteral) {
    lead = first.text;
  } else if (first.kind == shellparse::PartKind::kSingleQuoted && !first.dollar) {
    lead = first.text;
  } else {
    return false;
  }
  return !lead.empty() && std::string_view("-+*?[\\").find(lead[0]) == std::string_view::npos;
}

// Whether bash's pathname expansion could change the arguments the tables judged:
// turn a glob into option words, or (for uniq) into more operands than were counted.
bool GlobMayChangeArgs(std::string_view text, std::string_view name) {
  if (OptionsOnlyRead(name)) return false;
  auto file = shellparse::ParseBash(text);
  if (!file || file->stmts.size() != 1 || !file->stmts[0].cmd) return true;
  const auto& args = file->stmts[0].cmd->args;
  for (size_t i = 1; i < args.size(); ++i) {
    if (!shellparse::IsGlobPattern(&args[i])) continue;
    if (name == "uniq" || !GlobStartsPlain(args[i])) return true;
  }
  return false;
}

// An option of a Go command: "-name" and "--name" are the same, and a value may
// follow "=" (a boolean flag takes "-w=true").
bool GoFlagIs(std::string_view arg, std::string_view name) {
  if (!HasPrefix(arg, "-")) return false;
  arg.remove_prefix(HasPrefix(arg, "--") ? 2 : 1);
  return arg.substr(0, std::min(arg.find('='), arg.size())) == name;
}

// "--name" or "--name=value", exactly: the option parser does not take abbreviations.
bool ExactLongOpt(std::string_view arg, std::string_view name) {
  return HasPrefix(arg, "--") && arg.substr(2, name.size()) == name &&
         (arg.size() == name.size() + 2 || arg[name.size() + 2] == '=');
}

// kubectl options that send the kubeconfig's credentials to another server (or give
// credentials of the command's choosing), run a kubeconfig's exec plugin from another
// file, fetch what a URL or kustomization names, or write files (profiles, logs,
// caches). Flags take "--name=v", "--name v", "-sv" and "-s v"; none is abbreviated.
bool KubectlRedirectsOrWrites(const std::vector<std::string>& args) {
  static constexpr std::string_view kLong[] = {"server",
                                               "token",
                                               "username",
                                               "password",
                                               "certificate-authority",
                                               "client-certificate",
                                               "client-key",
                                               "insecure-skip-tls-verify",
                                               "tls-server-name",
                                               "log-file",
                                               "log-dir",
                                               "kubeconfig",
                                               "profile",
                                               "profile-output",
                                               "cache-dir",
                                               "kuberc",
                                               "kustomize",
                                               "log-file-max-size",
                                               "alsologtostderr",
                                               "as",
                                               "as-group",
                                               "as-uid"};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    for (auto name : kLong) {
      if (ExactLongOpt(a, name)) return true;
    }
    if (ShortClusterHas(a, 's', "onlfcLkv") || ShortClusterHas(a, 'k', "onlfcLsv")) return true;
    // A file name that is a URL is fetched.
    std::string_view value;
    if (HasPrefix(a, "--filename=")) value = std::string_view(a).substr(11);
    if (HasPrefix(a, "-f") && !HasPrefix(a, "--")) value = std::string_view(a).substr(2);
    if ((a == "-f" || a == "--filename") && i + 1 < args.size()) value = args[i + 1];
    if (HasPrefix(value, "=")) value.remove_prefix(1);
    if (value.find("://") != std::string_view::npos) return true;
  }
  return false;
}

// A package argument of the registry's name grammar: "name", "@scope/name", with an
// optional "@version", range or tag; never a URL, a path, a git repository or a tarball.
bool IsRegistryPackageArg(std::string_view arg) {
  auto name_chars = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
             c == '_' || c == '.' || c == '~';
    });
  };
  std::string_view rest = arg;
  if (HasPrefix(rest, "@")) {
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos || !name_chars(rest.substr(1, slash - 1))) return false;
    rest.remove_prefix(slash + 1);
  }
  size_t at = rest.find('@');
  std::string_view name = rest.substr(0, at);
  if (!name_chars(name) || name.front() == '.' || name.front() == '_') return false;
  if (at == std::string_view::npos) return true;
  std::string_view version = rest.substr(at + 1);
  return std::all_of(version.begin(), version.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_.~^<>=|* +").find(c) != std::string_view::npos;
  });
}

// npm's rows, read-only only against the registry and the folders the user
// configured. A project ".npmrc" (or one in a directory a chain moved to) can name
// any host as the registry and any folder for logs and caches, so can options; even
// "npm ls" reads them. "npm view" fetches whatever URL, path, git repository or tarball
// it is given, and the operands of "npm ls" are package names too.
bool NpmMayReachOtherHosts(std::string_view sub, const std::vector<std::string>& args,
                           const detail::ReadOnlyContext& context) {
  if (context.workspace_root.empty() || context.directory_changed) return true;
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::path(context.workspace_root) / ".npmrc", ec) || ec)
    return true;
  static const std::vector<std::string_view> kViewOptions = {"--json"};
  static const std::vector<std::string_view> kOutdatedOptions = {"--json", "--long",      "-l", "--all",
                                                                 "-a",     "--parseable", "-p"};
  static const std::vector<std::string_view> kAuditOptions = {"--json", "--production",
                                                              "--package-lock-only"};
  static const std::vector<std::string_view> kLsOptions = {
      "--json",      "--long", "-l",           "--all",  "-a",
      "--parseable", "-p",     "--production", "--link", "--package-lock-only"};
  const bool ls = sub == "ls" || sub == "list";
  const auto& allowed = sub == "outdated" ? kOutdatedOptions
                        : sub == "audit"  ? kAuditOptions
                        : ls              ? kLsOptions
                                          : kViewOptions;
  bool first_operand = true;
  for (const auto& a : args) {
    if (HasPrefix(a, "-")) {
      if (std::find(allowed.begin(), allowed.end(), a) == allowed.end() &&
          !(sub == "audit" && (HasPrefix(a, "--audit-level=") || HasPrefix(a, "--omit="))) &&
          !(ls && (HasPrefix(a, "--depth=") || HasPrefix(a, "--omit=") || HasPrefix(a, "--include="))))
        return true;
      continue;
    }
    if (ls) {
      if (!IsRegistryPackageArg(a)) return true;
      continue;
    }
    if (sub != "view" && sub != "info") continue;
    if (first_operand ? !IsRegistryPackageArg(a)
                      : a.find_first_of(":/\\#") != std::string::npos)  // later operands are field names
      return true;
    first_operand = false;
  }
  return false;
}

}  // namespace

namespace detail {

bool LongOptMatches(std::string_view arg, std::string_view full_name, size_t min_len) {
  if (!HasPrefix(arg, "--") || arg.size() == 2) return false;
  std::string_view name = arg.substr(2);
  name = name.substr(0, std::min(name.find('='), name.size()));
  return name.size() >= min_len && HasPrefix(full_name, name);
}

bool HasUnsafeReadOnlyArgs(std::string_view name, const std::vector<std::string>& args) {
  if (name == "find") {
    return AnyOf(args, [](const std::string& a) {
      return a == "-exec" || a == "-execdir" || a == "-delete" || a == "-ok" || a == "-okdir" ||
             a == "-fls" || a == "-fprint" || a == "-fprint0" || a == "-fprintf";
    });
  }
  if (name == "sort") {
    return AnyOf(args, [](const std::string& a) {
      return HasPrefix(a, "-o") || ShortClusterHas(a, 'o', "ktST") || LongOptMatches(a, "output") ||
             LongOptMatches(a, "compress-program", 2);
    });
  }
  if (name == "rg") {
    return AnyOf(args, [](const std::string& a) {
      return a == "--pre" || HasPrefix(a, "--pre=") || a == "--pre-glob" || HasPrefix(a, "--pre-glob=") ||
             a == "--hostname-bin" || HasPrefix(a, "--hostname-bin=");
    });
  }
  if (name == "uniq") {
    // "uniq INPUT OUTPUT" writes OUTPUT.
    return Operands(args, {"-f", "-s", "-w", "--skip-fields", "--skip-chars", "--check-chars"}).size() > 1;
  }
  if (name == "man") {
    return AnyOf(args, [](const std::string& a) {
      // A configuration file DEFINEs the pager and the formatting programs.
      return ShortClusterHas(a, 'P') || ShortClusterHas(a, 'H') || LongOptMatches(a, "pager", 2) ||
             LongOptMatches(a, "html", 2) || ShortClusterHas(a, 'C') || LongOptMatches(a, "config-file");
    });
  }
  if (name == "date") {
    if (AnyOf(args, [](const std::string& a) {
          return ShortClusterHas(a, 's', "dfrI") || LongOptMatches(a, "set");
        }))
      return true;
    // An operand that is not a "+FORMAT" sets the clock.
    for (const auto& op : Operands(args, {"-d", "-f", "-r", "-I", "--date", "--file", "--reference"})) {
      if (!HasPrefix(op, "+")) return true;
    }
    return false;
  }
  if (name == "hostname") {
    // Any operand names the new host name; -F/--file and -b/--boot set it too.
    return AnyOf(args, [](const std::string& a) {
      return !HasPrefix(a, "-") || ShortClusterHas(a, 'F') || ShortClusterHas(a, 'b') ||
             LongOptMatches(a, "file") || LongOptMatches(a, "boot");
    });
  }
  if (name == "printf") {
    // "printf -v NAME" assigns a shell variable that the rest of a chain sees.
    return AnyOf(args, [](const std::string& a) { return HasPrefix(a, "-v"); });
  }
  if (name == "info") {
    return AnyOf(args, [](const std::string& a) {
      return HasPrefix(a, "-o") || ShortClusterHas(a, 'o') || LongOptMatches(a, "output") ||
             LongOptMatches(a, "dribble");
    });
  }
  // "more" is less itself on some systems (macOS), where "-p cmd" is "+cmd".
  if (name == "less" || name == "more") {
    static constexpr std::string_view kLessValued = "bhjkpPtTxyz#\"";
    // "+cmd" runs less commands at start (among them "!" shell commands); -o/-O log;
    // a lesskey file's "#env" section can set LESSOPEN, an input preprocessor.
    // Long option names are read without regard to case ("--Log-file" is "--LOG-FILE").
    bool more = name == "more";
    return AnyOf(args, [more](const std::string& a) {
      std::string l = strings::ToLower(a);
      return HasPrefix(a, "+") || (more && ShortClusterHas(a, 'p', kLessValued)) ||
             ShortClusterHas(a, 'o', kLessValued) || ShortClusterHas(a, 'O', kLessValued) ||
             LongOptMatches(l, "log-file") || ShortClusterHas(a, 'k', kLessValued) ||
             LongOptMatches(l, "lesskey-file") || LongOptMatches(l, "lesskey-src") ||
             LongOptMatches(l, "lesskey-content");
    });
  }
  if (name == "file") {
    return AnyOf(
        args, [](const std::string& a) { return ShortClusterHas(a, 'C') || LongOptMatches(a, "compile"); });
  }
  return false;
}

bool HasUnsafePrefixArgs(std::string_view name, std::string_view sub, const std::vector<std::string>& args) {
  if (name == "go") return GoFlagsMayWrite(sub, args);
  // Every command that reads revision options (whatchanged, shortlog, rev-list,
  // blame and reflog as well as log, diff and show) opens the --output file; and
  // these options start programs that the repository's configuration names (diff
  // drivers, filters, gpg) or that the option itself names.
  if (name == "git" && AnyOf(args, [](const std::string& a) {
        return a == "--output" || HasPrefix(a, "--output=") || LongOptMatches(a, "output", 3) || a == "-c" ||
               LongOptMatches(a, "ext-diff", 3) || LongOptMatches(a, "textconv", 5) ||
               LongOptMatches(a, "filters", 3) || LongOptMatches(a, "show-signature", 6) ||
               LongOptMatches(a, "exec-path", 4) || LongOptMatches(a, "upload-pack", 2) ||
               LongOptMatches(a, "config-env", 4) || LongOptMatches(a, "exec", 4);
      }))
    return true;
  if (name == "git" && sub == "grep") {
    return AnyOf(args, [](const std::string& a) {
      return HasPrefix(a, "-O") || ShortClusterHas(a, 'O') || LongOptMatches(a, "open-files-in-pager", 2);
    });
  }
  if (name == "git" && sub == "tag") return GitTagWrites(args);
  if (name == "git" && sub == "reflog") return GitReflogMayWrite(args);
  if (name == "npm" && sub == "audit") {
    return AnyOf(args, [](const std::string& a) { return a == "fix"; });
  }
  if (name == "kubectl") return KubectlRedirectsOrWrites(args);
  // Build scripts and procedural macros run during check and doc; and every cargo
  // command runs the toolchain that a rust-toolchain file in the working tree names,
  // which may be any program ("path = \"/proc/self/cwd/x\"").
  if (name == "cargo") return true;
  // The version rows only read without further arguments: "python3 -v x.py" runs x.py.
  if (name == "node" || name == "python" || name == "python3") return !args.empty();
  return false;
}

bool SubscriptNamesVariables(std::string_view word) {
  size_t open = word.find('[');
  if (open == std::string_view::npos || open == 0 || !HasSuffix(word, "]")) return false;
  auto ident = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  if (word[0] >= '0' && word[0] <= '9') return false;
  if (!std::all_of(word.begin(), word.begin() + static_cast<ptrdiff_t>(open), ident)) return false;
  std::string_view sub = shellparse::TrimBlanks(word.substr(open + 1, word.size() - open - 2));
  if (sub == "@" || sub == "*") return false;
  return sub.empty() || !std::all_of(sub.begin(), sub.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ShellMayRunWords(const std::vector<std::string>& words) {
  if (words.empty() || !shellparse::IsBashBuiltin(words[0])) return false;
  // The declaration builtins and "let" read every argument as an assignment or an
  // expression: the parser judges them only when they are spelled unquoted, and
  // bash runs them however they are spelled.
  static constexpr std::string_view kEvaluating[] = {"let", "declare", "typeset", "local", "export", "readonly"};
  if (std::find(std::begin(kEvaluating), std::end(kEvaluating), words[0]) != std::end(kEvaluating))
    return true;
  return std::any_of(words.begin(), words.end(), [](const std::string& w) {
    return shellparse::HoldsSubstitutionText(w) || SubscriptNamesVariables(w);
  });
}

bool IsAtomicBashSegment(std::string_view segment) {
  return SegmentWords(segment).has_value();
}

std::optional<std::vector<std::string>> SegmentWords(std::string_view segment) {
  shellsafe::Normalized n = shellsafe::NormalizeBashSafeRedirectsForMatch(segment);
  if (!n.ok) return std::nullopt;
  auto words = shellparse::StaticFields(n.text);
  if (!words || words->empty()) return std::nullopt;
  return std::move(*words);
}

bool TooLongToJudge(std::string_view command) {
  return command.size() > kMaxJudgedCommandBytes;
}

bool IsReadOnlyBashSubject(std::string_view command) {
  return IsReadOnlyBashSubject(command, ReadOnlyContext{});
}

bool IsReadOnlyBashSubject(std::string_view command, const ReadOnlyContext& context) {
  if (TooLongToJudge(command)) return false;
  shellsafe::Normalized n = shellsafe::NormalizeBashSafeRedirectsForMatch(command);
  std::string text = n.ok ? n.text : std::string(command);
  shellsafe::ReadOnlyCommand ro = shellsafe::CommandIsReadOnly(text);
  if (!ro.found) return false;
  auto words = shellparse::StaticFields(text);
  if (!words || words->empty()) return false;
  // Whatever a command that runs unasked is given, bash must not run a command from
  // it: neither a builtin's own evaluation nor "_", which hands its last word on to
  // the next command of a chain, may find a substitution there.
  if (ShellMayRunWords(*words) ||
      AnyOf(*words, [](const std::string& w) { return shellparse::HoldsSubstitutionText(w); }))
    return false;
  size_t skip = ro.subcommand.empty() ? 1 : 2;
  std::vector<std::string> args;
  if (words->size() > skip) args.assign(words->begin() + static_cast<ptrdiff_t>(skip), words->end());
  if (GlobMayChangeArgs(text, ro.name)) return false;
  if (ro.subcommand.empty()) return !HasUnsafeReadOnlyArgs(ro.name, args);
  if (ro.name == "npm" && NpmMayReachOtherHosts(ro.subcommand, args, context)) return false;
  if (HasUnsafePrefixArgs(ro.name, ro.subcommand, args)) return false;
  // Last, as it asks git: the configuration it reads there may name programs.
  return ro.name != "git" || context.text_only || !GitMayRunRepositoryProgram(args, context);
}

bool PatternMayAddOption(std::string_view command) {
  shellsafe::Normalized n = shellsafe::NormalizeBashSafeRedirectsForMatch(command);
  std::string text = n.ok ? n.text : std::string(command);
  auto file = shellparse::ParseBash(text);
  if (!file || file->stmts.size() != 1 || !file->stmts[0].cmd) return true;
  shellsafe::ReadOnlyCommand ro = shellsafe::CommandIsReadOnly(text);
  if (ro.found && OptionsOnlyRead(ro.name)) return false;
  const auto& args = file->stmts[0].cmd->args;
  for (size_t i = 1; i < args.size(); ++i) {
    if (shellparse::IsGlobPattern(&args[i]) && !GlobStartsPlain(args[i])) return true;
  }
  return false;
}

bool ChangesDirectory(std::string_view segment) {
  shellsafe::Normalized n = shellsafe::NormalizeBashSafeRedirectsForMatch(segment);
  auto words = shellparse::StaticFields(n.ok ? n.text : std::string(segment));
  return !words || words->empty() || IsDirectoryChange((*words)[0]);
}

bool IsDirectoryChange(std::string_view program) {
  std::string first = strings::ToLower(program);
  return first == "cd" || first == "pushd" || first == "popd";
}

namespace {

// Options (long ones as "--name", "--name=v" or an abbreviation of at least
// min_len letters; Go's as "-name" or "--name") that make the program run another
// program, choose another project or configuration, or write a file.
struct RiskyOptions {
  std::vector<std::string_view> long_names;   // GNU/git/npm/cargo style
  std::vector<std::string_view> go_names;     // Go style
  std::vector<std::string_view> short_words;  // exactly these words, or joined with a value
};

bool HasRiskyOption(const std::vector<std::string>& args, const RiskyOptions& risky) {
  return AnyOf(args, [&](const std::string& a) {
    for (auto n : risky.long_names) {
      if (LongOptMatches(a, n, std::min<size_t>(n.size(), 4))) return true;
    }
    for (auto n : risky.go_names) {
      if (GoFlagIs(a, n)) return true;
    }
    for (auto w : risky.short_words) {
      if (a == w || (HasPrefix(a, w) && w.size() == 2 && !HasPrefix(a, "--"))) return true;
    }
    return false;
  });
}

}  // namespace

bool RunsOrWritesOption(const std::vector<std::string>& words) {
  if (words.empty()) return false;
  std::string name = strings::ToLower(shellparse::WordBase(words[0]));
  std::vector<std::string> args(words.begin() + 1, words.end());
  static const RiskyOptions kNpm = {
      {"script-shell", "node-options", "userconfig", "globalconfig", "prefix", "shell", "editor", "viewer",
       "browser", "init-module", "onload-script", "git", "registry", "cache"},
      {},
      {"-C"}};
  static const RiskyOptions kGo = {{},
                                   {"exec",
                                    "toolexec",
                                    "vettool",
                                    "o",
                                    "c",
                                    "C",
                                    "modfile",
                                    "overlay",
                                    "ldflags",
                                    "gcflags",
                                    "asmflags",
                                    "gccgoflags",
                                    "compiler",
                                    "coverprofile",
                                    "cpuprofile",
                                    "memprofile",
                                    "blockprofile",
                                    "mutexprofile",
                                    "trace",
                                    "outputdir",
                                    "pkgdir",
                                    "test.coverprofile",
                                    "test.cpuprofile",
                                    "test.memprofile",
                                    "test.blockprofile",
                                    "test.mutexprofile",
                                    "test.trace",
                                    "test.outputdir",
                                    "debug-actiongraph",
                                    "debug-trace",
                                    "debug-runtime-trace",
                                    "http"},
                                   {}};
  static const RiskyOptions kGit = {
      {"exec", "exec-path", "upload-pack", "receive-pack", "output", "output-directory", "template",
       "separate-git-dir", "config", "config-env", "git-dir", "work-tree", "ext-diff", "textconv", "filters",
       "extcmd", "tool", "open-files-in-pager", "show-signature"},
      {},
      {"-c", "-C", "-O"}};
  static const RiskyOptions kCargo = {{"config", "manifest-path", "target-dir"}, {}, {"-Z", "-C"}};
  static const RiskyOptions kMake = {
      {"file", "makefile", "directory", "eval", "include-dir"}, {}, {"-f", "-C", "-E", "-I"}};
  if (name == "npm" || name == "pnpm" || name == "yarn" || name == "bun") return HasRiskyOption(args, kNpm);
  if (name == "go") return HasRiskyOption(args, kGo);
  if (name == "git") {
    // "git rebase -x cmd" runs cmd after each commit.
    std::vector<std::string> plain = WithoutGlobalOptions(words);
    if (plain.size() > 1 && plain[1] == "rebase" &&
        AnyOf(args, [](const std::string& a) { return a == "-x" || ShortClusterHas(a, 'x'); }))
      return true;
    return HasRiskyOption(args, kGit) || HasUnsafePrefixArgs("git", "", args);
  }
  if (name == "cargo") {
    // "+toolchain" names the program rustup runs.
    return HasRiskyOption(args, kCargo) ||
           AnyOf(args, [](const std::string& a) { return HasPrefix(a, "+"); });
  }
  if (name == "make" || name == "gmake") {
    return HasRiskyOption(args, kMake) || AnyOf(args, [](const std::string& a) {
             return HasPrefix(a, "SHELL=") || HasPrefix(a, "MAKESHELL=") || HasPrefix(a, "MAKEFILES=") ||
                    HasPrefix(a, "MAKEFLAGS=") || HasPrefix(a, ".SHELLFLAGS=");
           });
  }
  if (name == "kubectl") return KubectlRedirectsOrWrites(args);
  // The options that the read-only tables refuse for these commands.
  shellsafe::ReadOnlyCommand ro = shellsafe::CommandIsReadOnly(words[0]);
  if (ro.found && ro.subcommand.empty()) return HasUnsafeReadOnlyArgs(ro.name, args);
  return false;
}

}  // namespace detail

BashClassification ClassifyBashCommand(std::string_view command) {
  if (detail::TooLongToJudge(command)) return {};
  shellparse::TopLevelSplit split = shellparse::SplitTopLevel(command);
  if (!split.ok || split.segments.empty() || split.segments.size() > kMaxJudgedSegments) return {};
  for (const auto& seg : split.segments) {
    // A command bash runs from a builtin's words is a substitution the parser did
    // not see, and cannot be judged any more than one it sees.
    auto words = detail::SegmentWords(seg);
    if (!words || detail::ShellMayRunWords(*words)) return {};
  }
  if (split.compound && split.segments.size() > 1) return {BashCommandKind::kCompound, split.segments};
  if (!split.compound && split.segments.size() == 1) return {BashCommandKind::kAtomic, {}};
  return {};
}

}  // namespace kestrune::permission
