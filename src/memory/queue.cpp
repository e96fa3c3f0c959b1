/*
 * Carries a shared queue inside a Context, under a key private to the code here.
 */
#include "memory/queue.h"

namespace kestrune::memory {
namespace {

const ContextKey<std::shared_ptr<Queue>> kQueueKey{"memory queue"};

}  // namespace

Context WithQueue(const Context& ctx, std::shared_ptr<Queue> queue) {
  if (!queue) return ctx;
  return WithValue(ctx, kQueueKey, std::move(queue));
}

Queue* QueueFrom(const Context& ctx) {
  const std::shared_ptr<Queue>* queue = ctx.Value(kQueueKey);
  // The pointer is borrowed: it stays valid only while some owner still holds the queue.
  return queue != nullptr ? queue->get() : nullptr;
}

}  // namespace kestrune::memory
