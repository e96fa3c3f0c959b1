/*
 * Reads a hook's stdout into context or a warning, and tells an outcome as one line. ParseOutput
 * takes plain text or a JSON object, which decodeHookJSON unpacks. FormatOutcome builds the
 * English line; SayOutcome builds it again from translatable texts and keeps that form only if it
 * matches FormatOutcome's, so the two must pick subject and detail alike.
 */
#include "hook/output.h"

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "i18n/shown.h"

namespace kestrune::hook {
namespace {

// Both stay empty when the output does not give them, which ParseOutput tells apart from a wrong
// event.
struct HookJSONOutput {
  std::string event;
  std::string context;
};

Result<HookJSONOutput> decodeHookJSON(std::string_view text) {
  const Json doc = TRY(ParseJson(text));
  HookJSONOutput out;
  Json specific;
  TRY(GetValue(doc, "hookSpecificOutput", &specific));
  // An object without hookSpecificOutput is no error: the hook simply has nothing to say here.
  if (specific.is_null()) return out;
  TRY(ExpectType(specific, Json::value_t::object, "hookSpecificOutput"));
  TRY(GetString(specific, "hookEventName", &out.event));
  TRY(GetString(specific, "additionalContext", &out.context));
  return out;
}

// The first 60 code points, then an ellipsis.
std::string clipRunes(std::string_view s) {
  constexpr size_t kMax = 60;
  // Counted in code points, not bytes: 60 two-byte letters take 120 bytes and are still kept
  // whole.
  if (strings::RuneCount(s) <= kMax) return std::string(s);
  size_t pos = 0;
  for (size_t n = 0; n < kMax; ++n) pos += strings::DecodeRune(s, pos).size;
  return std::string(s.substr(0, pos)) + "…";
}

}  // namespace

ParsedOutput ParseOutput(std::string_view event, std::string_view output) {
  const std::string_view text = strings::TrimSpace(output);
  if (text.empty()) return {};
  // Anything not starting with a brace counts as plain text, even a JSON array, and is context at
  // session start but ignored for other events.
  if (!text.starts_with('{')) {
    if (event == "SessionStart") return {.context = std::string(text), .warnings = {}};
    return {};
  }
  Result<HookJSONOutput> got = decodeHookJSON(text);
  if (!got)
    return {.context = "",
            .warnings = {Sprintf("hook %s returned invalid JSON stdout: %v", event, got.error())}};
  const std::string_view context = strings::TrimSpace(got->context);
  // Context without an event name does not stop here; it goes on to the mismatch warning, with ""
  // as the event.
  if (got->event.empty() && context.empty()) return {};
  if (got->event == event) return {.context = std::string(context), .warnings = {}};
  return {.context = "",
          .warnings = {Sprintf("hook output event %q does not match current event %q", got->event, event)}};
}

std::string FormatOutcome(const Outcome& o) {
  std::string_view detail = strings::TrimSpace(o.stderr_text);
  // stdout is a fallback: it is told only when stderr is blank.
  if (detail.empty()) detail = strings::TrimSpace(o.stdout_text);
  std::string subject = o.hook.command;
  if (subject.empty() && !o.hook.context_file.empty()) subject = "context:" + o.hook.context_file;
  std::string line = Sprintf("hook [%s/%s] %s — %s%s", o.hook.scope, o.hook.event, clipRunes(subject),
                             o.decision, o.truncated ? " (output truncated)" : "");
  if (!detail.empty()) line += ": " + std::string(detail);
  return line;
}

namespace {

// The last return serves the global scope, since SayOutcome turns away unknown scopes before
// calling this.
const i18n::Text& scopeWords(std::string_view scope) {
  if (scope == kScopeProject) return i18n::text::kHookScopeProject;
  if (scope == kScopePlugin) return i18n::text::kHookScopePlugin;
  return i18n::text::kHookScopeGlobal;
}

const i18n::Text& decisionWords(std::string_view decision) {
  if (decision == kBlock) return i18n::text::kHookDecisionBlock;
  if (decision == kError) return i18n::text::kHookDecisionError;
  return i18n::text::kHookDecisionWarn;
}

}  // namespace

Error SayOutcome(const Outcome& o) {
  const std::string english = FormatOutcome(o);
  std::string_view detail = strings::TrimSpace(o.stderr_text);
  if (detail.empty()) detail = strings::TrimSpace(o.stdout_text);
  std::string subject = o.hook.command;
  if (subject.empty() && !o.hook.context_file.empty()) subject = "context:" + o.hook.context_file;
  // Clipped before use, as in FormatOutcome; otherwise a long command would fail the final
  // comparison.
  subject = clipRunes(subject);
  // A scope or decision the program has no words for is not its own: the line stays as it is.
  const bool known_scope = o.hook.scope == kScopeProject || o.hook.scope == kScopePlugin || o.hook.scope == kScopeGlobal;
  const bool known_decision = o.decision == kWarn || o.decision == kBlock || o.decision == kError;
  if (!known_scope || !known_decision) return Error::New(english);
  // Generic because cut is either a translatable text or an empty string, two types that one
  // conditional expression could not hold.
  const auto said = [&](const auto& cut) {
    if (detail.empty())
      return i18n::KeptEnglishError(i18n::text::kHookOutcomeFmt, scopeWords(o.hook.scope), o.hook.event, subject,
                                    decisionWords(o.decision), cut);
    // The time-out is worded from the duration instead of the hook's text. With 5 seconds it reads
    // "hook timed out after 5s"; if the detail says anything else, the comparison at the end falls
    // back to the plain line.
    if (o.timed_out_after.count() > 0)
      return i18n::KeptEnglishError(i18n::text::kHookOutcomeDetailFmt, scopeWords(o.hook.scope), o.hook.event, subject,
                                    decisionWords(o.decision), cut,
                                    i18n::KeptEnglishError(i18n::text::kHookTimedOutFmt, FormatDuration(o.timed_out_after)));
    return i18n::KeptEnglishError(i18n::text::kHookOutcomeDetailFmt, scopeWords(o.hook.scope), o.hook.event, subject,
                                  decisionWords(o.decision), cut, std::string(detail));
  };
  Error kept = o.truncated ? said(i18n::text::kHookOutputTruncated) : said(std::string());
  // The kept words are the line's only where they read as the Part gives it.
  return kept.Text() == english ? kept : Error::New(english);
}

}  // namespace kestrune::hook
