#include "planmode/bash.h"

#include <algorithm>
#include <optional>
#include <string>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "permission/bash.h"
#include "planmode/prefix.h"
#include "shellparse/shellparse.h"
#include "shellsafe/shellsafe.h"

namespace kestrune::planmode::detail {
namespace {

using strings::HasPrefix;

constexpr std::string_view kInvalidCommand =
    "blocked: bash command in plan mode must include a valid read-only command.";
constexpr std::string_view kBackground =
    "blocked: bash background execution is not available in plan mode. Use foreground read-only commands "
    "while "
    "planning.";
constexpr std::string_view kPreserve =
    "blocked: bash process preservation is not available in plan mode. Use foreground read-only commands "
    "while "
    "planning.";
constexpr std::string_view kShellOperators =
    "blocked: bash command in plan mode must not contain shell operators. Use separate calls for chained "
    "commands.";

Decision blockBash(std::string message) {
  return Decision{.blocked = true, .message = std::move(message), .trust = std::nullopt, .exact_command = {}};
}

Decision malformedShellQuoting(std::string_view parser_message) {
  return blockBash(
      Sprintf("blocked: bash command in plan mode has malformed shell quoting (%s). Use a simple read-only "
              "command while "
              "planning.",
              parser_message));
}

Decision notReadOnly(std::string_view command) {
  return blockBash(
      Sprintf("blocked: bash commands in plan mode must be read-only. %q is not a known read-only command. "
              "Use read-only "
              "tools for exploration, declare a concrete prefix in plan_mode_read_only_commands, or exit "
              "plan mode to run "
              "this command.",
              command));
}

Decision writeCapable(std::string_view arg) {
  return blockBash(
      Sprintf("blocked: bash command in plan mode uses a write-capable argument (%q). Use a read-only "
              "command while "
              "planning.",
              arg));
}

struct BashArgs {
  std::string command;
  bool run_in_background = false;
  bool preserve_background_processes = false;
};

Result<BashArgs> decodeArgs(std::string_view args_json) {
  auto doc = ParseJson(args_json);
  if (!doc) return std::unexpected(doc.error());
  BashArgs out;
  if (doc->is_null()) return out;  // Go decodes null into the zero record
  if (!doc->is_object()) return std::unexpected(Error::New("arguments are not an object"));
  if (Error err = GetString(*doc, "command", &out.command)) return std::unexpected(err);
  if (Error err = GetBool(*doc, "run_in_background", &out.run_in_background)) return std::unexpected(err);
  if (Error err = GetBool(*doc, "preserve_background_processes", &out.preserve_background_processes))
    return std::unexpected(err);
  return out;
}

std::string lower(std::string_view s) {
  return strings::ToLower(s);
}

// The write flags of find and of "go list"/"go vet", as this policy has always
// listed them.
bool findWriteFlag(std::string_view l) {
  static constexpr std::string_view kFlags[] = {"-delete", "-exec",   "-execdir", "-ok",
                                                "-okdir",  "-fprint", "-fprintf", "-fls"};
  return std::find(std::begin(kFlags), std::end(kFlags), l) != std::end(kFlags);
}

bool goWriteFlag(std::string_view l) {
  static constexpr std::string_view kFlags[] = {"-fix", "-mod", "-modfile", "-toolexec", "-vettool"};
  return std::find(std::begin(kFlags), std::end(kFlags), l) != std::end(kFlags) || HasPrefix(l, "-mod=mod") ||
         HasPrefix(l, "-modfile=") || HasPrefix(l, "-toolexec=") || HasPrefix(l, "-vettool=");
}

std::string tableArg(const std::vector<std::string>& args, std::string_view name, std::string_view sub) {
  for (const auto& a : args) {
    const std::string l = lower(a);
    if (name == "git") {
      if (l == "--output" || l == "--ext-diff" || HasPrefix(l, "--output=")) return a;
      if (sub == "grep" && (HasPrefix(a, "-O") || HasPrefix(l, "--open-files-in-pager"))) return a;
    } else if (name == "find") {
      if (findWriteFlag(l)) return a;
    } else if (name == "go" && (sub == "list" || sub == "vet")) {
      if (goWriteFlag(l)) return a;
    }
  }
  return {};
}

// The argument whose addition makes the read-only judgement refuse the command.
// Each candidate is the command's own text cut after a word, so quoting, globs and
// everything else the judgement looks at stay as written. The judgement refuses the
// whole command and accepts it cut after the subcommand (or else the subcommand is
// at fault): a bisection finds an argument where the answer turns.
std::string judgementArg(std::string_view command, const std::vector<std::string>& words, size_t skip,
                         const permission::detail::ReadOnlyContext& context) {
  auto file = shellparse::ParseBash(command);
  if (!file || file->stmts.size() != 1 || !file->stmts[0].cmd ||
      file->stmts[0].cmd->args.size() != words.size())
    return words.back();
  const auto& arg_words = file->stmts[0].cmd->args;
  auto refused = [&](size_t kept_args) {
    const shellparse::Pos end = arg_words[skip + kept_args - 1].end;
    if (!shellparse::PosValid(end) || static_cast<size_t>(end) > command.size()) return true;
    return !permission::detail::IsReadOnlyBashSubject(command.substr(0, static_cast<size_t>(end)), context);
  };
  if (refused(0)) return words[skip - 1];
  size_t ok = 0, bad = words.size() - skip;
  while (bad - ok > 1) {
    size_t mid = ok + (bad - ok) / 2;
    (refused(mid) ? bad : ok) = mid;
  }
  return words[skip + bad - 1];
}

constexpr std::string_view kNotExact =
    "blocked: bash command in plan mode must be written as plain words the shell reads one way only (no NUL "
    "byte; a file pattern only for a known read-only command, written without quotes or escapes). Use a "
    "simple read-only command while planning.";

Decision letRun(std::string exact) {
  if (exact.empty()) return blockBash(std::string(kNotExact));
  Decision d;
  d.exact_command = std::move(exact);
  return d;
}

}  // namespace

std::string unsafePlanModeArg(std::string_view command, const std::vector<std::string>& words,
                              std::string_view name, std::string_view subcommand, const Policy& policy) {
  const size_t skip = subcommand.empty() ? 1 : 2;
  if (words.size() < skip) return {};
  std::vector<std::string> args(words.begin() + static_cast<ptrdiff_t>(skip), words.end());
  if (std::string arg = tableArg(args, name, subcommand); !arg.empty()) return arg;
  // Whatever the permission check refuses as not read-only, plan mode refuses too.
  const permission::detail::ReadOnlyContext context{.workspace_root = policy.workspace_root,
                                                    .directory_changed = false};
  if (permission::detail::IsReadOnlyBashSubject(command, context)) return {};
  // Refused for where it runs (a repository whose configuration names programs):
  // the subcommand is at fault; otherwise one of the words is.
  permission::detail::ReadOnlyContext words_only = context;
  words_only.text_only = true;
  if (permission::detail::IsReadOnlyBashSubject(command, words_only)) return words[skip - 1];
  return judgementArg(command, words, skip, words_only);
}

Decision decideBash(std::string_view args_json, const Policy& policy) {
  auto args = decodeArgs(args_json);
  // Trimmed only of the blanks bash itself separates words with: any other white
  // space at either end is part of a word to bash, and so to this judgement.
  if (!args || shellparse::TrimBlanks(args->command).empty()) return blockBash(std::string(kInvalidCommand));
  if (args->run_in_background) return blockBash(std::string(kBackground));
  if (args->preserve_background_processes) return blockBash(std::string(kPreserve));

  const std::string trimmed(shellparse::TrimBlanks(args->command));
  shellsafe::Normalized normalized = shellsafe::NormalizeBashSafeRedirectsForMatch(trimmed);
  if (!normalized.ok || shellsafe::ContainsShellSyntax(normalized.text)) {
    auto fields = shellparse::StaticFields(trimmed);
    std::string message = fields ? std::string() : fields.error().Text();
    if (strings::Contains(message, "quote")) return malformedShellQuoting(message);
    return blockBash(std::string(kShellOperators));
  }

  const std::string& command = normalized.text;
  auto words = shellparse::StaticFields(command);
  if (!words) return malformedShellQuoting(words.error().Text());
  // Too long to judge: never read-only, whatever prefix it starts with.
  if (permission::detail::TooLongToJudge(command)) return notReadOnly(command);

  // A word holding substitution text may run a command although the parser sees
  // plain text: bash's builtins evaluate some words as arithmetic or as subscripts,
  // and a program a prefix was declared for may expand it itself (make's
  // "$(shell ...)"). Neither the tables nor a declared prefix say which words those
  // are, and such a command is never proposed as a prefix to trust.
  auto hidden = std::find_if(words->begin(), words->end(),
                             [](const std::string& w) { return shellparse::HoldsSubstitutionText(w); });
  if (hidden != words->end()) return writeCapable(*hidden);

  shellsafe::ReadOnlyCommand ro = shellsafe::CommandIsReadOnly(command);
  if (ro.found) {
    std::string arg = unsafePlanModeArg(command, *words, ro.name, ro.subcommand, policy);
    if (arg.empty()) return letRun(shellsafe::ExactCommand(trimmed, *words, true));
    return writeCapable(arg);
  }
  if (declaredReadOnlyCommand(*words, policy.read_only_commands))
    return letRun(shellsafe::ExactCommand(trimmed, *words, false));

  std::vector<std::string> prefix = readOnlyCommandTrustPrefixFields(*words);
  if (prefix.empty()) return notReadOnly(command);
  ReadOnlyCommandTrust trust{.command = command, .prefix = strings::Join(prefix, " ")};
  Decision d = blockBash(
      Sprintf("blocked: bash commands in plan mode must be read-only. %q is not a known read-only command. "
              "Ask the user "
              "whether to trust %q as a plan-mode read-only command prefix, or exit plan mode to run it.",
              trust.command, trust.prefix));
  d.trust = std::move(trust);
  // Run as judged once a prefix the person trusted earlier covers it; a line put to
  // the person runs as they read it.
  d.exact_command = shellsafe::ExactCommand(trimmed, *words, false);
  return d;
}

}  // namespace kestrune::planmode::detail

namespace kestrune::planmode {

Result<std::string> WithCommand(std::string_view args_json, std::string_view command) {
  return shellsafe::WithCommand(args_json, command);
}

}  // namespace kestrune::planmode
