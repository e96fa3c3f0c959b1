/*
 * Decides for go flags, "git reflog" and git in a repository whether a command might do more than
 * read. The answers lean one way: true means "may write" or "may run a program", and it is also
 * given for what the lists do not know or git cannot tell. GoFlagsMayWrite takes each flag apart
 * and asks ReadingFlag, which picks the list for the subcommand. GitMayRunRepositoryProgram asks
 * git and can keep the answer in the caller's context.
 */
#include "permission/readonly_rows.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/strings.h"
#include "hostexec/git_programs.h"

namespace kestrune::permission::detail {
namespace {

using strings::HasPrefix;

bool oneOf(std::initializer_list<std::string_view> list, std::string_view w) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

// go vet's analyzers, each a flag of its own ("-printf=false") with flags of its
// own ("-printf.funcs=...").
bool IsVetAnalyzer(std::string_view name) {
  // Cuts at the first dot, so "printf.funcs" is looked up as "printf"; a name without a dot stays
  // whole.
  name = name.substr(0, std::min(name.find('.'), name.size()));
  return oneOf({"appends",      "asmdecl",       "assign",       "atomic",           "bools",       "buildtag",
             "cgocall",      "composites",    "copylocks",    "defers",           "directive",   "errorsas",
             "framepointer", "hostport",      "httpresponse", "ifaceassert",      "loopclosure", "lostcancel",
             "nilfunc",      "printf",        "shift",        "sigchanyzer",      "slog",        "stdmethods",
             "stdversion",   "stringintconv", "structtag",    "testinggoroutine", "tests",       "timeformat",
             "unmarshal",    "unreachable",   "unsafeptr",    "unusedresult",     "waitgroup"},
            name);
}

// The build flags that only choose what is read or printed; "-mod" only with a
// value that leaves go.mod as it is.
bool ReadingBuildFlag(std::string_view name, std::string_view value, bool has_value) {
  // "-mod=mod" is refused, and so is "-mod vendor", whose value is a separate word and leaves
  // has_value false.
  if (name == "mod") return has_value && (value == "readonly" || value == "vendor");
  return oneOf({"a", "n", "p", "v", "x", "race", "msan", "asan", "cover", "covermode", "coverpkg", "tags",
             "trimpath", "buildvcs", "work", "installsuffix", "buildmode", "linkshared", "pgo"},
            name);
}

bool ReadingFlag(std::string_view sub, std::string_view name, std::string_view value, bool has_value) {
  if (sub == "list")
    return ReadingBuildFlag(name, value, has_value) ||
           oneOf({"json", "f", "e", "m", "u", "versions", "retracted", "deps", "test", "find", "compiled",
               "export"},
              name);
  if (sub == "vet")
    return ReadingBuildFlag(name, value, has_value) || oneOf({"json", "c"}, name) || IsVetAnalyzer(name);
  if (sub == "doc") return oneOf({"all", "c", "cmd", "short", "src", "u"}, name);
  if (sub == "env") return oneOf({"json", "changed"}, name);
  if (sub == "version") return oneOf({"m", "v", "json"}, name);
  // No flag is known to only read for other subcommands, so any flag given to one counts as
  // writing.
  return false;
}

}  // namespace

// Judges flags only: without any, the answer is false whatever sub is, so the caller must judge
// the subcommand itself.
bool GoFlagsMayWrite(std::string_view sub, const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--") break;  // packages follow
    if (a.size() < 2 || a[0] != '-') continue;
    // Go takes one dash or two, so "--json" and "-json" both become "json". A value in a word of
    // its own passes the check above as a non-flag, unless it begins with a dash; then it is
    // judged as a flag.
    std::string_view flag = std::string_view(a).substr(HasPrefix(a, "--") ? 2 : 1);
    size_t eq = flag.find('=');
    std::string_view name = flag.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : flag.substr(eq + 1);
    if (!ReadingFlag(sub, name, value, eq != std::string_view::npos)) return true;
  }
  return false;
}

bool GitReflogMayWrite(const std::vector<std::string>& args) {
  if (args.empty() || HasPrefix(args[0], "-")) return false;  // "show" with its options
  // "expire" passes the letter test below and counts as writing. So does a branch called "main",
  // since the text cannot tell it from a subcommand; "feature1" has a digit and does not.
  const std::string& first = args[0];
  if (first == "show" || first == "list" || first == "exists") return false;
  // A subcommand is a plain lower-case word; "HEAD", "origin/main" and "main@{1}"
  // can only be refs.
  return std::all_of(first.begin(), first.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
}

bool GitMayRunRepositoryProgram(const std::vector<std::string>& args, const ReadOnlyContext& context) {
  // Must come before the kept answer is used, since that answer is about the workspace root and
  // not about another directory.
  if (context.workspace_root.empty() || context.directory_changed) return true;
  hostexec::GitUse use;
  // Abbreviations count too: "--he" leaves "he", which begins "help". The size test keeps out a
  // bare "--", whose empty rest would begin any word.
  use.help = std::any_of(args.begin(), args.end(), [](const std::string& a) {
    return a.size() > 2 && HasPrefix(a, "--") && HasPrefix("help", std::string_view(a).substr(2));
  });
  // One slot with help and one without. Nothing else is part of the key, so a git_answers object
  // must not be shared between workspaces or environments.
  std::optional<bool>* kept = context.git_answers ? &context.git_answers->may_run_program[use.help] : nullptr;
  if (kept && kept->has_value()) return **kept;
  auto found =
      hostexec::FindRepositoryChosenGitProgram(Context::Background(), context.workspace_root, Environ(), use);
  // True when the question failed as well as when a program was found. A failure is kept like any
  // other answer, so git is not asked again.
  bool may_run = !found || found->has_value();
  if (kept) *kept = may_run;
  return may_run;
}

}  // namespace kestrune::permission::detail
