// The classifier model behind auto-plan and the planner gate.
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "control/auto_plan.h"
#include "event/event.h"

namespace kestrune::control {
namespace {

// The document words name what a request may work from (a PRD, a design document, a
// ticket) in the words users write them with.
constexpr std::string_view kClassifierPrompt =
    "You classify whether a coding-agent user request should first enter read-only planning mode.\n"
    "Return ONLY JSON: {\"needs_plan\":true|false,\"reason\":\"short reason\"}.\n"
    "Use true for multi-step implementation, refactors, migrations, unclear cross-file work, PRD/spec/issue "
    "work, "
    "or tasks needing investigation before edits.\n"
    "Use false for explanations, simple questions, single obvious edits, direct commands, or requests that "
    "should "
    "be answered without changing files.";

// Copies the role into the message, so a string_view over a constant will do; the content is moved
// in.
provider::Message message(std::string_view role, std::string content) {
  provider::Message m;
  m.role = std::string(role);
  m.content = std::move(content);
  return m;
}

// Turns the model's raw reply into a judgement. extractJSONObject first cuts away prose around the
// braces, so "Sure. {...} Hope that helps." still decodes. Each failure carries the "decode
// classifier response" prefix. The reason may be missing, but needs_plan may not.
Result<PlanJudgement> decodeJudgement(std::string_view reply) {
  auto j = ParseJson(extractJSONObject(reply));
  if (!j) return Fail(Errorf("decode classifier response: %w", j.error()));
  if (!j->is_object()) {
    return Fail(Errorf("decode classifier response: %w",
                       Errorf("json: cannot unmarshal %s into a classifier reply", JsonTypeName(*j))));
  }
  // Looked up before GetBool so that an absent or null verdict becomes an error of its own instead
  // of passing as a judgement nobody made.
  const Json* needs = FindKeyFold(*j, "needs_plan");
  if (needs == nullptr || needs->is_null())
    return Fail(Error::New("decode classifier response: missing needs_plan"));
  PlanJudgement out;
  if (Error err = GetBool(*j, "needs_plan", &out.needs_plan))
    return Fail(Errorf("decode classifier response: %w", err));
  if (Error err = GetString(*j, "reason", &out.reason))
    return Fail(Errorf("decode classifier response: %w", err));
  out.reason = std::string(strings::TrimSpace(out.reason));
  return out;
}

}  // namespace

// Asks the model once and returns its verdict. The text chunks are gathered first and decoded only
// when the stream has ended and the context is still live. The score goes into the user message as
// a hint for the model and isn't weighed here.
Result<PlanJudgement> ProviderAutoPlanClassifier::NeedsPlan(const Context& ctx, std::string_view text,
                                                            int score) {
  if (!prov_) return Fail(Error::New("auto plan classifier is not initialized"));
  provider::Request req;
  req.messages = {
      message(provider::kRoleSystem, std::string(kClassifierPrompt)),
      message(provider::kRoleUser, Sprintf("heuristic_score=%d\n\nUSER_REQUEST:\n%s", score, text))};
  req.temperature = 0.0;
  // Enough for the one small object the prompt asks for. A reply cut off before its closing brace
  // fails in decodeJudgement.
  req.max_tokens = 80;
  provider::ChunkStream stream = TRY(prov_->Stream(ctx, req));
  std::string reply;
  std::optional<provider::Usage> usage;
  // Text arrives in pieces and is joined in order, and a later usage chunk replaces an earlier
  // one. An error chunk ends the call at once: the partial text is dropped and no usage event is
  // sent.
  while (auto chunk = stream->Recv(ctx)) {
    if (chunk->type == provider::ChunkType::kText) reply += chunk->text;
    if (chunk->type == provider::ChunkType::kUsage && chunk->usage) usage = chunk->usage;
    if (chunk->type == provider::ChunkType::kError)
      return Fail(chunk->err ? chunk->err : Error::New("stream failed"));
  }
  // The loop also ends when Recv gives nothing because the context is done. Checked before
  // decoding, so a time-out is reported as such and not as a malformed reply.
  if (Error err = ctx.Err()) return Fail(err);
  // Emitted before the reply is decoded, so tokens spent on an unusable reply are still accounted
  // for.
  if (usage && usage->total_tokens > 0) {
    event::Event e;
    e.kind = event::Kind::kUsage;
    e.usage = usage;
    if (pricing_) e.pricing = *pricing_;
    e.usage_source = "classifier";
    sink_->Emit(e);
  }
  return decodeJudgement(reply);
}

// A null provider gives a null classifier, which NewPlannerGate takes as having none. A null sink
// becomes a discarding one because NeedsPlan emits without checking; null pricing is allowed and
// leaves the event unpriced.
std::shared_ptr<ProviderAutoPlanClassifier> NewBillableProviderAutoPlanClassifier(
    provider::ProviderPtr prov, std::shared_ptr<const provider::Pricing> pricing, event::SinkPtr sink) {
  if (!prov) return nullptr;
  return std::make_shared<ProviderAutoPlanClassifier>(std::move(prov), std::move(pricing),
                                                      sink ? std::move(sink) : event::Discard());
}

// Builds the predicate that sends a task to the planner. TaskWarrantsPlanner has the first say and
// can refuse without a model call. Scores of 3 and up pass unasked; lower ones, 0 included, go to
// the classifier. If that fails or times out, the answer is true.
agent::PlanDecision NewPlannerGate(std::shared_ptr<AutoPlanClassifier> classifier,
                                   std::chrono::nanoseconds timeout) {
  if (!classifier) return [](std::string_view task) { return TaskWarrantsPlanner(task); };
  return [classifier, timeout](std::string_view task) {
    if (!TaskWarrantsPlanner(task)) return false;
    const int score = autoPlanScore(task);
    if (score < 3) {
      // Its own bound, never the caller's context: the gate is asked outside any turn's.
      auto bounded = WithTimeout(Context::Background(), timeout);
      auto judged = classifier->NeedsPlan(bounded.ctx, task, score);
      bounded.cancel();
      if (judged) return judged->needs_plan;
    }
    return true;
  };
}

}  // namespace kestrune::control
