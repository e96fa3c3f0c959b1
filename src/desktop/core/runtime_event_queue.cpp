#include "desktop/core/runtime_event_queue.h"

#include <thread>
#include <utility>

#include "base/log.h"
#include "platform/shell/window.h"

namespace kestrune::desktop {

namespace {

// Delivered envelopes are reclaimed once this many precede the rest and they are at
// least half of the storage, so a queue that never runs empty stays bounded by what
// is still pending.
constexpr size_t kCompactAfter = 64;

void DeliverToWindow(shell::Window* window, const std::string& name, const Json& payload) {
  if (Error err = window->Emit(name, payload))
    log::Warn("desktop: event delivery failed", {{"event", name}, {"err", err}});
}

}  // namespace

RuntimeEventQueue::~RuntimeEventQueue() {
  {
    std::unique_lock lock(mu_);
    DropAllLocked();
    drained_.wait(lock, [&] { return !running_; });
  }
  // The drain still leaves the lock after it said it was done: the queue goes only
  // once its thread has.
  if (drain_.joinable()) drain_.join();
}

void RuntimeEventQueue::Emit(shell::Window* window, std::string_view name, Json payload) {
  if (window == nullptr) return;
  std::lock_guard lock(mu_);
  EnqueueLocked({window, std::string(name), std::move(payload), generation_});
}

void RuntimeEventQueue::EmitForGeneration(shell::Window* window, uint64_t generation, std::string_view name,
                                          Json payload) {
  if (window == nullptr) return;
  std::lock_guard lock(mu_);
  if (generation != generation_) return;
  EnqueueLocked({window, std::string(name), std::move(payload), generation});
}

void RuntimeEventQueue::SetGeneration(uint64_t generation) {
  std::lock_guard lock(mu_);
  if (generation == generation_) return;
  generation_ = generation;
  DropAllLocked();
}

uint64_t RuntimeEventQueue::Generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

void RuntimeEventQueue::Clear() {
  std::lock_guard lock(mu_);
  DropAllLocked();
}

void RuntimeEventQueue::Close() {
  std::thread last;
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    DropAllLocked();
    if (running_ && drain_.get_id() == std::this_thread::get_id()) return;
    drained_.wait(lock, [&] { return !running_; });
    last = std::move(drain_);
  }
  if (last.joinable()) last.join();
}

RuntimeEventEmitFunc RuntimeEventQueue::EmitFunc() const {
  std::lock_guard lock(mu_);
  return emit_;
}

void RuntimeEventQueue::SetEmit(RuntimeEventEmitFunc emit) {
  std::lock_guard lock(mu_);
  emit_ = std::move(emit);
}

void RuntimeEventQueue::SetEmitIfNil(RuntimeEventEmitFunc emit) {
  if (!emit) return;
  std::lock_guard lock(mu_);
  if (!emit_) emit_ = std::move(emit);
}

size_t RuntimeEventQueue::Pending() const {
  std::lock_guard lock(mu_);
  return queue_.size() - head_;
}

bool RuntimeEventQueue::Draining() const {
  std::lock_guard lock(mu_);
  return running_;
}

size_t RuntimeEventQueue::StorageSlots() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void RuntimeEventQueue::EnqueueLocked(Envelope envelope) {
  if (closed_) return;
  queue_.push_back(std::move(envelope));
  if (running_) return;
  running_ = true;
  // The last drain said it was done under this lock and touches nothing after
  // leaving it, so joining it here only waits for its return.
  if (drain_.joinable()) drain_.join();
  drain_ = std::thread([this] { Run(); });
}

void RuntimeEventQueue::DropAllLocked() {
  std::vector<Envelope>().swap(queue_);
  head_ = 0;
}

void RuntimeEventQueue::Run() {
  for (;;) {
    std::unique_lock lock(mu_);
    if (head_ >= queue_.size()) {
      DropAllLocked();
      running_ = false;
      drained_.notify_all();
      return;
    }
    Envelope envelope = std::move(queue_[head_]);
    queue_[head_] = Envelope{};
    ++head_;
    if (head_ > kCompactAfter && 2 * head_ >= queue_.size()) {
      std::vector<Envelope> rest(std::make_move_iterator(queue_.begin() + ptrdiff_t(head_)),
                                 std::make_move_iterator(queue_.end()));
      queue_.swap(rest);
      head_ = 0;
    }
    uint64_t current = generation_;
    RuntimeEventEmitFunc emit = emit_;
    lock.unlock();
    if (envelope.generation != current) continue;
    try {
      if (emit)
        emit(envelope.window, envelope.name, envelope.payload);
      else
        DeliverToWindow(envelope.window, envelope.name, envelope.payload);
    } catch (const std::exception& e) {
      // One failed delivery must not end the drain task and strand the rest.
      log::Warn("desktop: event delivery failed", {{"event", envelope.name}, {"err", e.what()}});
    }
  }
}

}  // namespace kestrune::desktop
