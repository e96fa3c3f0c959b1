// How a memory tool tells the running session that saved memory changed: the session
// puts its Queue into every tool call's context, and remember/forget hand it a note
// that the model reads with the next prompt.
//
//   auto ctx = memory::WithQueue(call_ctx, session_queue);
//   if (memory::Queue* q = memory::QueueFrom(ctx)) q->QueueMemory("Saved memory ...");
#pragma once

#include <memory>
#include <string>

#include "base/context.h"

namespace kestrune::memory {

class Queue {
 public:
  virtual ~Queue() = default;
  // Records the note for the session's next prompt and reloads the session's loaded
  // memory; called from the tool's task, returns once recorded, cannot fail.
  virtual void QueueMemory(std::string note) = 0;
};

// A child of ctx carrying queue; a null queue leaves ctx as it is.
Context WithQueue(const Context& ctx, std::shared_ptr<Queue> queue);

// The queue ctx carries, or nullptr.
Queue* QueueFrom(const Context& ctx);

}  // namespace kestrune::memory
