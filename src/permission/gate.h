// The approval gate: the permission check made before every tool call. Deny refuses,
// ask goes to an approver (the user), allow lets the call run; an approval that is to
// be remembered becomes an allow rule of the gate.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "permission/policy.h"

namespace kestrune::permission {

struct Approval {
  bool allowed = false;
  bool remember = false;
  std::string reason;  // the approver's words for a refusal; may be empty
  bool asked = false;  // a person answered, reading the call as written
  // Let through by a grant of words, unread by a person: the arguments that run the
  // words the grant was judged against (shellsafe::ExactChain). Empty: as written.
  std::string run_args{};
};

// Asks the user about one call. Called from several tool calls at once.
class Approver {
 public:
  virtual ~Approver() = default;
  virtual Result<Approval> Approve(const Context& ctx, std::string_view tool, std::string_view subject,
                                   std::string_view args) = 0;
};

// The optional face of an approver that explains its refusals; the gate prefers it.
class ReasonedApprover {
 public:
  virtual ~ReasonedApprover() = default;
  virtual Result<Approval> ApproveWithReason(const Context& ctx, std::string_view tool,
                                             std::string_view subject, std::string_view args) = 0;
};

inline constexpr std::string_view kDeniedReason =
    "denied by permission policy — this tool/command is on the deny list. Do not retry it; choose another "
    "approach or stop and explain.";
inline constexpr std::string_view kDeclinedReason =
    "the user declined this tool call — do not retry it; ask how they would like to proceed or choose "
    "another "
    "approach.";
inline constexpr std::string_view kAbortedReason = "approval aborted";
// A gate without approver cannot turn "ask" into "allow": nobody is there to approve.
inline constexpr std::string_view kNoApproverReason =
    "this tool call needs the user's approval, and nobody can give it here — do not retry it; choose an "
    "approach that the permission rules allow, or stop and explain what needs approval.";

struct CheckResult {
  bool allowed = false;
  std::string reason;  // empty when allowed
  Error err;           // the approver's error, beside kAbortedReason
  bool asked = false;  // a person answered, reading the call as written
  // A shell line let through unread by a person, by the rules or a grant: the
  // arguments that run exactly the words judged, each quoted so that bash reads them
  // one way only. Empty: the call runs as written.
  std::string run_args{};
};

class Gate {
 public:
  // A gate with no remember hook. approver may be null: then every call that the
  // policy asks about is refused (kNoApproverReason).
  Gate(Policy policy, std::shared_ptr<Approver> approver);

  // Arguments that are not a JSON object, or that a tool would read otherwise than
  // the rules do (gate_args.h), are refused with an "invalid args: " reason before
  // anything is decided or asked. A shell line let through without the approver (the
  // read-only judgement, an allow rule, a mode that allows) runs as the words the rules
  // read (CheckResult::run_args); where that form cannot be built the line is put to
  // the approver, unless the mode allows every line, which runs it as written.
  CheckResult Check(const Context& ctx, std::string_view tool, std::string_view args, bool read_only);

  // Called with the rule text of every remembered approval.
  void SetOnRemember(std::function<void(const std::string&)> hook);

  // A copy of the policy as it stands, remembered rules included.
  Policy CurrentPolicy() const;

 private:
  mutable std::mutex mu_;
  Policy policy_;
  std::shared_ptr<Approver> approver_;
  std::function<void(const std::string&)> on_remember_;
};

// For a shell call: the call's arguments with its command written as the exact words
// a judgement reads in it (shellsafe::ExactChain), or empty when that cannot be built.
std::string JudgedShellArgs(std::string_view args);

// The first subject of the arguments, or empty: what the approver is shown.
std::string Subject(std::string_view args);

// False only for a bash command that ClassifyBashCommand does not call atomic.
bool CanRememberForScope(std::string_view tool, std::string_view subject);

// The allow rule that stands for remembering the call: "Bash(prefix:*)" or the exact
// command for shell commands, "Edit" for the file-mutation tools, the tool's name for
// the rest; empty when the call may not be remembered.
std::string RememberRuleForScope(std::string_view tool, std::string_view subject);
std::string SessionGrantRuleForScope(std::string_view tool, std::string_view subject);

// A "words:*" prefix for remembering a command, or empty when the command must be
// remembered exactly: shell syntax, a danger, fewer than two words, a first word that
// runs other programs (a shell, an interpreter, a runner), a second word that is not
// a plain subcommand, or an option that runs another program or writes a file.
std::string BashCommandPrefix(std::string_view command);

// The warning of the first danger pattern that matches the start of the command, as
// written or as its words read with single spaces, the program by name, the
// subcommand after the program's global options and options before operands; a
// "+refspec" push and "rm --recursive" are flagged too. A chain is not looked into.
std::string BashDangerWarning(std::string_view command);

namespace detail {
// A shell, interpreter or runner: its arguments name another program to run.
bool RunsOtherPrograms(std::string_view program);
}  // namespace detail

}  // namespace kestrune::permission
