// Turn admission per chat session: at most one turn runs per session key; messages
// that arrive meanwhile wait in the key's queue, shaped by a queue mode, a cap and a
// drop policy, and are handed over one by one or merged when the turn ends.
//
// A key is held by a ticket. Whoever is admitted gets the key's current ticket and
// must hand it back to Release; a ticket that is no longer current (the key was
// force-released and admitted again meanwhile) changes nothing, so a cancelled turn
// that ends late can neither free a newer turn's key nor take its follow-ups.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timeutil.h"
#include "bot/types.h"

namespace kestrune::bot {

inline constexpr int64_t kDefaultQueueCap = 20;

// "collect", "followup" and "interrupt" stay; anything else gives "steer".
std::string NormalizeQueueMode(std::string_view mode);
// As NormalizeQueueMode, but an unknown word gives "".
std::string NormalizeOptionalQueueMode(std::string_view mode);
// "new" and "old" stay; anything else gives "summarize".
std::string NormalizeQueueDrop(std::string_view drop);
// The one line kept for a message dropped from a full queue.
std::string QueueSummary(std::string_view text);

struct QueueOptions {
  std::string mode;
  int64_t cap = 0;
  std::string drop;
};

using Ticket = uint64_t;

struct QueueResult {
  bool acquired = false;
  bool queued = false;
  bool rejected = false;
  // The key holds at least one drop summary after the call.
  bool dropped = false;
  int64_t pending = 0;
  // The kind of entry the mode maps to: "followup" or "collect"; "interrupt" for
  // ReplacePending.
  std::string mode;
  // With acquired: the key's ticket, to give back to Release. 0 for a command text on
  // an active key, which holds nothing.
  Ticket ticket = 0;
};

struct QueueSnapshot {
  int64_t active = 0;
  int64_t pending = 0;
  int64_t dropped = 0;
  int64_t sessions = 0;
};

class SessionManager {
 public:
  explicit SessionManager(std::chrono::nanoseconds debounce, const Clock* clock = nullptr);

  QueueResult TryAcquireWithQueue(const std::string& key, const QueueOptions& options, const InboundMessage& msg);
  struct AcquireResult {
    bool acquired = false;
    bool queued = false;
    Ticket ticket = 0;
  };
  // TryAcquireWithQueue with "collect", cap 20 and "summarize".
  AcquireResult TryAcquire(const std::string& key, const InboundMessage& msg);
  // The interrupt path: the key's queue becomes this one message.
  QueueResult ReplacePending(const std::string& key, const InboundMessage& msg);
  // The next message to run under the same ticket, or none (the key is then idle).
  // A ticket that is not the key's current one returns none and changes nothing.
  std::optional<InboundMessage> Release(const std::string& key, Ticket ticket);
  // Forgets the key's activity, queue and summaries; its ticket is spent.
  void ForceRelease(const std::string& key);
  // ForceRelease of every key, for a gateway that stops.
  void ReleaseAll();

  bool IsActive(const std::string& key) const;
  int64_t ActiveCount() const;
  int64_t PendingCount(const std::string& key) const;
  QueueSnapshot Snapshot() const;

  std::string QueueMode(const std::string& key, std::string_view default_mode) const;
  void SetQueueMode(const std::string& key, std::string_view mode);
  void ClearQueueMode(const std::string& key);

 private:
  struct PendingTurn {
    InboundMessage msg;
    Time timestamp;
    std::string mode;
  };

  std::string ConsumeDroppedPrefixLocked(const std::string& key, const std::string& text);
  bool DroppedLocked(const std::string& key) const;
  void ForgetLocked(const std::string& key);

  const std::chrono::nanoseconds debounce_;
  const Clock* clock_;
  mutable std::mutex mu_;
  std::map<std::string, Ticket> active_;
  std::map<std::string, std::vector<PendingTurn>> pending_;
  std::map<std::string, std::string> mode_overrides_;
  std::map<std::string, std::vector<std::string>> dropped_;
  Ticket last_ticket_ = 0;
};

}  // namespace kestrune::bot
