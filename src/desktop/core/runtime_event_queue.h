// A first-in-first-out queue of named events for the page. One drain task, started
// when something is queued and ended when the queue runs empty, delivers them in the
// order admitted, so producers never wait for the window. The queue carries a
// generation: envelopes admitted under another generation are never delivered, and
// changing it empties the queue, which is how the events of an earlier binding of a
// tab stay away from the page.
//
//   RuntimeEventQueue q;
//   q.SetGeneration(1);
//   q.EmitForGeneration(window, 1, "agent:event", payload);  // delivered
//   q.EmitForGeneration(window, 0, "agent:event", payload);  // dropped
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"

namespace kestrune::shell {
class Window;
}

namespace kestrune::desktop {

// Delivers one event; called by the drain task with no lock held.
using RuntimeEventEmitFunc =
    std::function<void(shell::Window* window, const std::string& name, const Json& payload)>;

class RuntimeEventQueue {
 public:
  RuntimeEventQueue() = default;
  RuntimeEventQueue(const RuntimeEventQueue&) = delete;
  RuntimeEventQueue& operator=(const RuntimeEventQueue&) = delete;
  // Waits for a running drain task, which may still be delivering.
  ~RuntimeEventQueue();

  // Queue under the current generation; nothing without a window.
  void Emit(shell::Window* window, std::string_view name, Json payload);
  // Queue under generation, dropped when the queue's generation has moved on.
  void EmitForGeneration(shell::Window* window, uint64_t generation, std::string_view name, Json payload);
  // A new generation drops everything queued; the same one changes nothing.
  void SetGeneration(uint64_t generation);
  uint64_t Generation() const;
  // Drops everything queued; the generation stays.
  void Clear();
  // Drops everything queued, refuses whatever comes later and waits for a delivery
  // under way, so that the windows it was given may go once it returns. Called by a
  // delivery itself it cannot wait for that delivery, and only refuses.
  void Close();

  // The delivery function; empty means the window's own Emit.
  RuntimeEventEmitFunc EmitFunc() const;
  void SetEmit(RuntimeEventEmitFunc emit);
  void SetEmitIfNil(RuntimeEventEmitFunc emit);

  // Envelopes queued and not yet taken, and whether a drain task exists.
  size_t Pending() const;
  bool Draining() const;
  // The slots the queue's storage holds, delivered ones included.
  size_t StorageSlots() const;

 private:
  struct Envelope {
    shell::Window* window = nullptr;
    std::string name;
    Json payload;
    uint64_t generation = 0;
  };

  void EnqueueLocked(Envelope envelope);
  void DropAllLocked();
  void Run();

  mutable std::mutex mu_;
  std::condition_variable drained_;
  RuntimeEventEmitFunc emit_;
  std::vector<Envelope> queue_;
  size_t head_ = 0;
  bool running_ = false;
  bool closed_ = false;
  uint64_t generation_ = 0;
  std::thread drain_;  // the last drain task, joined before the next one or the queue's end
};

}  // namespace kestrune::desktop
