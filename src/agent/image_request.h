// The image-generation request of a turn whose provider generates images.
#pragma once

#include <optional>

#include "base/context.h"
#include "provider/message.h"
#include "provider/provider.h"

namespace kestrune::agent {

// None when the provider has no image model. Otherwise a request for one image of
// the context's provider prompt, identified by the turn's submission id or, without
// one, by "image-" and 16 hex digits of a process-wide counter starting at 1.
std::optional<provider::ImageGenerationRequest> newImageGenerationRequest(const Context& ctx,
                                                                          const provider::Provider* prov);

}  // namespace kestrune::agent
