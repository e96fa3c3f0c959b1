#include "permission/gate.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "permission/bash.h"
#include "permission/gate_args.h"
#include "permission/subcommand.h"
#include "shellparse/shellparse.h"
#include "shellsafe/shellsafe.h"

namespace kestrune::permission {
namespace {

struct Danger {
  std::string_view pattern;
  std::string_view warning;
};

constexpr Danger kDangers[] = {
    {"rm -rf*", "recursive delete"},
    {"rm -r *", "recursive delete"},
    {"rm -fr*", "recursive delete"},
    {"git push*--force*", "force push"},
    {"git push*-f*", "force push"},
    {"git reset --hard*", "hard reset"},
    {"git clean -f*", "force clean"},
    {"chmod 777*", "world-writable"},
    {"chmod -R 777*", "world-writable recursive"},
    {"chown *", "ownership change"},
    {"sudo *", "superuser"},
    {"mkfs*", "filesystem format"},
    {"dd if=*", "raw device write"},
    {"fdisk*", "partition table"},
    {"> /dev/*", "device overwrite"},
};

}  // namespace

// Programs whose arguments are themselves a program to run: approving one such
// command must never approve every command that starts the same way.
bool detail::RunsOtherPrograms(std::string_view first) {
  static const std::string_view kRunners[] = {
      "sh",
      "bash",
      "zsh",
      "dash",
      "fish",
      "ksh",
      "csh",
      "tcsh",
      "pwsh",
      "powershell",
      "node",
      "ruby",
      "perl",
      "php",
      "deno",
      "bunx",
      "npx",
      "pnpx",
      "uvx",
      "env",
      "xargs",
      "sudo",
      "doas",
      "su",
      "nohup",
      "time",
      "nice",
      "ionice",
      "timeout",
      "exec",
      "eval",
      "command",
      "builtin",
      "source",
      ".",
      "watch",
      "strace",
      "ltrace",
      "gdb",
      "chroot",
      "setsid",
      "stdbuf",
      "taskset",
      "flock",
      "unshare",
      "nsenter",
      "script",
      "busybox",
      "ssh",
      "lua",
      "tclsh",
      "osascript",
      "awk",
      "gawk",
      "mawk",
      "find",
      // Scheduling, identity, sandbox, terminal and retry wrappers.
      "chrt",
      "fakeroot",
      "runuser",
      "sg",
      "systemd-run",
      "unbuffer",
      "chronic",
      "parallel",
      "sem",
      "firejail",
      "bwrap",
      "proot",
      "pkexec",
      "setpriv",
      "capsh",
      "prlimit",
      "numactl",
      "cgexec",
      "faketime",
      "eatmydata",
      "nocache",
      "cpulimit",
      "valgrind",
      "catchsegv",
      "rlwrap",
      "torsocks",
      "proxychains",
      "proxychains4",
      "xterm",
      "x-terminal-emulator",
      "gnome-terminal",
      "konsole",
      "tmux",
      "screen",
      "dtach",
      "xvfb-run",
      "dbus-run-session",
      "expect",
      "trap",
      // Personality, profiling, agent and multi-call wrappers.
      "setarch",
      "linux32",
      "linux64",
      "i386",
      "x86_64",
      "perf",
      "ssh-agent",
      "toybox",
      "dbus-launch",
  };
  for (auto r : kRunners) {
    if (first == r) return true;
  }
  return strings::HasPrefix(first, "python") || strings::HasPrefix(first, "pypy");
}

namespace {

// Second words under which a package manager or tool runs an arbitrary program, and
// those that set what read-only commands run later ("git config core.fsmonitor",
// "go env -w GOFLAGS=-toolexec=...", a kubeconfig's exec credential plugin).
bool RunnerSubcommand(std::string_view first, std::string_view second) {
  struct Pair {
    std::string_view first, second;
  };
  static const Pair kPairs[] = {
      {"npm", "exec"},      {"npm", "x"},       {"pnpm", "exec"},      {"pnpm", "dlx"},
      {"yarn", "exec"},     {"yarn", "dlx"},    {"uv", "run"},         {"uv", "tool"},
      {"poetry", "run"},    {"pipenv", "run"},  {"conda", "run"},      {"go", "run"},
      {"docker", "run"},    {"docker", "exec"}, {"kubectl", "exec"},   {"kubectl", "run"},
      {"git", "submodule"}, {"git", "bisect"},  {"bun", "x"},          {"bun", "exec"},
      {"git", "config"},    {"go", "env"},      {"kubectl", "config"},
  };
  for (const auto& p : kPairs) {
    if (first == p.first && second == p.second) return true;
  }
  return false;
}

// A subcommand word: a letter, then letters, digits, "-" or "_" (with ":" allowed
// for package scripts); never an option, a path, "." or a variable.
bool PlainWord(std::string_view w, bool allow_colon) {
  if (w.empty()) return false;
  char c0 = w[0];
  if (!((c0 >= 'a' && c0 <= 'z') || (c0 >= 'A' && c0 <= 'Z'))) return false;
  for (char c : w) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || (allow_colon && c == ':');
    if (!ok) return false;
  }
  return true;
}

bool IsPackageManagerRun(const std::vector<std::string>& words) {
  std::string first = strings::ToLower(words[0]);
  return (first == "npm" || first == "bun" || first == "pnpm" || first == "yarn") && words.size() >= 3 &&
         strings::ToLower(words[1]) == "run";
}

}  // namespace

Gate::Gate(Policy policy, std::shared_ptr<Approver> approver)
    : policy_(std::move(policy)), approver_(std::move(approver)) {}

void Gate::SetOnRemember(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(mu_);
  on_remember_ = std::move(hook);
}

Policy Gate::CurrentPolicy() const {
  std::lock_guard lock(mu_);
  return policy_;
}

CheckResult Gate::Check(const Context& ctx, std::string_view tool, std::string_view args, bool read_only) {
  Policy policy;
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(mu_);
    policy = policy_;
    hook = on_remember_;
  }
  // Nobody is asked about arguments that the tool would read otherwise, or not at all.
  if (Error err = detail::UnambiguousArgs(args)) return {false, err.Text(), {}};
  if (tool == "bash" && !read_only)
    read_only =
        detail::IsReadOnlyBashSubject(Subject(args), detail::ReadOnlyContext{policy.workspace_root, false});
  std::vector<std::string> subjects = detail::GateSubjects(tool, args);
  Decision decision = std::max(policy.DecideSubjects(tool, read_only, subjects),
                               detail::RulesBesideSubjects(policy, tool, args, subjects));
  switch (decision) {
    case Decision::kDeny:
      return {false, std::string(kDeniedReason), {}};
    case Decision::kAllow: {
      if (detail::CanonicalRuleTool(tool) != "bash" || Subject(args).empty()) return {true, "", {}};
      // The rules read the line with our parser; bash would read it again. What they
      // let through unread by a person runs as the words they read.
      std::string exact = JudgedShellArgs(args);
      if (!exact.empty()) return {.allowed = true, .reason = "", .err = {}, .asked = false, .run_args = exact};
      // Where that cannot be written, a mode that lets every line through unread
      // runs it as written, as it would any line; otherwise a person reads it.
      if (policy.mode == Decision::kAllow) return {true, "", {}};
      break;
    }
    case Decision::kAsk:
      break;
  }
  if (!approver_) return {false, std::string(kNoApproverReason), {}};
  std::string subject = Subject(args);
  Result<Approval> got;
  if (auto* reasoned = dynamic_cast<ReasonedApprover*>(approver_.get())) {
    got = reasoned->ApproveWithReason(ctx, tool, subject, args);
  } else {
    got = approver_->Approve(ctx, tool, subject, args);
    if (got) got->reason.clear();
  }
  if (!got) return {false, std::string(kAbortedReason), got.error()};
  if (!got->allowed) return {false, got->reason.empty() ? std::string(kDeclinedReason) : got->reason, {}};
  if (got->remember && hook) {
    std::string rule_text = RememberRuleForScope(tool, subject);
    Rule rule;
    if (!rule_text.empty() && ParseRule(rule_text, &rule)) {
      hook(rule_text);
      std::lock_guard lock(mu_);
      policy_.allow.push_back(std::move(rule));
    }
  }
  return {.allowed = true, .reason = "", .err = {}, .asked = got->asked, .run_args = std::move(got->run_args)};
}

std::string JudgedShellArgs(std::string_view args) {
  std::string command = shellsafe::ExactChain(Subject(args), true);
  if (command.empty()) return {};
  auto with = shellsafe::WithCommand(args, command);
  return with ? *std::move(with) : std::string();
}

std::string Subject(std::string_view args) {
  std::vector<std::string> all = Subjects(args);
  return all.empty() ? std::string() : all.front();
}

bool CanRememberForScope(std::string_view tool, std::string_view subject) {
  if (detail::CanonicalRuleTool(tool) != "bash") return true;
  return ClassifyBashCommand(shellparse::TrimBlanks(subject)).kind == BashCommandKind::kAtomic;
}

std::string RememberRuleForScope(std::string_view tool, std::string_view subject) {
  std::string_view s = shellparse::TrimBlanks(subject);
  if (!CanRememberForScope(tool, s)) return "";
  if (detail::CanonicalRuleTool(tool) == "bash") {
    std::string rule;
    std::string prefix = BashCommandPrefix(s);
    if (!prefix.empty()) {
      rule = "Bash(" + prefix + ")";
    } else if (s.find_first_of("*?") != std::string_view::npos) {
      // A pattern rule would read "*" and "?" in the command as wildcards (and a
      // trailing ":*" as a prefix); the literal form matches this command only.
      rule = "Bash=" + std::string(s);
    } else {
      rule = "Bash(" + std::string(s) + ")";
    }
    // A rule that would not read back as allowing this very command (a rule text
    // loses white space such as a trailing form feed) is not offered.
    Rule parsed;
    if (!ParseRule(rule, &parsed) || !detail::RuleMatches(parsed, "bash", s)) return "";
    return rule;
  }
  if (IsFileMutationTool(tool)) return "Edit";
  return std::string(tool);
}

std::string SessionGrantRuleForScope(std::string_view tool, std::string_view subject) {
  return RememberRuleForScope(tool, subject);
}

std::string BashCommandPrefix(std::string_view command) {
  std::string_view c = shellparse::TrimBlanks(command);
  if (c.empty() || shellsafe::ContainsShellSyntax(c) || !BashDangerWarning(c).empty()) return "";
  auto words = shellparse::StaticFields(c);
  if (!words || words->size() < 2 || detail::RunsOrWritesOption(*words)) return "";
  std::string first = strings::ToLower(shellparse::WordBase((*words)[0]));
  if (detail::RunsOtherPrograms(first) || (*words)[0].find('/') != std::string::npos) return "";
  if (!PlainWord((*words)[1], false) || RunnerSubcommand(first, strings::ToLower((*words)[1]))) return "";
  size_t n = 2;
  // "npm run" alone lists the scripts; as a prefix it would allow every script.
  if (words->size() == 2 && strings::ToLower((*words)[1]) == "run") return "";
  if (IsPackageManagerRun(*words)) {
    if (!PlainWord((*words)[2], true)) return "";
    n = 3;
  }
  std::vector<std::string> kept(words->begin(), words->begin() + static_cast<ptrdiff_t>(n));
  std::string prefix = strings::Join(kept, " ");
  // The rule is read back by splitting its text: a quoted word ("'my tool' run")
  // would come back as other words.
  auto again = shellparse::StaticFields(prefix);
  if (!again || *again != kept) return "";
  return prefix + ":*";
}

namespace {

std::string PatternWarning(std::string_view text) {
  for (const auto& d : kDangers) {
    if (detail::MatchGlob(d.pattern, text)) return std::string(d.warning);
  }
  return "";
}

std::vector<std::string> OptionsFirst(const std::vector<std::string>& words) {
  std::vector<std::string> options_first = {words.front()}, operands;
  bool only_operands = false;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    only_operands = only_operands || w == "--";
    if (!only_operands && w.size() > 1 && w[0] == '-') {
      options_first.push_back(w);
    } else {
      operands.push_back(w);
    }
  }
  options_first.insert(options_first.end(), operands.begin(), operands.end());
  return options_first;
}

}  // namespace

std::string BashDangerWarning(std::string_view command) {
  std::string_view c = shellparse::TrimBlanks(command);
  std::string warning = PatternWarning(c);
  if (!warning.empty()) return warning;
  // The same command spelled otherwise: single spaces, the program by its name
  // ("/usr/bin/git"), the subcommand after the program's global options ("git
  // --no-pager push -f"), options before operands ("rm build -rf /" is "rm -rf build
  // /"). A "+refspec" push forces too, and "rm --recursive" deletes recursively.
  shellsafe::Normalized n = shellsafe::NormalizeBashSafeRedirectsForMatch(c);
  auto words = shellparse::StaticFields(n.ok ? n.text : std::string(c));
  if (!words || words->empty()) return "";
  std::vector<std::string> named = *words;
  named[0] = strings::ToLower(shellparse::WordBase(named[0]));
  std::vector<std::string> plain = detail::WithoutGlobalOptions(named);
  for (const auto& form : {*words, named, plain}) {
    for (const auto& text : {strings::Join(form, " "), strings::Join(OptionsFirst(form), " ")}) {
      warning = PatternWarning(text);
      if (!warning.empty()) return warning;
    }
  }
  auto any_after = [&](size_t from, auto pred) {
    return plain.size() > from &&
           std::any_of(plain.begin() + static_cast<ptrdiff_t>(from), plain.end(), pred);
  };
  if (plain[0] == "git" && plain.size() > 1 && plain[1] == "push" &&
      any_after(2, [](const std::string& w) { return strings::HasPrefix(w, "+"); }))
    return "force push";
  if (plain[0] == "rm" && any_after(1, [](const std::string& w) {
        return w == "--recursive" || (strings::HasPrefix(w, "-") && !strings::HasPrefix(w, "--") &&
                                      w.find_first_of("rR") != std::string::npos);
      }))
    return "recursive delete";
  return "";
}

}  // namespace kestrune::permission
