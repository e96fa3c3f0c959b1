/*
 * Builds the image request of a turn from its context and its provider's image model, and returns
 * early when there is no model, before a number is drawn from the shared counter.
 */
#include "agent/image_request.h"

#include <atomic>
#include <cstdint>

#include "agent/context_values.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "event/sink.h"

namespace kestrune::agent {
namespace {
std::atomic<uint64_t> image_request_counter{0};
}  // namespace

std::optional<provider::ImageGenerationRequest> newImageGenerationRequest(const Context& ctx,
                                                                          const provider::Provider* prov) {
  auto [model, found] = provider::ImageGenerationModel(prov);
  if (!found) return std::nullopt;
  provider::ImageGenerationRequest req;
  req.request_id = std::string(strings::TrimSpace(event::SubmissionIDFromContext(ctx)));
  // A submission id of blanks is empty after trimming and lands here too. The atomic increment
  // gives concurrent turns different numbers.
  if (req.request_id.empty()) req.request_id = Sprintf("image-%016x", ++image_request_counter);
  req.original_prompt = providerPrompt(ctx);
  req.submitted_prompt = req.original_prompt;
  req.model = model;
  req.count = 1;
  req.created_at = SystemClock().Now().UnixMilli();
  return req;
}

}  // namespace kestrune::agent
