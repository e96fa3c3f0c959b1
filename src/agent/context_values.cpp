/*
 * Gives each per-turn or per-call value a typed key private to the unnamed namespace, with
 * functions around it that derive a Context carrying the value and read it back. Reading from a
 * context that lacks the value is an ordinary case: the result is an empty string, list, function
 * or pointer, false, or a struct whose found flag is false. The image request differs from the
 * plain values in that contexts share one mutable object, so its methods take a mutex.
 */
#include "agent/context_values.h"

#include "base/strings.h"

namespace kestrune::agent {
namespace {

const ContextKey<std::string> kParentSessionKey{"parent session"};
const ContextKey<std::string> kProviderPromptKey{"provider prompt"};
const ContextKey<std::vector<std::string>> kUserImagesKey{"user images"};
const ContextKey<bool> kMemoryCompilerSkipKey{"memory compiler skip"};
const ContextKey<std::string> kSourceInputKey{"memory compiler source input"};
const ContextKey<GeneratedImageStore> kImageStoreKey{"generated image store"};
const ContextKey<ApprovalPreview> kApprovalPreviewKey{"approval preview"};
const ContextKey<std::shared_ptr<TurnImageRequest>> kImageRequestKey{"image generation request"};
const ContextKey<CallRecord> kCallKey{"tool call"};

// An absent value and a blank one both come back as "", so callers cannot tell them apart.
std::string trimmedValue(const Context& ctx, const ContextKey<std::string>& key) {
  const std::string* v = ctx.Value(key);
  return v == nullptr ? std::string() : std::string(strings::TrimSpace(*v));
}

}  // namespace

Context WithParentSession(const Context& ctx, std::string_view id) {
  return WithValue(ctx, kParentSessionKey, std::string(strings::TrimSpace(id)));
}
std::string ParentSession(const Context& ctx) {
  return trimmedValue(ctx, kParentSessionKey);
}

Context WithProviderPrompt(const Context& ctx, std::string_view prompt) {
  return WithValue(ctx, kProviderPromptKey, std::string(strings::TrimSpace(prompt)));
}
std::string providerPrompt(const Context& ctx) {
  return trimmedValue(ctx, kProviderPromptKey);
}

Context WithUserImages(const Context& ctx, std::vector<std::string> images) {
  return WithValue(ctx, kUserImagesKey, std::move(images));
}
std::vector<std::string> userImages(const Context& ctx) {
  const auto* v = ctx.Value(kUserImagesKey);
  return v == nullptr ? std::vector<std::string>{} : *v;
}

Context WithMemoryCompilerSkip(const Context& ctx, bool skip) {
  return WithValue(ctx, kMemoryCompilerSkipKey, skip);
}
bool memoryCompilerSkip(const Context& ctx) {
  const bool* v = ctx.Value(kMemoryCompilerSkipKey);
  return v != nullptr && *v;
}

Context WithMemoryCompilerSourceInput(const Context& ctx, std::string_view text) {
  return WithValue(ctx, kSourceInputKey, std::string(text));
}
// The text is stored as given and trimmed only here: "  fix it " yields {"fix it", true}, while "
// " yields {"", false}, the same as a context without the value. The flag has to be worked out
// before text is moved into the result.
SourceInput MemoryCompilerSourceInputFromContext(const Context& ctx) {
  std::string text = trimmedValue(ctx, kSourceInputKey);
  bool found = !text.empty();
  return {std::move(text), found};
}

Context WithGeneratedImageStore(const Context& ctx, GeneratedImageStore store) {
  return WithValue(ctx, kImageStoreKey, std::move(store));
}
GeneratedImageStore generatedImageStore(const Context& ctx) {
  const auto* v = ctx.Value(kImageStoreKey);
  return v == nullptr ? GeneratedImageStore{} : *v;
}

Context WithApprovalPreview(const Context& ctx, ApprovalPreview preview) {
  return WithValue(ctx, kApprovalPreviewKey, std::move(preview));
}
void ShowApprovalPreview(const Context& ctx) {
  const auto* v = ctx.Value(kApprovalPreviewKey);
  // A preview may be stored and still hold no callable. Calling an empty std::function throws, so
  // both the pointer and the function are tested.
  if (v != nullptr && *v) (*v)();
}

// Copies the whole request under the lock, so a reader sees it from before or after
// SetRevisedPrompt, not halfway, and keeps no reference to the guarded state.
provider::ImageGenerationRequest TurnImageRequest::Copy() const {
  std::lock_guard lock(mu_);
  return request_;
}
void TurnImageRequest::SetRevisedPrompt(std::string prompt) {
  std::lock_guard lock(mu_);
  request_.revised_prompt = std::move(prompt);
}

Context WithImageGenerationRequest(const Context& ctx, std::shared_ptr<TurnImageRequest> request) {
  return WithValue(ctx, kImageRequestKey, std::move(request));
}
std::shared_ptr<TurnImageRequest> imageGenerationRequestFromContext(const Context& ctx) {
  const auto* v = ctx.Value(kImageRequestKey);
  return v == nullptr ? nullptr : *v;
}

Context WithCallContext(const Context& ctx, CallRecord record) {
  return WithValue(ctx, kCallKey, std::move(record));
}
CallContextResult CallContext(const Context& ctx) {
  const CallRecord* r = ctx.Value(kCallKey);
  if (r == nullptr) return {};
  // The flag is true even if the record's sink and asker are null, so it alone tells whether a
  // call record exists.
  return {r->parent_call_id, r->sink, r->asker, true};
}
bool callInPlanMode(const Context& ctx) {
  const CallRecord* r = ctx.Value(kCallKey);
  return r != nullptr && r->plan_mode;
}

}  // namespace kestrune::agent
