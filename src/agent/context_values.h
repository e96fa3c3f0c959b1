// Per-turn and per-call facts that travel in a Context: the session that runs the
// turn, the provider prompt, the user's images, the memory-compiler switches, the
// generated-image store, the turn's image-generation request and the record of the
// tool call being executed. Each sits under a key only this package can build.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/collaborators.h"
#include "agent/generated_image_store.h"
#include "base/context.h"
#include "event/sink.h"
#include "provider/message.h"

namespace kestrune::agent {

// Both store and read the trimmed id; "" when absent.
Context WithParentSession(const Context& ctx, std::string_view id);
std::string ParentSession(const Context& ctx);

// The turn's prompt text for the provider, trimmed when stored and read.
Context WithProviderPrompt(const Context& ctx, std::string_view prompt);
std::string providerPrompt(const Context& ctx);

Context WithUserImages(const Context& ctx, std::vector<std::string> images);
std::vector<std::string> userImages(const Context& ctx);

// True keeps the memory compiler out of the turn.
Context WithMemoryCompilerSkip(const Context& ctx, bool skip);
bool memoryCompilerSkip(const Context& ctx);

// The text the memory compiler plans from; found only when it is not blank.
Context WithMemoryCompilerSourceInput(const Context& ctx, std::string_view text);
struct SourceInput {
  std::string text;
  bool found = false;
};
SourceInput MemoryCompilerSourceInputFromContext(const Context& ctx);

Context WithGeneratedImageStore(const Context& ctx, GeneratedImageStore store);
// The store ctx carries, or an empty function.
GeneratedImageStore generatedImageStore(const Context& ctx);

// The turn's image-generation request. The model round records a revised prompt in
// it while others read copies, so it is shared through the context and locked.
class TurnImageRequest {
 public:
  explicit TurnImageRequest(provider::ImageGenerationRequest request) : request_(std::move(request)) {}
  provider::ImageGenerationRequest Copy() const;
  void SetRevisedPrompt(std::string prompt);

 private:
  mutable std::mutex mu_;
  provider::ImageGenerationRequest request_;
};
Context WithImageGenerationRequest(const Context& ctx, std::shared_ptr<TurnImageRequest> request);
// The request ctx carries, or null.
std::shared_ptr<TurnImageRequest> imageGenerationRequestFromContext(const Context& ctx);

// Shows the user the change a file-writing call would make, ahead of its approval:
// the gate's approver calls it just before it asks, so the person decides with the
// diff in view. Only a call put to the user reads the files for it.
using ApprovalPreview = std::function<void()>;
Context WithApprovalPreview(const Context& ctx, ApprovalPreview preview);
// Runs the preview ctx carries, if any.
void ShowApprovalPreview(const Context& ctx);

// The record of the tool call a tool runs in.
struct CallRecord {
  std::string parent_call_id;
  event::SinkPtr sink;
  std::shared_ptr<Asker> asker;
  bool plan_mode = false;
};
Context WithCallContext(const Context& ctx, CallRecord record);
struct CallContextResult {
  std::string parent_call_id;
  event::SinkPtr sink;
  std::shared_ptr<Asker> asker;
  bool found = false;
};
CallContextResult CallContext(const Context& ctx);
// Whether the call runs in plan mode (false outside a call).
bool callInPlanMode(const Context& ctx);

}  // namespace kestrune::agent
