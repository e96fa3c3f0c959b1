// The Linux notification sender: the desktop's notification service
// (org.freedesktop.Notifications) on the session bus, reached through GIO. Send hands
// the notification to the bus and returns; it never waits for the service to show it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "notify/notify.h"

namespace kestrune::notify {

class PlatformSender : public Sender {
 public:
  struct Options {
    // The bus to use; empty is the session bus of this login (DBUS_SESSION_BUS_ADDRESS,
    // else the bus socket in XDG_RUNTIME_DIR). No bus daemon is ever started.
    std::string bus_address;
    // Bounds each question to the bus daemon, which answers at once when it is alive.
    std::chrono::milliseconds bus_timeout{2000};
  };

  PlatformSender();
  explicit PlatformSender(Options options);
  ~PlatformSender() override;
  PlatformSender(const PlatformSender&) = delete;
  PlatformSender& operator=(const PlatformSender&) = delete;

  // Fails when there is no session bus or no notification service on it (neither
  // running nor startable by the bus); a service's own refusal is not observed.
  // Safe from several tasks at once; the connection is made on first use and made
  // again after the bus has gone away.
  Error Send(const Message& message) override;

 private:
  struct Bus;
  const Options options_;
  std::mutex mu_;
  std::unique_ptr<Bus> bus_;  // under mu_
};

}  // namespace kestrune::notify
