/*
 * Turns a session event into JSON in two steps. ToWire first copies into a wire Event the parts
 * that belong to the event's kind; to_json then writes that through constant tables, each row
 * pairing a key with a member, a rule for leaving it out and, for nested values, a writer
 * function. Which data goes out is therefore mostly settled in ToWire, and how it is spelled in
 * the tables. A new member usually needs a change in both steps. The functions keep no state
 * between calls.
 */
#include "eventwire/wire.h"

#include <cmath>

#include "base/json_table.h"
#include "i18n/said_forms.h"

namespace kestrune::eventwire {
namespace {

using event::Kind;
using json::Field;
using enum json::Omit;

// ToWire fills the wire tool for these kinds alone, so a new kind that carries a tool must be
// added here or its tool is left out of the JSON.
bool IsToolKind(Kind k) {
  return k == Kind::kToolDispatch || k == Kind::kToolResult || k == Kind::kToolProgress ||
         k == Kind::kToolPreview;
}

// Flattens the nested file diff into three members beside the others. duration_known and
// capability are not copied and have no key in ToolJson.
Tool WireTool(const event::Tool& t) {
  Tool w;
  w.id = t.id;
  w.name = t.name;
  w.args = t.args;
  w.output = t.output;
  w.err = t.err;
  w.read_only = t.read_only;
  w.truncated = t.truncated;
  w.duration_ms = t.duration_ms;
  w.partial = t.partial;
  w.parent_id = t.parent_id;
  w.diff = t.file_diff.diff;
  w.added = t.file_diff.added;
  w.removed = t.file_diff.removed;
  w.profile = t.profile;
  return w;
}

// Without a pricing, priced keeps its default and no price is filled in. Source, cache diagnostics
// and session totals are not part of a provider usage; ToWire adds them afterwards for a turn's
// usage.
Usage WireUsage(const provider::Usage& u, const std::optional<provider::Pricing>& pricing) {
  Usage w;
  w.prompt_tokens = u.prompt_tokens;
  w.completion_tokens = u.completion_tokens;
  w.total_tokens = u.total_tokens;
  w.cache_hit_tokens = u.cache_hit_tokens;
  w.cache_miss_tokens = u.cache_miss_tokens;
  w.reasoning_tokens = u.reasoning_tokens;
  if (pricing) {
    double cost = pricing->Cost(u);
    // A price that is not a finite number cannot be shown; the event still goes out.
    if (!std::isfinite(cost)) cost = 0;
    // Records that a pricing was present, apart from the amount, so a cost of 0 still counts as
    // priced and its currency is written.
    w.priced = true;
    w.cost = cost;
    w.currency = pricing->Symbol();
    w.cost_usd = cost;
  }
  return w;
}

// Drops a citation only when id, source and note are all empty; the rest keep their order. If none
// remain, the empty vector makes the JSON key disappear too.
std::vector<provider::MemoryCitation> WireMemoryCitations(const std::vector<provider::MemoryCitation>& in) {
  std::vector<provider::MemoryCitation> out;
  for (const auto& c : in) {
    if (!c.id.empty() || !c.source.empty() || !c.note.empty()) out.push_back(c);
  }
  return out;
}

// A usage's token counts and its price (only when the event carried a pricing), the
// parts a turn's usage and a guardian's share.
constexpr auto kUsageTokenFields = json::Fields(
    Field{"promptTokens", &Usage::prompt_tokens}, Field{"completionTokens", &Usage::completion_tokens},
    Field{"totalTokens", &Usage::total_tokens}, Field{"cacheHitTokens", &Usage::cache_hit_tokens},
    Field{"cacheMissTokens", &Usage::cache_miss_tokens},
    Field{"reasoningTokens", &Usage::reasoning_tokens, kZero});
// Kept out of the token table because these keys depend on priced, which no single row can test. A
// priced usage that costs 0 yields only "currency".
constexpr auto kUsageCostFields =
    json::Fields(Field{"cost", &Usage::cost, kZero}, Field{"currency", &Usage::currency},
                 Field{"costUsd", &Usage::cost_usd, kZero});

// The flag, the two component hashes, the version and the token counts have no omit rule, so false
// and 0 are written. Only the prefix hash and the list of reasons vanish when empty.
Json CacheDiagnosticsJson(const CacheDiagnostics& d) {
  static constexpr auto kFields = json::Fields(
      Field{"prefixHash", &CacheDiagnostics::prefix_hash, kEmpty},
      Field{"prefixChanged", &CacheDiagnostics::prefix_changed},
      Field{"prefixChangeReasons", &CacheDiagnostics::prefix_change_reasons, kEmpty},
      Field{"systemHash", &CacheDiagnostics::system_hash}, Field{"toolsHash", &CacheDiagnostics::tools_hash},
      Field{"logRewriteVersion", &CacheDiagnostics::log_rewrite_version},
      Field{"toolSchemaTokens", &CacheDiagnostics::tool_schema_tokens},
      Field{"cacheMissTokens", &CacheDiagnostics::cache_miss_tokens},
      Field{"cacheHitTokens", &CacheDiagnostics::cache_hit_tokens});
  return json::Encoded(d, kFields);
}

Json ProfileJson(const Profile& p) {
  static constexpr auto kFields =
      json::Fields(Field{"model", &Profile::model, kEmpty}, Field{"effort", &Profile::effort, kEmpty});
  return json::Encoded(p, kFields);
}

// "name" and "readOnly" are written even when empty or false; for the other keys, absence means
// empty, zero, false or no profile. A tool that ran for 0 ms therefore has no "durationMs".
Json ToolJson(const Tool& t) {
  static constexpr auto kFields = json::Fields(
      Field{"id", &Tool::id, kEmpty}, Field{"name", &Tool::name}, Field{"args", &Tool::args, kEmpty},
      Field{"output", &Tool::output, kEmpty}, Field{"err", &Tool::err, kEmpty},
      Field{"readOnly", &Tool::read_only}, Field{"truncated", &Tool::truncated, kZero},
      Field{"durationMs", &Tool::duration_ms, kZero}, Field{"partial", &Tool::partial, kZero},
      Field{"parentId", &Tool::parent_id, kEmpty}, Field{"diff", &Tool::diff, kEmpty},
      Field{"added", &Tool::added, kZero}, Field{"removed", &Tool::removed, kZero},
      Field{"profile", &Tool::profile, kAbsent, &ProfileJson});
  return json::Encoded(t, kFields);
}

// A reader can tell from the missing "persistentRule" key that no such rule is on offer; the id,
// tool and subject can be counted on.
Json ApprovalJson(const Approval& a) {
  static constexpr auto kFields = json::Fields(
      Field{"id", &Approval::id}, Field{"tool", &Approval::tool}, Field{"subject", &Approval::subject},
      Field{"reason", &Approval::reason, kEmpty}, Field{"sessionRule", &Approval::session_rule, kEmpty},
      Field{"persistentRule", &Approval::persistent_rule, kEmpty},
      Field{"persistenceScope", &Approval::persistence_scope, kEmpty});
  return json::Encoded(a, kFields);
}

// Taking the writer as a template argument makes each use an ordinary function of one vector,
// whose address can stand in a constant table.
template <class T, Json (*write)(const T&)>
Json ListJson(const std::vector<T>& items) {
  // Starting from an array makes an empty vector come out as [] and not as null.
  Json list = Json::array();
  for (const T& item : items) list.push_back(write(item));
  return list;
}

Json AskOptionJson(const AskOption& o) {
  static constexpr auto kFields =
      json::Fields(Field{"label", &AskOption::label}, Field{"description", &AskOption::description, kEmpty});
  return json::Encoded(o, kFields);
}

// "options" is written even when there are none, so a reader can loop over it without a test. Its
// rule has to be spelled out because the writer function comes after it in the row.
Json AskQuestionJson(const AskQuestion& q) {
  static constexpr auto kFields =
      json::Fields(Field{"id", &AskQuestion::id}, Field{"header", &AskQuestion::header, kEmpty},
                   Field{"prompt", &AskQuestion::prompt},
                   Field{"options", &AskQuestion::options, kNever, &ListJson<AskOption, AskOptionJson>},
                   Field{"multi", &AskQuestion::multi, kZero});
  return json::Encoded(q, kFields);
}

Json AskJson(const Ask& a) {
  static constexpr auto kFields =
      json::Fields(Field{"id", &Ask::id},
                   Field{"questions", &Ask::questions, kNever, &ListJson<AskQuestion, AskQuestionJson>});
  return json::Encoded(a, kFields);
}

// No row has an omit rule, so all counters appear, zeros included. Whether the object appears at
// all is decided by the optional member of the wire Event.
Json MemoryCompilerStatsJson(const MemoryCompilerStats& s) {
  using S = MemoryCompilerStats;
  static constexpr auto kFields = json::Fields(
      Field{"injected", &S::injected}, Field{"usefulIR", &S::useful_ir},
      Field{"compiledTokens", &S::compiled_tokens}, Field{"irOverheadTokens", &S::ir_overhead_tokens},
      Field{"memoryReferences", &S::memory_references}, Field{"constraints", &S::constraints},
      Field{"riskNotes", &S::risk_notes}, Field{"executionSteps", &S::execution_steps},
      Field{"totalNodes", &S::total_nodes}, Field{"highSignalNodes", &S::high_signal_nodes},
      Field{"toolResultNodes", &S::tool_result_nodes}, Field{"decisionNodes", &S::decision_nodes},
      Field{"strategyCount", &S::strategy_count}, Field{"learningCount", &S::learning_count});
  return json::Encoded(s, kFields);
}

Json CompactionJson(const Compaction& c) {
  static constexpr auto kFields = json::Fields(
      Field{"trigger", &Compaction::trigger, kEmpty}, Field{"messages", &Compaction::messages, kZero},
      Field{"summary", &Compaction::summary, kEmpty}, Field{"archive", &Compaction::archive, kEmpty});
  return json::Encoded(c, kFields);
}

// The keys are language tags, which is why the third form goes under "zh-TW" and not under its
// member name.
Json FormsJson(const Forms& f) {
  return Json{{"en", f.en}, {"zh", f.zh}, {"zh-TW", f.tw}};
}

Json PermissionRuleChangeJson(const PermissionRuleChange& c) {
  static constexpr auto kFields =
      json::Fields(Field{"undoId", &PermissionRuleChange::undo_id},
                   Field{"rule", &PermissionRuleChange::rule}, Field{"scope", &PermissionRuleChange::scope});
  return json::Encoded(c, kFields);
}

// A guardian's usage has no source, cache diagnostics or session totals of its own;
// the session totals are written as 0 all the same.
Json GuardianUsageJson(const Usage& u) {
  Json j = json::Encoded(u, kUsageTokenFields);
  j["sessionCacheHitTokens"] = 0;
  j["sessionCacheMissTokens"] = 0;
  if (u.priced) json::Encode(j, u, kUsageCostFields);
  return j;
}

}  // namespace

// Sits outside the unnamed namespace, so code elsewhere can convert a guardian result without
// building a whole event.
Guardian ToWireGuardian(const event::GuardianResult& g) {
  Guardian w;
  w.id = g.id;
  w.tool = g.tool;
  w.subject = g.subject;
  w.outcome = g.outcome;
  w.risk_level = g.risk_level;
  w.user_authorization = g.user_authorization;
  w.rationale = g.rationale;
  w.duration_ms = g.duration_ms;
  // The pricing is of use only together with a usage; without one it is dropped and the JSON has
  // no "usage" key.
  if (g.usage) w.usage = WireUsage(*g.usage, g.pricing);
  return w;
}

// The event record holds plain members such as tool, approval and ask in every event, filled or
// not. The tests on the kind keep those defaults out: without them a text event would carry an
// empty tool and an empty approval. Text, reasoning, images, image generation and citations are
// copied for any kind, since their omit rules already hide them when unset.
Event ToWire(const event::Event& e) {
  Event w;
  const Kind k = e.kind;
  w.kind = std::string(event::KindName(k));
  // For other kinds an id set by the producer is left behind.
  if (k == Kind::kTurnStarted || k == Kind::kTurnDone) w.submission_id = e.submission_id;
  w.text = e.text;
  w.reasoning = e.reasoning;
  w.images = e.images;
  w.image_generation = e.image_generation;
  w.memory_citations = WireMemoryCitations(e.memory_citations);
  if (k == Kind::kMemoryCompilerStats) w.memory_compiler = e.memory_compiler;
  if (k == Kind::kNotice) {
    // The event's level defaults to info, so copying it for all kinds would mark each of them
    // "info". Elsewhere the wire level stays an empty string and its key is left out.
    w.level = e.level == event::Level::kWarn ? "warn" : "info";
    // Only the words the notice shows, said from the program's own entry: anything
    // else it says (a peer's, git's, the user's) has no other forms.
    if (e.said) {
      // KeptForms sees both the error and the text shown; when it returns nothing, the notice goes
      // out with its text alone.
      if (auto forms = i18n::KeptForms(e.said, e.text)) w.forms = Forms{forms->en, forms->zh, forms->tw};
    }
    if (e.permission_rule_change) {
      w.permission_rule_change = *e.permission_rule_change;
    }
  }
  if (IsToolKind(k)) w.tool = WireTool(e.tool);
  // A usage event without a usage value is still sent, with no "usage" key.
  if (k == Kind::kUsage && e.usage) {
    Usage u = WireUsage(*e.usage, e.pricing);
    // These four come from the event itself. They must be set before the move below, which hands
    // the finished usage over.
    u.source = e.usage_source;
    u.cache_diagnostics = e.cache_diagnostics;
    u.session_cache_hit_tokens = e.session_hit;
    u.session_cache_miss_tokens = e.session_miss;
    w.usage = std::move(u);
  }
  if (k == Kind::kApprovalRequest) {
    w.approval = e.approval;
  }
  if (k == Kind::kAskRequest) w.ask = e.ask;
  if (k == Kind::kCompactionStarted || k == Kind::kCompactionDone) {
    w.compaction = e.compaction;
  }
  if (k == Kind::kGuardianAssessment) w.guardian = ToWireGuardian(e.guardian);
  if (k == Kind::kTurnDone) {
    // The text is taken only when an error is set, so a turn that ended without one has no "err"
    // key.
    if (e.err) w.err = e.err.Text();
    // The outcome and the flags are copied with or without an error. A false flag is then left out
    // of the JSON, so a missing "canResume" means false.
    w.run_outcome = e.run_outcome;
    w.failure_code = e.failure_code;
    w.can_resume = e.can_resume;
    w.recovery_attempted = e.recovery_attempted;
    w.final_summary_failed = e.final_summary_failed;
  }
  if (k == Kind::kRetrying) {
    w.retry_attempt = e.retry_attempt;
    w.retry_max = e.retry_max;
  }
  return w;
}

// Adds to one object in up to three passes: token counts, then source, diagnostics and session
// totals, then the price if there is one. The session totals have no omit rule and appear even at
// 0. A guardian's usage does not come this way, as its row names GuardianUsageJson.
void to_json(Json& j, const Usage& u) {
  static constexpr auto kFields =
      json::Fields(Field{"source", &Usage::source, kEmpty},
                   Field{"cacheDiagnostics", &Usage::cache_diagnostics, kAbsent, &CacheDiagnosticsJson},
                   Field{"sessionCacheHitTokens", &Usage::session_cache_hit_tokens},
                   Field{"sessionCacheMissTokens", &Usage::session_cache_miss_tokens});
  json::Encode(j, u, kUsageTokenFields);
  json::Encode(j, u, kFields);
  if (u.priced) json::Encode(j, u, kUsageCostFields);
}

// Some keys here are in snake case ("risk_level", "duration_ms"), unlike the camel case of the
// other objects. Readers look them up by exact spelling, so changing them for uniformity would
// break those readers.
void to_json(Json& j, const Guardian& g) {
  static constexpr auto kFields = json::Fields(
      Field{"id", &Guardian::id}, Field{"tool", &Guardian::tool}, Field{"subject", &Guardian::subject},
      Field{"outcome", &Guardian::outcome}, Field{"risk_level", &Guardian::risk_level, kEmpty},
      Field{"user_authorization", &Guardian::user_authorization, kEmpty},
      Field{"rationale", &Guardian::rationale, kEmpty}, Field{"duration_ms", &Guardian::duration_ms, kZero},
      Field{"usage", &Guardian::usage, kAbsent, &GuardianUsageJson});
  json::Encode(j, g, kFields);
}

// "kind" is the one key without an omit rule. A text event holding just "hi" thus becomes
// {"kind":"text","text":"hi"}. The "usage" and "guardian" rows name no writer and rely on the
// to_json overloads above.
void to_json(Json& j, const Event& e) {
  static constexpr auto kFields = json::Fields(
      Field{"kind", &Event::kind}, Field{"submissionId", &Event::submission_id, kEmpty},
      Field{"text", &Event::text, kEmpty}, Field{"reasoning", &Event::reasoning, kEmpty},
      Field{"images", &Event::images, kEmpty}, Field{"imageGeneration", &Event::image_generation, kAbsent},
      Field{"memoryCitations", &Event::memory_citations, kEmpty},
      Field{"memoryCompiler", &Event::memory_compiler, kAbsent, &MemoryCompilerStatsJson},
      Field{"level", &Event::level, kEmpty}, Field{"forms", &Event::forms, kAbsent, &FormsJson},
      Field{"permissionRuleChange", &Event::permission_rule_change, kAbsent, &PermissionRuleChangeJson},
      Field{"tool", &Event::tool, kAbsent, &ToolJson}, Field{"usage", &Event::usage, kAbsent},
      Field{"approval", &Event::approval, kAbsent, &ApprovalJson},
      Field{"ask", &Event::ask, kAbsent, &AskJson},
      Field{"compaction", &Event::compaction, kAbsent, &CompactionJson},
      Field{"guardian", &Event::guardian, kAbsent}, Field{"err", &Event::err, kEmpty},
      Field{"runOutcome", &Event::run_outcome, kEmpty}, Field{"failureCode", &Event::failure_code, kEmpty},
      Field{"canResume", &Event::can_resume, kZero},
      Field{"recoveryAttempted", &Event::recovery_attempted, kZero},
      Field{"finalSummaryFailed", &Event::final_summary_failed, kZero},
      Field{"retryAttempt", &Event::retry_attempt, kZero}, Field{"retryMax", &Event::retry_max, kZero});
  json::Encode(j, e, kFields);
}

}  // namespace kestrune::eventwire
