/*
 * Passes events on to an inner sink and turns some of them into notifications for the person. Each
 * event goes to the inner sink first, then to SendEvent, which asks MessageFor whether the
 * settings want a message for it and hands any message to the sender.
 */
#include <utility>

#include "event/event.h"
#include "i18n/shown.h"
#include "notify/notify.h"

namespace kestrune::notify {
namespace {

constexpr const char* kTitle = "Kestrune";

// A notification is read by the person, in the interface's language of the moment.
std::string Said(const i18n::Text& text) { return std::string(i18n::Say(text)); }

class NotifyingSink : public event::Sink {
 public:
  NotifyingSink(event::SinkPtr inner, SenderPtr sender, const config::NotificationsConfig& settings)
      : inner_(std::move(inner)), sender_(std::move(sender)), settings_(settings) {}

  // The event's own delivery comes first, so a slow sender holds up only what follows it.
  void Emit(const event::Event& e) override {
    if (inner_) inner_->Emit(e);
    SendEvent(sender_.get(), settings_, e);
  }

 private:
  const event::SinkPtr inner_;
  const SenderPtr sender_;
  // A copy: later changes to the caller's settings do not reach a sink already built.
  const config::NotificationsConfig settings_;
};

}  // namespace

std::optional<Message> MessageFor(const config::NotificationsConfig& settings, const event::Event& e) {
  if (!settings.enabled) return std::nullopt;
  // A case whose switch is off breaks out to the same nullopt as a kind that has no notification.
  switch (e.kind) {
    case event::Kind::kApprovalRequest:
      if (settings.approval_request) return Message{kTitle, Said(i18n::text::kNotifyApprovalNeeded)};
      break;
    case event::Kind::kAskRequest:
      if (settings.ask_request) return Message{kTitle, Said(i18n::text::kNotifyQuestion)};
      break;
    case event::Kind::kTurnDone:
      // One switch covers both outcomes; e.err only picks the text.
      if (settings.turn_done)
        return Message{kTitle, Said(e.err ? i18n::text::kNotifyTurnFailed : i18n::text::kNotifyTurnFinished)};
      break;
    default:
      break;
  }
  return std::nullopt;
}

void SendEvent(Sender* sender, const config::NotificationsConfig& settings, const event::Event& e) {
  // Without a sender, NotifyingSink is a plain pass-through.
  if (sender == nullptr) return;
  std::optional<Message> message = MessageFor(settings, e);
  if (!message) return;
  // A notification is a courtesy: neither its error nor a sender that throws may
  // reach the task that emitted the event.
  try {
    (void)sender->Send(*message);
  } catch (...) {
  }
}

event::SinkPtr NewSink(event::SinkPtr inner, SenderPtr sender, const config::NotificationsConfig& settings) {
  return std::make_shared<NotifyingSink>(std::move(inner), std::move(sender), settings);
}

}  // namespace kestrune::notify
