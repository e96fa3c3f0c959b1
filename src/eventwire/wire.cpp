#include "eventwire/wire.h"

#include <cmath>

namespace kestrune::eventwire {
namespace {

using event::Kind;

void PutString(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void PutInt(Json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}
void PutBool(Json& j, const char* key, bool v) {
  if (v) j[key] = true;
}
void PutDouble(Json& j, const char* key, double v) {
  if (v != 0) j[key] = v;
}

bool IsToolKind(Kind k) {
  return k == Kind::kToolDispatch || k == Kind::kToolResult || k == Kind::kToolProgress ||
         k == Kind::kToolPreview;
}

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
    w.priced = true;
    w.cost = cost;
    w.currency = pricing->Symbol();
    w.cost_usd = cost;
  }
  return w;
}

std::vector<provider::MemoryCitation> WireMemoryCitations(const std::vector<provider::MemoryCitation>& in) {
  std::vector<provider::MemoryCitation> out;
  for (const auto& c : in) {
    if (!c.id.empty() || !c.source.empty() || !c.note.empty()) out.push_back(c);
  }
  return out;
}

void UsageTokens(Json& j, const Usage& u) {
  j["promptTokens"] = u.prompt_tokens;
  j["completionTokens"] = u.completion_tokens;
  j["totalTokens"] = u.total_tokens;
  j["cacheHitTokens"] = u.cache_hit_tokens;
  j["cacheMissTokens"] = u.cache_miss_tokens;
  PutInt(j, "reasoningTokens", u.reasoning_tokens);
}

void UsageCost(Json& j, const Usage& u) {
  if (!u.priced) return;
  PutDouble(j, "cost", u.cost);
  j["currency"] = u.currency;
  PutDouble(j, "costUsd", u.cost_usd);
}

Json ToJson(const CacheDiagnostics& d) {
  Json j = Json::object();
  PutString(j, "prefixHash", d.prefix_hash);
  j["prefixChanged"] = d.prefix_changed;
  if (!d.prefix_change_reasons.empty()) j["prefixChangeReasons"] = d.prefix_change_reasons;
  j["systemHash"] = d.system_hash;
  j["toolsHash"] = d.tools_hash;
  j["logRewriteVersion"] = d.log_rewrite_version;
  j["toolSchemaTokens"] = d.tool_schema_tokens;
  j["cacheMissTokens"] = d.cache_miss_tokens;
  j["cacheHitTokens"] = d.cache_hit_tokens;
  return j;
}

Json ToJson(const Tool& t) {
  Json j = Json::object();
  PutString(j, "id", t.id);
  j["name"] = t.name;
  PutString(j, "args", t.args);
  PutString(j, "output", t.output);
  PutString(j, "err", t.err);
  j["readOnly"] = t.read_only;
  PutBool(j, "truncated", t.truncated);
  PutInt(j, "durationMs", t.duration_ms);
  PutBool(j, "partial", t.partial);
  PutString(j, "parentId", t.parent_id);
  PutString(j, "diff", t.diff);
  PutInt(j, "added", t.added);
  PutInt(j, "removed", t.removed);
  if (t.profile) {
    Json p = Json::object();
    PutString(p, "model", t.profile->model);
    PutString(p, "effort", t.profile->effort);
    j["profile"] = std::move(p);
  }
  return j;
}

Json ToJson(const Approval& a) {
  Json j = Json::object();
  j["id"] = a.id;
  j["tool"] = a.tool;
  j["subject"] = a.subject;
  PutString(j, "reason", a.reason);
  PutString(j, "sessionRule", a.session_rule);
  PutString(j, "persistentRule", a.persistent_rule);
  PutString(j, "persistenceScope", a.persistence_scope);
  return j;
}

Json ToJson(const Ask& a) {
  Json questions = Json::array();
  for (const auto& q : a.questions) {
    Json options = Json::array();
    for (const auto& o : q.options) {
      Json jo = Json::object();
      jo["label"] = o.label;
      PutString(jo, "description", o.description);
      options.push_back(std::move(jo));
    }
    Json jq = Json::object();
    jq["id"] = q.id;
    PutString(jq, "header", q.header);
    jq["prompt"] = q.prompt;
    jq["options"] = std::move(options);
    PutBool(jq, "multi", q.multi);
    questions.push_back(std::move(jq));
  }
  Json j = Json::object();
  j["id"] = a.id;
  j["questions"] = std::move(questions);
  return j;
}

Json ToJson(const MemoryCompilerStats& s) {
  Json j = Json::object();
  j["injected"] = s.injected;
  j["usefulIR"] = s.useful_ir;
  j["compiledTokens"] = s.compiled_tokens;
  j["irOverheadTokens"] = s.ir_overhead_tokens;
  j["memoryReferences"] = s.memory_references;
  j["constraints"] = s.constraints;
  j["riskNotes"] = s.risk_notes;
  j["executionSteps"] = s.execution_steps;
  j["totalNodes"] = s.total_nodes;
  j["highSignalNodes"] = s.high_signal_nodes;
  j["toolResultNodes"] = s.tool_result_nodes;
  j["decisionNodes"] = s.decision_nodes;
  j["strategyCount"] = s.strategy_count;
  j["learningCount"] = s.learning_count;
  return j;
}

Json ToJson(const Compaction& c) {
  Json j = Json::object();
  PutString(j, "trigger", c.trigger);
  PutInt(j, "messages", c.messages);
  PutString(j, "summary", c.summary);
  PutString(j, "archive", c.archive);
  return j;
}

}  // namespace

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
  if (g.usage) w.usage = WireUsage(*g.usage, g.pricing);
  return w;
}

Event ToWire(const event::Event& e) {
  Event w;
  const Kind k = e.kind;
  w.kind = std::string(event::KindName(k));
  if (k == Kind::kTurnStarted || k == Kind::kTurnDone) w.submission_id = e.submission_id;
  w.text = e.text;
  w.reasoning = e.reasoning;
  w.images = e.images;
  w.image_generation = e.image_generation;
  w.memory_citations = WireMemoryCitations(e.memory_citations);
  if (k == Kind::kMemoryCompilerStats) w.memory_compiler = e.memory_compiler;
  if (k == Kind::kNotice) {
    w.level = e.level == event::Level::kWarn ? "warn" : "info";
    if (e.permission_rule_change) {
      w.permission_rule_change = *e.permission_rule_change;
    }
  }
  if (IsToolKind(k)) w.tool = WireTool(e.tool);
  if (k == Kind::kUsage && e.usage) {
    Usage u = WireUsage(*e.usage, e.pricing);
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
    if (e.err) w.err = e.err.Text();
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

void to_json(Json& j, const Usage& u) {
  j = Json::object();
  UsageTokens(j, u);
  PutString(j, "source", u.source);
  if (u.cache_diagnostics) j["cacheDiagnostics"] = ToJson(*u.cache_diagnostics);
  j["sessionCacheHitTokens"] = u.session_cache_hit_tokens;
  j["sessionCacheMissTokens"] = u.session_cache_miss_tokens;
  UsageCost(j, u);
}

void to_json(Json& j, const Guardian& g) {
  j = Json::object();
  j["id"] = g.id;
  j["tool"] = g.tool;
  j["subject"] = g.subject;
  j["outcome"] = g.outcome;
  PutString(j, "risk_level", g.risk_level);
  PutString(j, "user_authorization", g.user_authorization);
  PutString(j, "rationale", g.rationale);
  PutInt(j, "duration_ms", g.duration_ms);
  if (g.usage) {
    Json u = Json::object();
    UsageTokens(u, *g.usage);
    u["sessionCacheHitTokens"] = 0;
    u["sessionCacheMissTokens"] = 0;
    UsageCost(u, *g.usage);
    j["usage"] = std::move(u);
  }
}

void to_json(Json& j, const Event& e) {
  j = Json::object();
  j["kind"] = e.kind;
  PutString(j, "submissionId", e.submission_id);
  PutString(j, "text", e.text);
  PutString(j, "reasoning", e.reasoning);
  if (!e.images.empty()) j["images"] = e.images;
  if (e.image_generation) j["imageGeneration"] = *e.image_generation;
  if (!e.memory_citations.empty()) j["memoryCitations"] = e.memory_citations;
  if (e.memory_compiler) j["memoryCompiler"] = ToJson(*e.memory_compiler);
  PutString(j, "level", e.level);
  if (e.permission_rule_change) {
    Json c = Json::object();
    c["undoId"] = e.permission_rule_change->undo_id;
    c["rule"] = e.permission_rule_change->rule;
    c["scope"] = e.permission_rule_change->scope;
    j["permissionRuleChange"] = std::move(c);
  }
  if (e.tool) j["tool"] = ToJson(*e.tool);
  if (e.usage) j["usage"] = *e.usage;
  if (e.approval) j["approval"] = ToJson(*e.approval);
  if (e.ask) j["ask"] = ToJson(*e.ask);
  if (e.compaction) j["compaction"] = ToJson(*e.compaction);
  if (e.guardian) j["guardian"] = *e.guardian;
  PutString(j, "err", e.err);
  PutString(j, "runOutcome", e.run_outcome);
  PutString(j, "failureCode", e.failure_code);
  PutBool(j, "canResume", e.can_resume);
  PutBool(j, "recoveryAttempted", e.recovery_attempted);
  PutBool(j, "finalSummaryFailed", e.final_summary_failed);
  PutInt(j, "retryAttempt", e.retry_attempt);
  PutInt(j, "retryMax", e.retry_max);
}

}  // namespace kestrune::eventwire
