// What one model call sends (Request) and the pieces in which the reply streams
// back (Chunk).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "provider/message.h"
#include "provider/usage.h"

namespace kestrune::provider {

// One model call; in memory only, never serialised as such.
struct Request {
  std::vector<Message> messages;  // system message first when there is one
  std::vector<ToolSchema> tools;
  std::optional<double> temperature;  // absent: the provider's default
  int max_tokens = 0;                 // 0: the client's default
  // The user's raw prompt for clients that need it apart from the conversation.
  std::string prompt;
  std::optional<ImageGenerationRequest> image_generation;
};

enum class ChunkType : int {
  kText = 0,           // Text: append to the answer
  kReasoning = 1,      // Text and/or Signature of the reasoning
  kToolCallStart = 2,  // ToolCall with ID and Name; arguments still arriving
  kToolCall = 3,       // ToolCall, complete
  kUsage = 4,          // Usage
  kDone = 5,           // the response ended normally
  kError = 6,          // Err; a StreamInterruptedError marks a break after data arrived
  kImage = 7,          // Image
};

struct GeneratedImage {
  std::string media_type;  // e.g. "image/png"
  std::string data;        // the image bytes
  std::string revised_prompt;
};

struct Chunk {
  ChunkType type = ChunkType::kText;
  std::string text;
  std::string signature;
  std::optional<ToolCall> tool_call;
  std::optional<GeneratedImage> image;
  std::optional<Usage> usage;
  Error err;
};

}  // namespace kestrune::provider
