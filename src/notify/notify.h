// System notifications for agent events, so that a user who has switched to another
// application notices when the agent needs them or has finished a turn. NewSink wraps
// an event sink: every event passes through unchanged, and approval requests,
// questions and ended turns also raise a short notification through a Sender. A
// notification that cannot be sent is dropped; event delivery never fails for it.
//
//   auto sender = std::make_shared<notify::PlatformSender>();  // one per application
//   event::SinkPtr sink = notify::NewSink(tab_sink, sender, cfg.notifications);
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "config/config.h"
#include "event/sink.h"

namespace kestrune::notify {

struct Message {
  std::string title;
  std::string body;

  bool operator==(const Message&) const = default;
};

// Shows one notification. Returns only a failure to hand it over; whether and when
// it is shown is the desktop's affair. Called from whichever task emits the event.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual Error Send(const Message& message) = 0;
};

using SenderPtr = std::shared_ptr<Sender>;

// The notification an event calls for under these settings, or none. The texts are
// fixed: they never name the tool, the question or the session.
std::optional<Message> MessageFor(const config::NotificationsConfig& settings, const event::Event& e);

// Sends MessageFor's notification through sender (when there is one) and drops the
// sender's error.
void SendEvent(Sender* sender, const config::NotificationsConfig& settings, const event::Event& e);

// A sink that passes each event to inner first (when there is one), then sends its
// notification. The settings are copied now; later changes need a new sink.
event::SinkPtr NewSink(event::SinkPtr inner, SenderPtr sender, const config::NotificationsConfig& settings);

}  // namespace kestrune::notify
