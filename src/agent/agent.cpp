/*
 * Turns caller options into fixed settings, assembles a turn engine from them and implements the
 * parts of it that other tasks reach: collaborator exchange, languages, edit hooks and token
 * figures. Exchangeable state sits behind small mutexes, one per group, and getters hand out
 * copies, so a caller keeps using what it fetched after a later exchange. Usage and cache counters
 * are atomics written by recordUsage and read back by ContextUsedTokens. Binding another session
 * clears them, along with the injection gate and the classifier's cache.
 */
#include "agent/agent_steps.h"

#include "agent/classifier.h"
#include "agent/language.h"
#include "agent/token_estimate.h"
#include "base/strings.h"
#include "evidence/ledger.h"

namespace kestrune::agent {
namespace {

// Zero or negative ratios and recent_keep count as unset and take the default; nothing here caps a
// ratio from above.
AgentSettings settle(const AgentOptions& o) {
  AgentSettings s;
  s.max_steps = o.max_steps;
  // A blank key falls back to the default, but any other key is kept untrimmed, unlike the final
  // prompt and the usage source.
  s.max_steps_key =
      strings::TrimSpace(o.max_steps_key).empty() ? std::string(kDefaultMaxStepsKey) : o.max_steps_key;
  s.max_steps_final_prompt = std::string(strings::TrimSpace(o.max_steps_final_prompt));
  s.temperature = o.temperature;
  s.pricing = o.pricing;
  s.usage_source = std::string(strings::TrimSpace(o.usage_source));
  if (s.usage_source.empty()) s.usage_source = std::string(kDefaultUsageSource);
  s.context_window = o.context_window;
  s.soft_compact_ratio = o.soft_compact_ratio > 0 ? o.soft_compact_ratio : 0.5;
  s.compact_ratio = o.compact_ratio > 0 ? o.compact_ratio : 0.8;
  s.compact_force_ratio = o.compact_force_ratio > 0 ? o.compact_force_ratio : 0.9;
  s.tool_result_snip_ratio = o.tool_result_snip_ratio > 0 ? o.tool_result_snip_ratio : 0.6;
  // Must follow the compact_ratio line, since it compares resolved values: with compact_ratio 0.5
  // and no snip ratio given, the default 0.6 is lowered to 0.5, so snipping never has a higher
  // threshold than compaction.
  if (s.tool_result_snip_ratio >= s.compact_ratio) s.tool_result_snip_ratio = s.compact_ratio;
  s.recent_keep = o.recent_keep > 0 ? o.recent_keep : 2;
  s.archive_dir = o.archive_dir;
  s.keep_policy = o.keep_policy;
  s.completed_phase_folding = o.completed_phase_folding;
  s.project_checks = o.project_checks;
  s.plan_mode_allowed_tools = o.plan_mode_allowed_tools;
  s.plan_mode_read_only_commands = o.plan_mode_read_only_commands;
  s.workspace_root = o.workspace_root;
  s.subagent_depth = o.subagent_depth < 0 ? 0 : o.subagent_depth;
  // Zero means unset and gives 2, any negative value gives 1, and a positive value stands as
  // given.
  s.max_subagent_depth =
      o.max_subagent_depth == 0 ? 2 : (o.max_subagent_depth < 0 ? 1 : o.max_subagent_depth);
  return s;
}

}  // namespace

// Both the constructor function and the setter store through this, so the stored verbosity is one
// of two values: " Inject " becomes "compact", while an empty or unknown word becomes "observe".
std::string normalizeMemoryCompilerVerbosity(std::string_view verbosity) {
  std::string v = strings::ToLower(strings::TrimSpace(verbosity));
  if (v == "on" || v == "inject" || v == "compact" || v == "contract" || v == "injected") {
    return std::string(kVerbosityCompact);
  }
  return std::string(kVerbosityObserve);
}

TurnEnginePtr NewTurnEngine(provider::ProviderPtr prov, std::shared_ptr<tool::Registry> tools, SessionPtr session,
                            event::SinkPtr sink, AgentOptions opts) {
  // The constructor is private and open only to this friend function; std::make_shared could not
  // call it.
  TurnEnginePtr a(new TurnEngine());
  a->sink_ = sink ? std::move(sink) : event::Discard();
  a->prov_ = std::move(prov);
  a->tools_ = std::move(tools);
  a->session_ = std::move(session);
  a->gate_ = std::move(opts.gate);
  a->plan_mode_read_only_trust_ = std::move(opts.plan_mode_read_only_trust);
  a->hooks_ = std::move(opts.hooks);
  a->jobs_ = std::move(opts.jobs);
  // The lease option counts only when no writer authority is given; otherwise it is ignored.
  a->writer_authority_ = opts.writer_authority ? std::move(opts.writer_authority)
                                               : NewWriterAuthorityWithMutationLease(std::move(opts.lease));
  a->tool_surface_ = newToolSurface(opts.tool_surface);
  a->evidence_ = evidence::NewLedger();
  // Several options have been moved out by now, so settle must not read the gate, trust gate,
  // hooks, jobs, writer authority or lease.
  a->settings_ = settle(opts);
  a->memory_compiler_ = std::move(opts.memory_compiler);
  a->memory_compiler_verbosity_ = normalizeMemoryCompilerVerbosity(opts.memory_compiler_verbosity);
  // Uses the member because the prov parameter was moved from above.
  a->classifier_ = NewTaskClassifier(a->prov_, opts.task_classifier_enabled);
  a->SetResponseLanguage(opts.response_language);
  a->SetReasoningLanguage(opts.reasoning_language);
  return a;
}

AgentPtr New(provider::ProviderPtr prov, std::shared_ptr<tool::Registry> tools, SessionPtr session,
             event::SinkPtr sink, AgentOptions opts) {
  return NewTurnEngine(std::move(prov), std::move(tools), std::move(session), std::move(sink), std::move(opts));
}

SessionPtr TurnEngine::Session() const {
  std::lock_guard lock(sess_mu_);
  return session_;
}

void TurnEngine::SetSession(SessionPtr session) {
  {
    std::lock_guard lock(sess_mu_);
    // Copied rather than moved, because the steps below still read the parameter.
    session_ = session;
  }
  last_usage_.store(nullptr);
  last_usage_rewrite_version_.store(0);
  // Armed only for a transcript with more than one message, so a session holding just its system
  // prompt starts without a pending check.
  preflight_compaction_pending_.store(session != nullptr && session->StateVersion().messages > 1);
  sess_cache_hit_.store(0);
  sess_cache_miss_.store(0);
  if (session != nullptr) rebuildTodoState(session->Snapshot());
  resetMemoryCompilerInjectionGate();
  // Other classifier kinds, and a null one, give a null cast and are skipped.
  if (auto* model = dynamic_cast<ModelClassifier*>(classifier_.get())) model->cache().Clear();
}

void TurnEngine::SetTools(std::shared_ptr<tool::Registry> tools) {
  std::lock_guard lock(collab_mu_);
  // Dropping the last reference destroys the old registry while collab_mu_ is held, so its
  // destructor must not call back into these accessors. The same goes for the other setters on
  // this mutex.
  tools_ = std::move(tools);
}

std::shared_ptr<tool::Registry> TurnEngine::Tools() const {
  std::lock_guard lock(collab_mu_);
  return tools_;
}

void TurnEngine::SetGate(std::shared_ptr<Gate> gate) {
  std::lock_guard lock(collab_mu_);
  gate_ = std::move(gate);
}

std::shared_ptr<Gate> TurnEngine::gate() const {
  std::lock_guard lock(collab_mu_);
  return gate_;
}

void TurnEngine::SetPlanModeReadOnlyTrustGate(std::shared_ptr<PlanModeReadOnlyTrustGate> gate) {
  std::lock_guard lock(collab_mu_);
  plan_mode_read_only_trust_ = std::move(gate);
}

std::shared_ptr<PlanModeReadOnlyTrustGate> TurnEngine::planModeReadOnlyTrust() const {
  std::lock_guard lock(collab_mu_);
  return plan_mode_read_only_trust_;
}

void TurnEngine::SetAsker(std::shared_ptr<Asker> asker) {
  std::lock_guard lock(collab_mu_);
  asker_ = std::move(asker);
}

std::shared_ptr<Asker> TurnEngine::asker() const {
  std::lock_guard lock(collab_mu_);
  return asker_;
}

void TurnEngine::SetMemoryQueue(std::shared_ptr<memory::Queue> queue) {
  std::lock_guard lock(collab_mu_);
  mem_queue_ = std::move(queue);
}

std::shared_ptr<memory::Queue> TurnEngine::memoryQueue() const {
  std::lock_guard lock(collab_mu_);
  return mem_queue_;
}

void TurnEngine::SetReasoningLanguage(std::string_view language) {
  std::string normalized = NormalizeReasoningLanguage(language);
  std::lock_guard lock(lang_mu_);
  reasoning_language_ = std::move(normalized);
}

void TurnEngine::SetResponseLanguage(std::string_view language) {
  std::string normalized = NormalizeResponseLanguage(language);
  std::lock_guard lock(lang_mu_);
  response_language_ = std::move(normalized);
}

std::string TurnEngine::ReasoningLanguage() const {
  std::lock_guard lock(lang_mu_);
  return reasoning_language_.empty() ? std::string(kLanguageAuto) : reasoning_language_;
}

std::string TurnEngine::ResponseLanguage() const {
  std::lock_guard lock(lang_mu_);
  return response_language_.empty() ? std::string(kLanguageAuto) : response_language_;
}

// The response language goes on first, and that result is both the text and the source for the
// reasoning step. The two languages are read under separate locks, so a setter running in between
// affects only the second.
std::string TurnEngine::withTurnPreferences(std::string_view text) const {
  std::string wrapped = WithResponseLanguage(text, ResponseLanguage());
  return WithReasoningLanguageForSource(wrapped, ReasoningLanguage(), wrapped);
}

void TurnEngine::SetMemoryCompiler(std::shared_ptr<MemoryCompilerRuntime> runtime) {
  {
    std::unique_lock lock(memory_compiler_mu_);
    memory_compiler_ = std::move(runtime);
  }
  // Called after the block above has released its lock, so the two mutexes are never nested.
  resetMemoryCompilerInjectionGate();
}

std::shared_ptr<MemoryCompilerRuntime> TurnEngine::memoryCompilerRuntime() const {
  std::shared_lock lock(memory_compiler_mu_);
  return memory_compiler_;
}

void TurnEngine::SetMemoryCompilerVerbosity(std::string_view verbosity) {
  {
    std::unique_lock lock(memory_compiler_mu_);
    memory_compiler_verbosity_ = normalizeMemoryCompilerVerbosity(verbosity);
  }
  resetMemoryCompilerInjectionGate();
}

std::string TurnEngine::memoryCompilerVerbosity() const {
  std::shared_lock lock(memory_compiler_mu_);
  return memory_compiler_verbosity_;
}

// Restores the full injection allowance. Setting a runtime or verbosity does this even when the
// value is unchanged.
void TurnEngine::resetMemoryCompilerInjectionGate() {
  std::lock_guard lock(compiler_injection_mu_);
  compiler_injection_count_ = 0;
  last_compiler_injected_at_ = Time();
}

void TurnEngine::SetEditHooks(std::function<void(const diff::Change&)> before,
                         std::function<void(const EditReceipt&)> after) {
  BeforeEditHook b;
  // A missing callback must stay an empty hook: a wrapper around it would look installed and throw
  // std::bad_function_call when run.
  if (before) {
    b = [before = std::move(before)](const diff::Change& c) {
      before(c);
      return Error();
    };
  }
  SetEditHooksGuarded(std::move(b), std::move(after));
}

void TurnEngine::SetEditHooksGuarded(BeforeEditHook before, std::function<void(const EditReceipt&)> after) {
  AfterEditHook a;
  if (after) {
    a = [after = std::move(after)](const EditReceipt& r) {
      after(r);
      return Error();
    };
  }
  SetEditHooksGuardedResult(std::move(before), std::move(a));
}

void TurnEngine::SetEditHooksGuardedResult(BeforeEditHook before, AfterEditHook after) {
  writer_authority_->SetEditHooksGuarded(std::move(before), std::move(after));
}

ReleaseFunc TurnEngine::AcquireWriterLifecycle() {
  return writer_authority_->AcquireLifecycle();
}

std::shared_ptr<mutation::Lease> TurnEngine::MutationLease() const {
  return writer_authority_->MutationLease();
}

std::pair<std::string, bool> TurnEngine::ImageGenerationModel() const {
  return provider::ImageGenerationModel(prov_.get());
}

bool TurnEngine::LastRunCompletedTodoPlan() const {
  auto latest = evidence_.LatestTodos();
  // An empty list has no incomplete items and would pass as completed without the middle test.
  return latest.found && !latest.todos.empty() && evidence::IncompleteTodos(latest.todos).empty();
}

int64_t TurnEngine::ContextUsedTokens() const {
  SessionPtr session = Session();
  if (session == nullptr) return 0;
  auto usage = last_usage_.load();
  // Reported tokens hold only while the transcript has not been rewritten since: 9000 prompt and
  // 500 completion tokens give 9500, but a changed rewrite version leads to the estimate below.
  if (usage != nullptr && last_usage_rewrite_version_.load() == session->RewriteVersion()) {
    return usage->prompt_tokens + usage->completion_tokens;
  }
  Messages messages = session->Snapshot();
  // A session with no usage yet and at most a system message reports 0 instead of the estimated
  // cost of its prompt.
  if (usage == nullptr &&
      (messages.empty() || (messages.size() == 1 && messages[0].role == provider::kRoleSystem))) {
    return 0;
  }
  return estimatedPromptTokens(messages);
}

// Ignores reported usage altogether, so a transcript of only a system message gives 0 even after
// rounds have run.
int64_t TurnEngine::ContextEstimatedTokens() const {
  SessionPtr session = Session();
  if (session == nullptr) return 0;
  Messages messages = session->Snapshot();
  if (messages.empty() || (messages.size() == 1 && messages[0].role == provider::kRoleSystem)) return 0;
  return estimatedPromptTokens(messages);
}

void TurnEngine::recordUsage(const provider::Usage& usage) {
  SessionPtr session = Session();
  // Stored before the usage, which ContextUsedTokens loads first: a reader that sees the new usage
  // then also sees its version, and does not fall back to the estimate by mistake.
  last_usage_rewrite_version_.store(session ? session->RewriteVersion() : 0);
  last_usage_.store(std::make_shared<const provider::Usage>(usage));
  // Cache counts add up over the session while the usage is replaced: hits of 100 and then 50 give
  // 150.
  sess_cache_hit_.fetch_add(usage.cache_hit_tokens);
  sess_cache_miss_.fetch_add(usage.cache_miss_tokens);
}

}  // namespace kestrune::agent
