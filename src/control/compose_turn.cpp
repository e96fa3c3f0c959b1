// Composition of a user turn by the session's composer: the languages and the goal
// binding under its own lock, then the plan-mode switch, the memory notes, the goal,
// the research task, the finished jobs and the hook contexts, each read under its
// owner's lock and never under ours.
#include "agent/language.h"
#include "agent/store/branch_meta.h"
#include "autoresearch/store.h"
#include "base/strings.h"
#include "config/load.h"
#include "config/providers.h"
#include "config/vision.h"
#include "control/compose.h"
#include "control/compose_session.h"
#include "control/generated_images.h"
#include "control/goal_view.h"
#include "control/hook_contexts.h"
#include "control/memory_manager.h"
#include "control/ref_sources.h"
#include "control/vision_input.h"
#include "jobs/manager.h"

namespace kestrune::control {
namespace {

// Builds the prompt for a turn from the inside out: the goal, plan, memory, job and hook blocks
// are each put in front of what is there, so a block added later is read earlier. A composition
// first copies the bound state under the lock, then asks the other owners with the lock released.
// Pending notes and contexts are taken by drain calls, so composing is not a repeatable read.
// Synthetic turns get the language steps alone, and the image helpers work apart from composition.
std::string MemoryUpdateBlock(const std::vector<std::string>& notes) {
  if (notes.empty()) return "";
  std::string out =
      "<memory-update>\nThe following project-memory changes were just made and apply from now on:\n";
  for (const auto& note : notes) out += "- " + note + "\n";
  return out + "</memory-update>\n\n";
}

}  // namespace

// The languages are read from parts_ because the parameter has been moved from; this needs parts_
// to be declared before them in the class.
SessionComposer::SessionComposer(Parts parts)
    : parts_(std::move(parts)),
      response_language_(parts_.response_language),
      reasoning_language_(parts_.reasoning_language) {}

// The goal view is held weakly: New hands goal mode a composer, which may be this one, and owning
// it back could close a cycle.
void SessionComposer::BindGoal(std::weak_ptr<const GoalView> goals, std::shared_ptr<autoresearch::Store> research) {
  std::lock_guard lock(mu_);
  goals_ = std::move(goals);
  research_ = std::move(research);
}

void SessionComposer::SetSessionPath(std::string_view path) {
  std::lock_guard lock(mu_);
  session_path_ = std::string(path);
}

// Stored as given, so the caller normalizes first, as New does for the initial value.
void SessionComposer::SetResponseLanguage(std::string normalized) {
  std::lock_guard lock(mu_);
  response_language_ = std::move(normalized);
}

void SessionComposer::SetReasoningLanguage(std::string normalized) {
  std::lock_guard lock(mu_);
  reasoning_language_ = std::move(normalized);
}

// One lock covers all the copies, so a turn sees a matching set. A goal view given at construction
// wins over the bound one; an expired binding yields null, and the returned pointer keeps a live
// one alive while composing.
SessionComposer::Bound SessionComposer::bound() const {
  std::lock_guard lock(mu_);
  return {response_language_, reasoning_language_, session_path_, parts_.goals ? parts_.goals : goals_.lock(),
          research_};
}

ResolvedRefs SessionComposer::ResolveRefs(const Context& ctx, std::string_view text) {
  return parts_.refs ? parts_.refs->Resolve(ctx, text, false) : ResolvedRefs{};
}

ResolvedRefs SessionComposer::ResolveScopedRefs(const Context& ctx, std::string_view text) {
  return parts_.refs ? parts_.refs->Resolve(ctx, text, true) : ResolvedRefs{};
}

std::string SessionComposer::Compose(std::string_view text) { return ComposeTurn(text, text, true); }

// source matters only to the reasoning-language step, since by then body also carries the goal and
// plan blocks. Without with_hook_contexts the hook contexts are not drained and stay queued.
std::string SessionComposer::ComposeTurn(std::string_view text, std::string_view source, bool with_hook_contexts) {
  const Bound b = bound();
  const bool plan_mode = parts_.plan_mode && parts_.plan_mode();
  std::vector<std::string> notes = parts_.memory ? parts_.memory->drainPending() : std::vector<std::string>{};
  std::string body(text);
  if (b.goals) {
    GoalSnapshot goal = b.goals->Snapshot();
    // Only a goal with text and the exact status "running" is shown; any other leaves the body as
    // it was.
    if (!strings::TrimSpace(goal.goal).empty() && goal.status == "running") {
      std::string block = activeGoalBlock(goal.goal, goal.research_mode);
      if (std::string runtime = AutoResearchRuntimeBlock(goal.task_id); !runtime.empty())
        block += "\n\n" + runtime;
      body = block + "\n\n" + body;
    }
  }
  // With a running goal and the text "fix it", the body is now the plan prefix, the goal block and
  // "fix it", parted by blank lines.
  if (plan_mode) body = std::string(kPlanModePrefix) + "\n\n" + body;
  body = agent::WithResponseLanguage(body, b.response);
  body = agent::WithReasoningLanguageForSource(body, b.reasoning, source);
  // The block ends with its own blank line and is empty without notes, so it can be joined
  // unconditionally.
  body = MemoryUpdateBlock(notes) + body;
  if (parts_.jobs) {
    if (std::string note = parts_.jobs->DrainCompletedNoteForSession(agent::BranchID(b.session_path));
        !note.empty())
      body = "<background-jobs>\n" + note + "\n</background-jobs>\n\n" + body;
  }
  if (with_hook_contexts) {
    if (std::string hooks = DrainHookContextBlock(); !hooks.empty()) body = hooks + "\n\n" + body;
  }
  return body;
}

// The reasoning step gets the original text as its source, not the wrapped one. Memory notes, job
// notes and hook contexts are left for a later composed turn.
std::string SessionComposer::ComposeSynthetic(std::string_view text) {
  const Bound b = bound();
  std::string wrapped = agent::WithResponseLanguage(text, b.response);
  return agent::WithReasoningLanguageForSource(wrapped, b.reasoning, text);
}

bool SessionComposer::IsSyntheticUserMessage(std::string_view text) const {
  return control::IsSyntheticUserMessage(text);
}

bool SessionComposer::IsAutoResearchGoal(std::string_view goal) const { return isAutoResearchGoal(goal); }

std::string SessionComposer::DrainHookContextBlock() {
  return parts_.hook_contexts ? detail::hookContextBlock(parts_.hook_contexts->Drain()) : std::string();
}

// Takes the lock again through bound(), so it must not be called with mu_ held.
std::string SessionComposer::AutoResearchRuntimeBlock(std::string_view task_id) const {
  std::shared_ptr<autoresearch::Store> store = bound().research;
  if (!store || strings::TrimSpace(task_id).empty()) return "";
  return detail::autoResearchRuntimeBlockFor(task_id, store->Summary(task_id));
}

std::string SessionComposer::WithLatestGeneratedImageContext(std::string_view text) {
  if (!parts_.agent) return std::string(text);
  std::vector<provider::Message> messages = parts_.agent->Transcript();
  if (messages.empty()) return std::string(text);
  return detail::conversationImagesBlock(text, detail::latestGeneratedImages(messages));
}

agent::GeneratedImageStore SessionComposer::GeneratedImages() {
  return GeneratedImageStoreInRoot(parts_.workspace_root);
}

// The configuration is loaded on each call. A failed load, no model name or an unresolved model
// all count as no image input; an empty model_ref falls back to the default model.
bool SessionComposer::ImageInputEnabled() const {
  auto cfg = config::LoadForRoot(parts_.workspace_root);
  if (!cfg) return false;
  std::string model = parts_.model_ref.empty() ? cfg->default_model : parts_.model_ref;
  if (model.empty()) return false;
  auto entry = config::ResolveModel(*cfg, model);
  return entry && config::EffectiveVision(*entry);
}

std::vector<std::string> SessionComposer::InputImages(std::string_view text) {
  std::vector<std::string> out;
  if (!parts_.refs || !ImageInputEnabled()) return out;
  // References that yield no image are skipped, so the result can be shorter than the list of
  // references and their positions need not match.
  for (const Ref& ref : parts_.refs->Detect(text, false)) {
    const std::string& root = ref.baseDir.empty() ? parts_.workspace_root : ref.baseDir;
    if (auto url = detail::visionRefImageDataURL(root, ref)) out.push_back(std::move(*url));
  }
  return out;
}

}  // namespace kestrune::control
