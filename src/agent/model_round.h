// What one model round of a turn produced: the streamed answer text, the reasoning
// and its signature, generated images, complete tool calls, the last usage record
// and how the round ended. TurnEngine::stream returns it; the turn loop appends the
// assistant message from it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "provider/message.h"
#include "provider/usage.h"

namespace kestrune::agent {

inline constexpr std::string_view kErrEmptyGeneratedImage = "provider returned an empty generated image";
inline constexpr std::string_view kErrNoImageStore = "generated image storage is unavailable";

struct RoundResult {
  std::string text;                 // every text chunk, goal markers kept
  std::string reasoning;            // what the assistant message stores
  std::string signature;            // the last non-empty reasoning signature
  std::vector<std::string> images;  // references from the generated-image store
  std::vector<provider::ToolCall> tool_calls;
  std::optional<provider::Usage> usage;  // the last usage chunk
  bool interrupted = false;              // ended by a stream interruption the model can continue from
  bool tool_call_seen = false;           // a call was streaming; set only when the round failed
  Error err;
};

}  // namespace kestrune::agent
