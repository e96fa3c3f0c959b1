/*
 * Reduces tool calls and failed batches to string signatures, counts them, and answers a repeated
 * move with a refusal or a hint to the model. The free functions hold no state; the TurnEngine
 * methods keep the counts and the current failure streak under guards_mu_. Refusing and counting a
 * successful write use the same signature, so a change to it moves both together.
 * repeatedSuccessBlock has to be asked before a call runs, and recordRepeatSuccess called only
 * once it has succeeded, because neither looks at an outcome. Shell commands reach a signature
 * only when the write detection, mostly by parsing, finds that they write a file.
 */
#include "agent/loop_guards.h"

#include "agent/agent_steps.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "provider/schema.h"
#include "shellparse/shellparse.h"

namespace kestrune::agent {
namespace {

struct BashArgs {
  std::string command;
  bool run_in_background = false;
};

// The shell tool's arguments as Go decodes them into its struct: keys matched
// without regard to case, null leaves a field as it was, a wrong type fails.
std::optional<BashArgs> decodeBashArgs(std::string_view args) {
  auto parsed = ParseJson(args);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  BashArgs out;
  // A missing or null command leaves "", which the write detection rejects, so such a call is not
  // counted.
  if (const Json* c = FindKeyFold(*parsed, "command"); c && !c->is_null()) {
    if (!c->is_string()) return std::nullopt;
    out.command = c->get<std::string>();
  }
  // The second key is checked for its type only. Its value is not kept, but a string there still
  // makes the whole decode fail.
  for (std::string_view key : {"run_in_background", "preserve_background_processes"}) {
    const Json* b = FindKeyFold(*parsed, key);
    if (b == nullptr || b->is_null()) continue;
    if (!b->is_boolean()) return std::nullopt;
    if (key == "run_in_background") out.run_in_background = b->get<bool>();
  }
  return out;
}

// delete_range is not in this list, so its repeats are not counted, though staleAnchorEditBlock
// does cover it.
bool isCountedFileWriter(std::string_view name) {
  return name == "edit_file" || name == "move_file" || name == "multi_edit" || name == "write_file" ||
         name == "notebook_edit";
}

}  // namespace

std::string canonicalToolArgs(std::string_view args) {
  auto parsed = ParseJson(args);
  if (!parsed) return std::string(strings::TrimSpace(args));
  auto text = Marshal(provider::GoGenericValue(*parsed));
  // A value that parses but cannot be written out falls back to its own text too, so the caller
  // gets a key in either case.
  if (!text) return std::string(strings::TrimSpace(args));
  return *text;
}

std::optional<std::string> repeatSuccessSignature(const tool::Tool& t, const provider::ToolCall& call) {
  // This comes before the name tests, so a read-only tool is ignored whatever it is called.
  if (t.ReadOnly()) return std::nullopt;
  if (call.name == "bash") {
    auto args = decodeBashArgs(call.arguments);
    if (!args || args->run_in_background || !isShellFileWriteCommand(args->command)) return std::nullopt;
    // Only the command enters the key, so calls that differ in other arguments share a count. The
    // NUL is appended as a char, because inside a literal it would end the string there.
    return std::string("bash") + '\0' + normalizeShellCommand(args->command);
  }
  if (isCountedFileWriter(call.name)) return call.name + '\0' + canonicalToolArgs(call.arguments);
  return std::nullopt;
}

std::optional<std::string> batchStormSignature(const std::vector<provider::ToolCall>& calls,
                                               const std::vector<ToolOutcome>& outcomes) {
  if (calls.empty() || outcomes.size() != calls.size()) return std::nullopt;
  std::string sig;
  for (size_t i = 0; i < calls.size(); ++i) {
    // One success or one blocked call is enough to give no signature, which applyStormBreaker
    // takes as the end of the streak.
    if (outcomes[i].err_msg.empty() || outcomes[i].blocked) return std::nullopt;
    // The arguments stay out, so a call reworded between tries still matches if it fails with the
    // same message. One bash call failing with "boom" gives "bash", NUL, "boom", NUL. The order of
    // the calls counts, and the result is never empty.
    sig += calls[i].name;
    sig += '\0';
    sig += outcomes[i].err_msg;
    sig += '\0';
  }
  return sig;
}

bool shellPythonOpenWrites(std::string_view lowered) {
  if (!strings::Contains(lowered, "open(")) return false;
  // With "open(" present, a ".write(" anywhere in the text is enough, and no mode is needed.
  if (strings::Contains(lowered, ".write(")) return true;
  // Each entry ends at the first letter of the mode, so ", 'w" also finds 'wb' and 'w+'. The plain
  // read open('f').read() matches none of them.
  static constexpr std::string_view kModes[] = {", 'w",    ", \"w",    ", 'a",    ", \"a",
                                                ", 'x",    ", \"x",    "mode='w", "mode=\"w",
                                                "mode='a", "mode=\"a", "mode='x", "mode=\"x"};
  for (auto mode : kModes) {
    if (strings::Contains(lowered, mode)) return true;
  }
  return false;
}

bool isShellFileWriteCommand(std::string_view command) {
  std::string lowered = strings::ToLower(command);
  if (shellPythonOpenWrites(lowered)) return true;
  for (std::string_view editor : {"set-content", "add-content", "out-file", "sed -i", "perl -pi"}) {
    if (strings::Contains(lowered, editor)) return true;
  }
  // The original spelling goes on, not the lowered copy. "/dev/null" is compared exactly, so
  // lowering would turn a file named /DEV/NULL into the null device.
  return hasShellWriteRedirect(command);
}

bool hasShellWriteRedirect(std::string_view command) {
  auto file = shellparse::ParseBash(command);
  if (file) {
    bool writes = false;
    // The walk has to reach nested statements as well, so that the inner redirection of echo
    // $(echo x > inner.txt) counts.
    shellparse::WalkStmts(*file, [&](const shellparse::Stmt& stmt) {
      for (const auto& r : stmt.redirs) {
        if (!writes && bashRedirectWritesFile(command, r)) writes = true;
      }
    });
    return writes;
  }
  // Unparsable: any ">" outside quotes that does not follow a "2" counts, whatever
  // its target.
  char quote = 0;
  for (size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    // Within quotes only the same quote character has a meaning; a ">" or the other kind of quote
    // is plain text. A quote that is never closed therefore hides the rest of the command.
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '>' && (i == 0 || command[i - 1] != '2')) {
      return true;
    }
  }
  return false;
}

bool bashRedirectWritesFile(std::string_view command, const shellparse::Redirect& redirect) {
  // Input redirections, here-documents and ">&" are absent, so 2>&1 is no write. "<>" is listed
  // because it opens the file for writing too.
  static constexpr std::string_view kWriting[] = {">", ">>", "<>", ">|", ">>|", "&>", "&>|", "&>>", "&>>|"};
  for (auto op : kWriting) {
    if (redirect.op == op) return !redirectWordIsNullSink(command, &redirect.target);
  }
  return false;
}

bool redirectWordIsNullSink(std::string_view command, const shellparse::Word* word) {
  // With no word to look at, the target is not taken as a null device and the redirection counts
  // as a write.
  if (word == nullptr) return false;
  // The static value covers quoted forms such as '/dev/null'. $null is an expansion and may have
  // no static value, so the source text is tried next.
  if (auto text = shellparse::StaticWord(word); text && isNullSinkWord(strings::TrimSpace(*text)))
    return true;
  std::string source(strings::TrimSpace(redirectWordSource(command, *word)));
  if (isNullSinkWord(source)) return true;
  // Handles a quoted "$null", whose source still carries its quotes. The size test keeps a lone
  // quote character from passing as both ends of a pair.
  if (source.size() > 1 && (source.front() == '\'' || source.front() == '"') &&
      source.back() == source.front()) {
    return isNullSinkWord(std::string_view(source).substr(1, source.size() - 2));
  }
  return false;
}

bool isNullSinkWord(std::string_view text) {
  return text == "/dev/null" || strings::EqualFold(text, "$null") || strings::EqualFold(text, "nul");
}

std::string redirectWordSource(std::string_view command, const shellparse::Word& word) {
  if (word.parts.empty()) return "";
  shellparse::Pos start = word.parts.front().start;
  shellparse::Pos end = word.parts.back().end;
  // The positions are offsets into command with the end exclusive, so command must be the very
  // text that was parsed. These checks keep the substr below in range. The "" returned otherwise
  // matches no null device, so the redirection counts as a write.
  if (!shellparse::PosValid(start) || !shellparse::PosValid(end) || start > end ||
      static_cast<size_t>(end) > command.size()) {
    return "";
  }
  return std::string(command.substr(start, end - start));
}

std::string normalizeShellCommand(std::string_view command) {
  // Splitting statically takes the quotes away: ls 'a b' becomes ls a b. The result serves for
  // comparison and not for running. Without static fields the text is split at white space alone
  // and quotes stay.
  auto fields = shellparse::StaticFields(command);
  if (!fields || fields->empty()) return strings::Join(strings::Fields(command), " ");
  return strings::Join(*fields, " ");
}

// ---- the guards ----

std::optional<std::string> TurnEngine::repeatedSuccessBlock(const tool::Tool& t, const provider::ToolCall& call) {
  auto sig = repeatSuccessSignature(t, call);
  if (!sig) return std::nullopt;
  int64_t count = 0;
  {
    std::lock_guard lock(guards_mu_);
    // find and not operator[], so that asking about a call leaves no entry behind.
    if (auto it = repeat_success_counts_.find(*sig); it != repeat_success_counts_.end()) count = it->second;
  }
  // Counts of 0 and 1 let the call through; at 2 the third one is refused.
  if (count < kRepeatSuccessLimit) return std::nullopt;
  return Sprintf(
      "blocked: [loop guard] %q has already succeeded %d times with the same write-like arguments in this "
      "user "
      "turn. Re-running it is unlikely to help and may burn tokens or repeat file writes. Change approach: "
      "use "
      "edit_file or multi_edit for file changes, verify with a read/test command, or explain the blocker in "
      "your "
      "final answer.",
      call.name, count);
}

// The outcome is not passed in, so calling this after a failed or refused call would count it as a
// success.
void TurnEngine::recordRepeatSuccess(const tool::Tool& t, const provider::ToolCall& call) {
  auto sig = repeatSuccessSignature(t, call);
  if (!sig) return;
  std::lock_guard lock(guards_mu_);
  ++repeat_success_counts_[*sig];
}

// Only the success counts go; the failure streak in storm_sig_ and storm_count_ is left as it is.
void TurnEngine::clearRepeatSuccess() {
  std::lock_guard lock(guards_mu_);
  repeat_success_counts_.clear();
}

std::optional<std::string> TurnEngine::staleAnchorEditBlock(const provider::ToolCall& call) const {
  if (!evidence_ || (call.name != "edit_file" && call.name != "delete_range")) return std::nullopt;
  // The receipt is built as if the call had succeeded, only to get its paths, and is not recorded.
  evidence::Receipt receipt = evidence::ReceiptFromToolCall(call.name, call.arguments, true, false);
  if (receipt.paths.empty()) return std::nullopt;
  auto latest = evidence_.LatestSuccessfulWriteIndex(receipt.paths);
  // The read has to come after the latest write; an earlier one shows the file as it was before
  // that write.
  if (!latest.found || evidence_.HasSuccessfulAnchorRefreshReadAfter(receipt.paths, latest.index)) {
    return std::nullopt;
  }
  // A re-prompt of the program's or a steering text reaches the model as a user
  // message, and "this turn" would read as the one that message began: the refusal
  // says the write came before it, in the same turn.
  if (latest.index < receipts_at_turn_message_.load()) {
    // With receipts_at_turn_message_ at 3, a write at index 2 gets this wording and one at index 3
    // the wording below.
    return Sprintf(
        "blocked: [fresh read required] %q targets %s, which was already modified earlier this turn, before the "
        "latest message you were given (that message continues this turn; it did not start a new one). Re-read "
        "the current file with read_file without offset/limit before another anchor-based edit, or combine the "
        "final same-file changes in one multi_edit call. This prevents stale old_string anchors and half-deleted "
        "ranges.",
        call.name, strings::Join(receipt.paths, ", "));
  }
  return Sprintf(
      "blocked: [fresh read required] %q targets %s, which was already modified earlier this turn. Re-read "
      "the "
      "current file with read_file without offset/limit before another anchor-based edit, or combine the "
      "final "
      "same-file changes in one multi_edit call. This prevents stale old_string anchors and half-deleted "
      "ranges.",
      call.name, strings::Join(receipt.paths, ", "));
}

void TurnEngine::applyStormBreaker(const std::vector<provider::ToolCall>& calls,
                              const std::vector<ToolOutcome>& outcomes, std::vector<std::string>& results) {
  auto sig = batchStormSignature(calls, outcomes);
  int64_t count = 0;
  {
    std::lock_guard lock(guards_mu_);
    // An empty batch, a success or a blocked call ends the streak, so the next failure starts at
    // 1.
    if (!sig) {
      storm_sig_.clear();
      storm_count_ = 0;
      return;
    }
    // A different failure opens its own streak, already counted as 1, so the third equal batch in
    // a row reaches kStormBreakerAt.
    if (*sig != storm_sig_) {
      storm_sig_ = *sig;
      storm_count_ = 1;
      return;
    }
    count = ++storm_count_;
  }
  // The test is "at least", so the fourth and later repeats are answered as well.
  if (count < kStormBreakerAt) return;
  bool single = calls.size() == 1;
  std::string model_subject =
      single ? Quote(calls[0].name) : Sprintf("this batch of %d tool calls", calls.size());
  std::string user_subject = single ? calls[0].name : Sprintf("a batch of %d calls", calls.size());
  // However many calls the batch has, the hint goes into the first result only. A signature exists
  // only for a non-empty batch, but the caller must also pass at least one result.
  results[0] += Sprintf(
      "\n\n[loop guard] %s has now failed %d times in a row with the same error. Re-sending it — even with "
      "the "
      "wording changed — will not help: the calls keep failing the same way. Change approach: if an argument "
      "is "
      "being truncated, write less in one call and split the work into several smaller calls; otherwise fix "
      "the "
      "arguments, use a different tool, or explain the blocker in your final answer.",
      model_subject, count);
  // The lock has been released by now, so the sink does not run while guards_mu_ is held.
  event::Event e;
  e.kind = event::Kind::kNotice;
  e.level = event::Level::kWarn;
  e.text = Sprintf("loop guard: %s failed %d× the same way — nudging the model to change approach",
                   user_subject, count);
  sink_->Emit(e);
}

}  // namespace kestrune::agent
