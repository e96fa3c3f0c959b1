/*
 * Runs a turn in up to two stages that report to one sink. Run announces the turn, asks the
 * decision function whether to plan, obtains the plan from a planner agent or from a single
 * provider stream, and passes the executor a hand-off built from it. A plan that isNoOpPlan
 * accepts is written to the executor's session and emitted as the answer, so the executor does not
 * run. Planner and executor have separate sessions, and a recovery flag collects the outcome of
 * both stages during one Run.
 */
#include "agent/coordinator.h"

#include "agent/context_values.h"
#include "agent/prefix_shape.h"
#include "agent/transcript/handoff.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/timeutil.h"

namespace kestrune::agent {
namespace {

// Searched for as substrings of the lowercased plan, so an entry with a capital letter could not
// match.
constexpr std::string_view kNoOpPhrases[] = {"no changes needed",
                                             "no changes are needed",
                                             "no changes required",
                                             "no changes are required",
                                             "no action needed",
                                             "no action required",
                                             "nothing to change",
                                             "nothing to do",
                                             "already handled",
                                             "already implemented",
                                             "already resolved",
                                             "[no_changes]",
                                             "无需改动",
                                             "无需修改",
                                             "无需更改",
                                             "不需要修改",
                                             "不需要改",
                                             "不用改",
                                             "不用修改",
                                             "不必改动",
                                             "没有需要修改",
                                             "已经正确处理",
                                             "已经实现",
                                             "已经解决"};

// The English terms carry spaces so that they match words rather than parts of words: " add " is
// not found in "see the address". The Chinese terms have none, as that text does not separate
// words with spaces.
constexpr std::string_view kActionTerms[] = {
    " add ",    " add docs", " add tests", " update ",    " edit ", " write ", " create ", " delete ",
    " remove ", " patch ",   " refactor ", " implement ", " run ",  " test ",  " build ",  " fix ",
    "新增",     "补充",      "更新",       "编辑",        "写入",   "创建",    "删除",     "移除",
    "运行",     "测试",      "构建",       "修复",        "实现",   "重构"};

// Lets the planner agent report into the turn's sink without its run looking like a second turn to
// the listener.
class PlannerSink final : public event::Sink {
 public:
  // A null sink becomes a discarding one, so Emit can use inner_ without a check.
  explicit PlannerSink(event::SinkPtr inner) : inner_(inner ? std::move(inner) : event::Discard()) {}
  void Emit(const event::Event& e) override {
    if (e.kind == event::Kind::kTurnStarted || e.kind == event::Kind::kTurnDone) return;
    if (!e.source.empty()) {
      inner_->Emit(e);
      return;
    }
    // The event arrives const and belongs to the caller, so the label goes on a copy.
    event::Event copy = e;
    copy.source = "planner";
    inner_->Emit(copy);
  }

 private:
  event::SinkPtr inner_;
};

std::string firstSystemContent(const SessionPtr& session) {
  if (session == nullptr) return "";
  for (const auto& m : session->Snapshot()) {
    if (m.role == provider::kRoleSystem) return m.content;
  }
  return "";
}

provider::Message timedMessage(std::string_view role, std::string content) {
  provider::Message m;
  m.role = std::string(role);
  m.content = std::move(content);
  m.created_at = SystemClock().Now().UnixMilli();
  return m;
}

}  // namespace

event::SinkPtr plannerSink(event::SinkPtr sink) {
  return std::make_shared<PlannerSink>(std::move(sink));
}

// A limit below 1 counts as 1, so at least one name is shown. With 30 names and a limit of 24, the
// result lists 24 and ends in "... +6 more".
std::string boundedToolNames(const std::vector<std::string>& names, int limit) {
  if (names.empty()) return "(none)";
  size_t n = limit < 1 ? 1 : static_cast<size_t>(limit);
  if (names.size() <= n) return strings::Join(names, ", ");
  std::vector<std::string> head(names.begin(), names.begin() + static_cast<ptrdiff_t>(n));
  return Sprintf("%s, ... +%d more", strings::Join(head, ", "), names.size() - n);
}

std::string executorToolHandoffContext(const Agent* executor) {
  if (executor == nullptr) return "";
  auto tools = executor->Tools();
  if (tools == nullptr) return "";
  std::vector<std::string> names, mcp;
  for (const auto& schema : tools->Schemas()) {
    std::string name(strings::TrimSpace(schema.name));
    if (name.empty()) continue;
    // An MCP tool goes into both lists, so 27 plain tools and 3 MCP tools are reported as 30 tools
    // and 3 MCP tools. The copy into mcp must come first, because the next push moves name away.
    if (strings::HasPrefix(name, "mcp__")) mcp.push_back(name);
    names.push_back(std::move(name));
  }
  if (names.empty()) return "";
  std::string out =
      Sprintf("- The executor request includes the full tool schema (%d tools). Tool names include: %s.",
              names.size(), boundedToolNames(names, 24));
  if (!mcp.empty()) {
    out += Sprintf(
        "\n- MCP tools are already registered for the executor in this request (%d MCP tools). MCP tool "
        "names "
        "include: %s.",
        mcp.size(), boundedToolNames(mcp, 16));
  }
  return out;
}

// Leans towards running the executor: one action term anywhere outweighs any no-op phrase, so "No
// changes needed, but add tests" returns false on " add ". A blank plan also returns false and is
// therefore handed off.
bool isNoOpPlan(std::string_view plan) {
  std::string lowered = strings::ToLower(strings::TrimSpace(plan));
  if (lowered.empty()) return false;
  // The padding lets a spaced term match at either end of the plan: "fix the loop" becomes " fix
  // the loop " and contains " fix ".
  std::string padded = " " + lowered + " ";
  for (auto term : kActionTerms) {
    if (strings::Contains(padded, term)) return false;
  }
  for (auto phrase : kNoOpPhrases) {
    if (!strings::Contains(lowered, phrase)) continue;
    // A negated phrase, as in "not nothing to do", does not count, but the remaining phrases are
    // still tried.
    if (strings::Contains(lowered, "not " + std::string(phrase)) ||
        strings::Contains(lowered, "不是" + std::string(phrase))) {
      continue;
    }
    return true;
  }
  return false;
}

std::shared_ptr<Coordinator> NewCoordinator(provider::ProviderPtr planner, SessionPtr planner_session,
                                            std::shared_ptr<const provider::Pricing> planner_pricing,
                                            std::shared_ptr<tool::Registry> planner_tools, AgentPtr executor,
                                            event::SinkPtr sink, PlanDecision should_plan, double temperature,
                                            AgentOptions options) {
  std::shared_ptr<Coordinator> c(new Coordinator());
  c->sink_ = sink ? std::move(sink) : event::Discard();
  c->planner_sess_ = planner_session ? std::move(planner_session) : std::make_shared<Session>();
  // Kept from the start so that ResetPlannerSession can rebuild the session with the same system
  // prompt.
  c->planner_system_ = firstSystemContent(c->planner_sess_);
  // Only a planner with a tool registry becomes an agent; without one, options goes unused and
  // plan() streams from the provider. The agent gets copies of planner and planner_pricing because
  // both are moved into the coordinator further down, and it needs sink_ and planner_sess_ to be
  // set already.
  if (planner_tools) {
    options.temperature = temperature;
    options.pricing = planner_pricing;
    options.usage_source = "planner";
    c->planner_agent_ =
        New(planner, planner_tools, c->planner_sess_, plannerSink(c->sink_), std::move(options));
  }
  // Must precede the move of executor into the coordinator, which leaves this pointer null.
  if (executor) executor->setExecutorHandoffGuard(true);
  c->planner_ = std::move(planner);
  c->planner_pricing_ = std::move(planner_pricing);
  c->executor_ = std::move(executor);
  c->temperature_ = temperature;
  c->should_plan_ = std::move(should_plan);
  return c;
}

void Coordinator::emitPhase(const provider::ProviderPtr& prov, std::string_view what,
                            std::string_view source) {
  event::Event e;
  e.kind = event::Kind::kPhase;
  e.text = (prov ? prov->Name() : std::string()) + " · " + std::string(what);
  e.source = std::string(source);
  sink_->Emit(e);
}

Error Coordinator::Run(const Context& ctx, std::string_view input) {
  if (executor_ == nullptr) return Error::New("coordinator has no executor");
  // Cleared for each run, since the stages below only ever set it to true.
  last_run_recovery_attempted_.store(false);
  event::Event started;
  started.kind = event::Kind::kTurnStarted;
  started.submission_id = event::SubmissionIDFromContext(ctx);
  sink_->Emit(started);
  // Without a decision function every turn is planned. When the function declines, the executor
  // receives the raw input, not a hand-off.
  if (should_plan_ && !should_plan_(input)) {
    emitPhase(executor_->provider(), "executing", "executor");
    return runExecutor(ctx, input);
  }
  emitPhase(planner_, "planning", "planner");
  auto plan_text = plan(ctx, input);
  // A planner error ends the turn before the executor starts: "overloaded" is returned as
  // "planner: overloaded".
  if (!plan_text) return Errorf("planner: %w", plan_text.error());
  // Emitted ahead of the no-op test, so a turn that ends without the executor still shows this
  // phase.
  emitPhase(executor_->provider(), "executing", "executor");
  if (isNoOpPlan(*plan_text)) {
    persistExecutorNoOp(ctx, input, *plan_text);
    event::Event e;
    e.kind = event::Kind::kText;
    e.text = *plan_text;
    sink_->Emit(e);
    return {};
  }
  return runExecutor(ctx, formatHandoff(input, *plan_text, executorToolHandoffContext(executor_.get())));
}

Error Coordinator::runExecutor(const Context& ctx, std::string_view text) {
  Error err = executor_->Run(ctx, text);
  // Sets the flag but does not clear it, so a recovery in the planning stage is still reported
  // after an uneventful executor run. It is read before returning, so failed runs count too.
  if (executor_->LastRunRecoveryAttempted()) last_run_recovery_attempted_.store(true);
  return err;
}

Result<std::string> Coordinator::plan(const Context& ctx, std::string_view input) {
  return planner_agent_ ? planWithTools(ctx, input) : planByStreaming(ctx, input);
}

Result<std::string> Coordinator::planWithTools(const Context& ctx, std::string_view input) {
  SessionPtr session = planner_agent_->Session();
  // Marks where this run's messages begin. The backward search stops there, so a plan from an
  // earlier turn is not returned as the new one: with 3 messages before and 7 after, only indexes
  // 6 down to 3 are examined. Assistant messages with blank text are passed over.
  size_t before = session ? session->StateVersion().messages : 0;
  Error err = planner_agent_->Run(WithoutCheckpointTurn(ctx), input);
  if (planner_agent_->LastRunRecoveryAttempted()) last_run_recovery_attempted_.store(true);
  if (err) return Fail(err);
  Messages messages = session ? session->Snapshot() : Messages{};
  for (size_t i = messages.size(); i > before; --i) {
    const auto& m = messages[i - 1];
    if (m.role == provider::kRoleAssistant && !strings::TrimSpace(m.content).empty()) return m.content;
  }
  return Fail(Error::New("planner finished without producing a plan"));
}

Result<std::string> Coordinator::planByStreaming(const Context& ctx, std::string_view input) {
  if (planner_ == nullptr) return Fail(Error::New("no planner provider"));
  // Added before the snapshot so that the request includes it. If the stream fails, this message
  // stays in the session without a reply, and the partial plan is not stored.
  planner_sess_->Add(timedMessage(provider::kRoleUser, std::string(input)));
  provider::Request request;
  request.messages = planner_sess_->Snapshot();
  request.temperature = provider::OptionalTemperature(temperature_);
  auto chunks = TRY(planner_->Stream(ctx, request));
  std::string plan;
  std::optional<provider::Usage> usage;
  for (;;) {
    auto next = chunks->RecvResult(ctx);
    if (!next) {
      // A closed channel is the normal end of the stream, but only while the context is live;
      // after cancellation the context's error is returned and the text so far is not taken as a
      // plan.
      if (next.error().Is(kErrChannelClosed) && !ctx.Err()) break;
      return Fail(ctx.Err() ? ctx.Err() : next.error());
    }
    if (next->type == provider::ChunkType::kText) {
      plan += next->text;
      event::Event e;
      e.kind = event::Kind::kText;
      e.text = next->text;
      e.source = "planner";
      sink_->Emit(e);
    } else if (next->type == provider::ChunkType::kUsage && next->usage) {
      // A later usage chunk replaces an earlier one; the values are not summed.
      usage = next->usage;
    } else if (next->type == provider::ChunkType::kError) {
      return Fail(next->err ? next->err : Error::New("model stream failed"));
    }
  }
  event::Event e;
  e.kind = event::Kind::kUsage;
  e.usage = usage;
  if (planner_pricing_) e.pricing = *planner_pricing_;
  e.source = "planner";
  e.usage_source = "planner";
  sink_->Emit(e);
  planner_sess_->Add(timedMessage(provider::kRoleAssistant, plan));
  return plan;
}

// Does the bookkeeping for a turn in which the executor does not run: its session gains the user's
// own input, with turn preferences, checkpoint and images, followed by the plan as the reply.
// Later executor turns can then build on this exchange.
void Coordinator::persistExecutorNoOp(const Context& ctx, std::string_view input, std::string_view plan) {
  SessionPtr session = executor_ ? executor_->Session() : nullptr;
  if (session == nullptr) return;
  provider::Message user = timedMessage(provider::kRoleUser, executor_->withTurnPreferences(input));
  detail::CheckpointAssociation checkpoint = detail::checkpointAssociationFromContext(ctx);
  user.checkpoint_turn = checkpoint.turn;
  user.checkpoint_association_id = checkpoint.id;
  user.images = userImages(ctx);
  session->Add(std::move(user));
  session->Add(timedMessage(provider::kRoleAssistant, std::string(plan)));
}

void Coordinator::ResetPlannerSession() {
  // The fallback reads the current session, so it has to happen before planner_sess_ is replaced.
  std::string system = planner_system_.empty() ? firstSystemContent(planner_sess_) : planner_system_;
  planner_sess_ = NewSession(system);
  // The agent was given the old session when it was built. Without this call it would go on using
  // that one while plannerSession() returned the new one.
  if (planner_agent_) planner_agent_->SetSession(planner_sess_);
}

// This setter and the ones below forward to whichever agents exist. A planner that is streamed
// directly has no agent, so these settings do not reach it.
void Coordinator::SetReasoningLanguage(std::string_view language) {
  if (planner_agent_) planner_agent_->SetReasoningLanguage(language);
  if (executor_) executor_->SetReasoningLanguage(language);
}

void Coordinator::SetResponseLanguage(std::string_view language) {
  if (planner_agent_) planner_agent_->SetResponseLanguage(language);
  if (executor_) executor_->SetResponseLanguage(language);
}

void Coordinator::SetPlanMode(bool on) {
  if (planner_agent_) planner_agent_->SetPlanMode(on);
  if (executor_) executor_->SetPlanMode(on);
}

void Coordinator::SetPlanModeReadOnlyTrustGate(std::shared_ptr<PlanModeReadOnlyTrustGate> gate) {
  if (planner_agent_) planner_agent_->SetPlanModeReadOnlyTrustGate(gate);
  if (executor_) executor_->SetPlanModeReadOnlyTrustGate(gate);
}

// Answered by the executor alone; the planner is not consulted.
std::pair<std::string, bool> Coordinator::ImageGenerationModel() const {
  if (executor_ == nullptr) return {"", false};
  return executor_->ImageGenerationModel();
}

}  // namespace kestrune::agent
