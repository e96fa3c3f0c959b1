#include "permission/bash.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "shellparse/shellparse.h"
#include "shellsafe/shellsafe.h"

namespace kestrune::permission {
namespace {

using strings::HasPrefix;

bool AnyOf(const std::vector<std::string>& args, auto pred) {
  return std::any_of(args.begin(), args.end(), pred);
}

// A long option as GNU getopt and git accept it: "--name", "--name=value", or any
// unambiguous abbreviation of the name.
bool LongOptMatches(std::string_view arg, std::string_view full_name, size_t min_len = 1) {
  if (!HasPrefix(arg, "--") || arg.size() == 2) return false;
  std::string_view name = arg.substr(2);
  name = name.substr(0, std::min(name.find('='), name.size()));
  return name.size() >= min_len && HasPrefix(full_name, name);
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

}  // namespace

namespace detail {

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
    bool more = name == "more";
    return AnyOf(args, [more](const std::string& a) {
      return HasPrefix(a, "+") || (more && ShortClusterHas(a, 'p', kLessValued)) ||
             ShortClusterHas(a, 'o', kLessValued) || ShortClusterHas(a, 'O', kLessValued) ||
             LongOptMatches(a, "log-file") || LongOptMatches(a, "LOG-FILE") ||
             ShortClusterHas(a, 'k', kLessValued) || LongOptMatches(a, "lesskey-file") ||
             LongOptMatches(a, "lesskey-src") || LongOptMatches(a, "lesskey-content");
    });
  }
  if (name == "file") {
    return AnyOf(
        args, [](const std::string& a) { return ShortClusterHas(a, 'C') || LongOptMatches(a, "compile"); });
  }
  return false;
}

bool HasUnsafePrefixArgs(std::string_view name, std::string_view sub, const std::vector<std::string>& args) {
  if (name == "go" && sub == "env") {
    return AnyOf(args, [](const std::string& a) { return GoFlagIs(a, "w") || GoFlagIs(a, "u"); });
  }
  if (name == "go" && (sub == "list" || sub == "vet")) {
    return AnyOf(args, [](const std::string& a) {
      std::string l = strings::ToLower(a);
      return l == "-fix" || l == "-mod" || l == "-modfile" || l == "-toolexec" || l == "-vettool" ||
             HasPrefix(l, "-mod=mod") || HasPrefix(l, "-modfile=") || HasPrefix(l, "-toolexec=") ||
             HasPrefix(l, "-vettool=") || HasPrefix(l, "--toolexec") || HasPrefix(l, "--vettool") ||
             HasPrefix(l, "--modfile") || HasPrefix(l, "--mod=mod") || l == "-exec" || HasPrefix(l, "-exec=");
    });
  }
  // Every command that reads revision options (whatchanged, shortlog, rev-list,
  // blame and reflog as well as log, diff and show) opens the --output file.
  if (name == "git" && AnyOf(args, [](const std::string& a) {
        return a == "--output" || HasPrefix(a, "--output=") || LongOptMatches(a, "output", 3) ||
               a == "--ext-diff";
      }))
    return true;
  if (name == "git" && sub == "grep") {
    return AnyOf(args, [](const std::string& a) {
      return HasPrefix(a, "-O") || ShortClusterHas(a, 'O') || LongOptMatches(a, "open-files-in-pager", 2);
    });
  }
  if (name == "git" && sub == "tag") return GitTagWrites(args);
  if (name == "git" && sub == "reflog") {
    return !args.empty() && (args[0] == "expire" || args[0] == "delete" || args[0] == "drop");
  }
  if (name == "npm" && sub == "audit") {
    return AnyOf(args, [](const std::string& a) { return a == "fix"; });
  }
  if (name == "kubectl") {
    // A kubeconfig's exec credential plugin is a program; the profile is written to a file.
    return AnyOf(args, [](const std::string& a) {
      return ExactLongOpt(a, "kubeconfig") || ExactLongOpt(a, "profile") ||
             ExactLongOpt(a, "profile-output") || ExactLongOpt(a, "cache-dir");
    });
  }
  // Build scripts and procedural macros run during check and doc; and every cargo
  // command runs the toolchain that a rust-toolchain file in the working tree names,
  // which may be any program ("path = \"/proc/self/cwd/x\"").
  if (name == "cargo") return true;
  // The version rows only read without further arguments: "python3 -v x.py" runs x.py.
  if (name == "node" || name == "python" || name == "python3") return !args.empty();
  return false;
}

bool IsAtomicBashSegment(std::string_view segment) {
  shellsafe::Normalized n = shellsafe::NormalizeBashSafeRedirectsForMatch(segment);
  if (!n.ok) return false;
  auto words = shellparse::StaticFields(n.text);
  return words.has_value() && !words->empty();
}

bool IsReadOnlyBashSubject(std::string_view command) {
  shellsafe::Normalized n = shellsafe::NormalizeBashSafeRedirectsForMatch(command);
  std::string text = n.ok ? n.text : std::string(command);
  shellsafe::ReadOnlyCommand ro = shellsafe::CommandIsReadOnly(text);
  if (!ro.found) return false;
  auto words = shellparse::StaticFields(text);
  if (!words) return false;
  size_t skip = ro.subcommand.empty() ? 1 : 2;
  std::vector<std::string> args;
  if (words->size() > skip) args.assign(words->begin() + static_cast<ptrdiff_t>(skip), words->end());
  if (GlobMayChangeArgs(text, ro.name)) return false;
  if (ro.subcommand.empty()) return !HasUnsafeReadOnlyArgs(ro.name, args);
  return !HasUnsafePrefixArgs(ro.name, ro.subcommand, args);
}

}  // namespace detail

BashClassification ClassifyBashCommand(std::string_view command) {
  shellparse::TopLevelSplit split = shellparse::SplitTopLevel(command);
  if (!split.ok || split.segments.empty()) return {};
  for (const auto& seg : split.segments) {
    if (!detail::IsAtomicBashSegment(seg)) return {};
  }
  if (split.compound && split.segments.size() > 1) return {BashCommandKind::kCompound, split.segments};
  if (!split.compound && split.segments.size() == 1) return {BashCommandKind::kAtomic, {}};
  return {};
}

}  // namespace kestrune::permission
