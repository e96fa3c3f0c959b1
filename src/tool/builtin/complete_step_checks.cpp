/*
 * Compares cited evidence with what the host recorded and words the refusals. Proof is sought
 * first in the current turn's ledger and then, where the context carries them, in the session's
 * messages, so work from earlier turns can still count. The task list and the project checks are
 * judged by the ledger alone. A context without a ledger makes the three public functions succeed
 * without checking. Refusals carry bounded hints taken from the same records, so the caller can
 * cite something that really ran.
 */
#include "tool/builtin/complete_step_checks.h"

#include <algorithm>
#include <limits>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "evidence/host_checks.h"
#include "evidence/ledger.h"
#include "evidence/session_calls.h"

namespace kestrune::tool::builtin {
namespace {

using Messages = std::vector<provider::Message>;

constexpr size_t kHintBytes = 80;
constexpr int64_t kHintPaths = 8;
constexpr size_t kLedgerCommandHints = 8;
// A limit on the whole list, not on the session part: with 8 ledger commands there is room for 4
// from the messages, with 3 there is room for 9.
constexpr size_t kCommandHints = 12;
constexpr size_t kInventoryItems = 12;
constexpr size_t kInventoryRunes = 60;

// A long hint entry cut to kHintBytes (back to a character boundary, so the quoted
// hint stays readable) followed by "…".
std::string clipHint(std::string_view text) {
  if (text.size() <= kHintBytes) return std::string(text);
  // The early return guarantees more than 80 bytes, so text[80] exists. If that byte continues a
  // character, end moves back to where the character starts: with a two-byte character at bytes 79
  // and 80, the cut falls at 79.
  size_t end = kHintBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "…";
}

std::vector<std::string> clipHints(std::vector<std::string> list) {
  for (auto& s : list) s = clipHint(s);
  return list;
}

// No paths give no hint, and the refusal simply ends after its main sentence.
std::string receiptHint(std::string_view label, std::vector<std::string> paths) {
  if (paths.empty()) return "";
  return Sprintf("; %s: %q — cite one as it actually ran, or run the check now", label,
                 clipHints(std::move(paths)));
}

// The commands the host saw: this turn's successful bash commands, newest first, then
// the commands the session's other successful calls stand for.
std::string allCommandHints(const evidence::Ledger& ledger, const Messages* messages) {
  std::vector<std::string> commands;
  // Drops empty and repeated commands before they use up a place, and compares them unclipped.
  // Since the list's total size is tested, the same function serves both sources with different
  // limits.
  auto add = [&](std::string command, size_t limit) {
    if (commands.size() >= limit || command.empty()) return;
    if (std::find(commands.begin(), commands.end(), command) == commands.end())
      commands.push_back(std::move(command));
  };
  // Asks for the whole history and leaves the cut to add, so repeats of one command do not crowd
  // out others.
  for (auto& c : ledger.SuccessfulCommands(std::numeric_limits<int64_t>::max())) add(std::move(c), kLedgerCommandHints);
  if (messages) {
    const auto failed = evidence::FailedCallIDs(*messages);
    for (const auto& m : *messages) {
      for (const auto& call : m.tool_calls) {
        // The task tools are left out because citing them would prove nothing about the step's
        // work; failed calls are left out because they cannot be cited either.
        if (failed.count(call.id) || call.name == "todo_write" || call.name == "complete_step") continue;
        // Messages are read from the oldest, so when places run out the later calls are the ones
        // not shown.
        add(evidence::ExtractCommandFromCall(call), kCommandHints);
      }
    }
  }
  if (commands.empty()) return "";
  return Sprintf("; commands that ran: %q — pick the matching one and retry complete_step",
                 clipHints(std::move(commands)));
}

// n is the item's number counted from 1. The last argument of the session lookup asks for writes,
// so a file that was merely read does not prove a diff.
Error verifyDiff(const evidence::Ledger& ledger, const Messages* messages, const StepEvidence& item, size_t n) {
  if (item.paths.empty()) {
    return Errorf("evidence %d: diff evidence requires paths for host verification — cite the files you changed", n);
  }
  if (ledger.HasSuccessfulWrite(item.paths)) return {};
  if (messages && evidence::PathsProvenInSession(*messages, item.paths, true)) return {};
  return Errorf("evidence %d: diff paths have no matching successful writer receipt in this turn%s", n,
                receiptHint("files written this turn", ledger.TouchedPaths(kHintPaths, true)));
}

Error verifyFiles(const evidence::Ledger& ledger, const Messages* messages, const StepEvidence& item, size_t n) {
  if (item.paths.empty()) {
    return Errorf("evidence %d: files evidence requires paths for host verification — cite the files you touched", n);
  }
  // Each alternative must cover every cited path on its own.
  if (ledger.HasSuccessfulReadOrWrite(item.paths)) return {};
  // A shell command may have read or changed a file without a read or write receipt of its own, so
  // its mention of the paths is accepted for this kind but not for diff.
  if (ledger.HasSuccessfulBashMentioningPaths(item.paths)) return {};
  if (messages && evidence::PathsProvenInSession(*messages, item.paths, false)) return {};
  return Errorf("evidence %d: file paths have no matching successful read/write receipt in this turn%s", n,
                receiptHint("files touched this turn", ledger.TouchedPaths(kHintPaths, false)));
}

Error verifyCommand(const evidence::Ledger& ledger, const Messages* messages, const StepEvidence& item,
                    size_t n) {
  std::string_view command = strings::TrimSpace(item.command);
  if (command.empty()) {
    return Errorf(
        "evidence %d: verification command is required for host verification — cite the command you ran, or "
        "use kind \"manual\"",
        n);
  }
  // Success is looked for before failure, so a command that failed once and passed later is
  // accepted. The failed case gets its own message because citing the command differently would
  // not help there.
  if (ledger.HasSuccessfulCommand(command)) return {};
  if (messages && evidence::CommandProvenInSession(*messages, command)) return {};
  if (ledger.HasFailedCommand(command)) {
    return Errorf(
        "evidence %d: verification command %q ran but exited non-zero, so it can't prove the step; if the "
        "non-zero exit is itself the expected proof (e.g. a file is gone), re-run it so it succeeds (append "
        "\"|| true\") and sign off again",
        n, command);
  }
  return Errorf(
      "evidence %d: verification command %q has no matching successful receipt — cite the command exactly as it "
      "ran in the session%s",
      n, command, allCommandHints(ledger, messages));
}

// "1) \"Write the lexer\", 2) ..." of the latest list, at most kInventoryItems.
std::string todoInventory(const evidence::Ledger& ledger) {
  auto latest = ledger.LatestTodos();
  // An empty list and no list read the same here.
  if (!latest.found || latest.todos.empty()) return "(no todos recorded this turn)";
  std::vector<std::string> parts;
  for (size_t i = 0; i < latest.todos.size() && i < kInventoryItems; ++i) {
    std::string content = latest.todos[i].content;
    if (strings::RuneCount(content) > kInventoryRunes) {
      size_t pos = 0;
      // Counts characters, not bytes, and cannot run past the end because the text has more than
      // 60. "item 1" followed by 70 letters keeps its first 60 characters, which is "item 1" and
      // 54 letters.
      for (size_t r = 0; r < kInventoryRunes; ++r) pos += strings::DecodeRune(content, pos).size;
      content = content.substr(0, pos) + "…";
    }
    parts.push_back(Sprintf("%d) %q", i + 1, content));
  }
  if (latest.todos.size() > kInventoryItems) parts.push_back(Sprintf("… %d more", latest.todos.size() - kInventoryItems));
  return strings::Join(parts, ", ");
}

// The newest ledger position of a successful write of a path the "diff" and "files"
// items cite.
evidence::Ledger::IndexResult latestWriteBackedEvidenceIndex(const evidence::Ledger& ledger,
                                                            const std::vector<StepEvidence>& items) {
  evidence::Ledger::IndexResult latest{-1, false};
  for (const auto& item : items) {
    if (item.kind != "diff" && item.kind != "files") continue;
    auto r = ledger.LatestSuccessfulWriteIndex(item.paths);
    // Positions grow with time, so the highest one is the newest write over the items. With
    // nothing found the result stays {-1, false}.
    if (r.found && (!latest.found || r.index > latest.index)) latest = r;
  }
  return latest;
}

}  // namespace

Result<EvidenceCounts> verifyStepEvidence(const Context& ctx, const std::vector<StepEvidence>& items) {
  EvidenceCounts counts;
  evidence::Ledger ledger = evidence::FromContext(ctx);
  if (!ledger) return counts;
  const Messages* messages = evidence::SessionMessagesFromContext(ctx);
  for (size_t i = 0; i < items.size(); ++i) {
    const StepEvidence& item = items[i];
    // Nothing the host recorded can confirm a manual check, so it is counted apart and passes.
    if (item.kind == "manual") {
      counts.manual++;
      continue;
    }
    Error err;
    // One of the three applies, given the kinds checkArgs lets through. The first failing item
    // ends the loop, and the counts so far are discarded.
    if (item.kind == "diff") err = verifyDiff(ledger, messages, item, i + 1);
    if (item.kind == "files") err = verifyFiles(ledger, messages, item, i + 1);
    if (item.kind == "verification") err = verifyCommand(ledger, messages, item, i + 1);
    if (err) return Fail(err);
    counts.host_verified++;
  }
  return counts;
}

Result<evidence::TodoStepMatch> verifyTodoStep(const Context& ctx, std::string_view identity) {
  evidence::Ledger ledger = evidence::FromContext(ctx);
  if (!ledger) return evidence::TodoStepMatch{};
  auto matched = ledger.MatchLatestTodoStep(identity);
  // Two levels of found: this one says whether the turn has a list to match against, the next
  // whether the step names an item of it. Without a list the step passes; with a list that lacks
  // it, it is refused.
  if (!matched.found) return evidence::TodoStepMatch{};
  const auto& m = matched.match;
  if (!m.found) {
    return Fail(Errorf("step %q has no matching todo_write item in this turn; cite a todo verbatim or by number: %s",
                       identity, todoInventory(ledger)));
  }
  // Completed is allowed, so signing off an item that is already marked does not fail.
  static const std::set<std::string_view> kSignable = {"", "pending", "in_progress", "completed"};
  if (!kSignable.count(m.status)) {
    return Fail(Errorf(
        "step %q matches todo %d (%q) but its status is %q; complete_step requires pending, in_progress, or completed",
        identity, m.index, m.content, m.status));
  }
  return m;
}

Result<int64_t> verifyProjectChecks(const Context& ctx, const std::vector<StepEvidence>& items) {
  evidence::Ledger ledger = evidence::FromContext(ctx);
  const auto* checks = evidence::HostChecksFromContext(ctx);
  if (!ledger || !checks || checks->empty()) return 0;
  auto write = latestWriteBackedEvidenceIndex(ledger, items);
  // Evidence proven by an earlier turn's messages has no write in this ledger, so it does not call
  // for the project checks.
  if (!write.found) return 0;
  for (const auto& check : *checks) {
    std::string_view command = strings::TrimSpace(check.command);
    // A run before the write says nothing about the changed files, so only later receipts count. A
    // blank command is skipped here yet still counted in the returned size.
    if (command.empty() || ledger.HasSuccessfulCommandAfter(command, write.index)) continue;
    return Fail(Errorf(
        "project check %q from %s has no matching successful bash receipt after the latest matching write in this "
        "turn",
        command, evidence::CheckSource(check)));
  }
  return static_cast<int64_t>(checks->size());
}

}  // namespace kestrune::tool::builtin
