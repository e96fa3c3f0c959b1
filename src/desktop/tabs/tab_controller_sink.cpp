// The sink a tab's controller emits into, with the system notifications that tell a
// user who looked away that the agent needs them or has finished.
#include "desktop/tabs/tab_controller_sink.h"

#include "event/event.h"
#include "notify/dbus_sender.h"
#include "notify/notify.h"

namespace kestrune::desktop {

TabControllerSink::TabControllerSink(TabRegistry& registry, Options options)
    : registry_(registry), options_(std::move(options)) {}

event::SinkPtr TabControllerSink::DesktopControllerSink(event::SinkPtr sink,
                                                        const config::NotificationsConfig& settings) {
  if (!sink) sink = std::make_shared<event::FuncSink>(nullptr);
  if (!settings.enabled) return sink;
  std::shared_ptr<notify::Sender> sender;
  {
    std::lock_guard lock(notify_mu_);
    if (!notification_sender_) notification_sender_ = std::make_shared<notify::PlatformSender>();
    sender = notification_sender_;
  }
  return notify::NewSink(std::move(sink), std::move(sender), settings);
}

void TabControllerSink::SendNotification(const std::string& body) {
  std::shared_ptr<notify::Sender> sender;
  {
    std::lock_guard lock(notify_mu_);
    if (!notification_sender_) notification_sender_ = std::make_shared<notify::PlatformSender>();
    sender = notification_sender_;
  }
  try {
    (void)sender->Send(notify::Message{"Kestrune", body});
  } catch (...) {
    // A notification is a courtesy: its failure never reaches the caller.
  }
}

void TabControllerSink::SetNotificationSender(std::shared_ptr<notify::Sender> sender) {
  std::lock_guard lock(notify_mu_);
  notification_sender_ = std::move(sender);
}

}  // namespace kestrune::desktop
