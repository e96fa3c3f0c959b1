// A private session bus and a notification service on it that records each call,
// for tests of notifications: nothing reaches the user's own session.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "notify/notify.h"
#include "proc/command.h"

namespace kestrune::notify::testing {

using namespace std::chrono_literals;

// A bus daemon of the test's own, so nothing reaches the user's session.
class PrivateBus {
 public:
  // Blocks until the daemon has printed its address. A failure is recorded with ADD_FAILURE, not
  // thrown, so the object still exists and address() is then empty.
  explicit PrivateBus(const std::string& config_file) : daemon_(Context::Background(), "dbus-daemon") {
    // --nofork keeps the daemon the very process started here, so the destructor's Signal and Wait
    // reach it. The address goes to descriptor 1, the pipe read below.
    daemon_.args = {"dbus-daemon", "--config-file=" + config_file, "--nofork", "--nopidfile",
                    "--print-address=1"};
    daemon_.std_out = proc::Stdio::Pipe();
    if (Error err = daemon_.Start()) {
      ADD_FAILURE() << err.Text();
      return;
    }
    address_ = readLine(daemon_.StdoutPipe());
    if (address_.empty()) ADD_FAILURE() << "the bus daemon printed no address";
  }
  ~PrivateBus() {
    if (!daemon_.Started()) return;
    (void)daemon_.Signal(SIGTERM);
    (void)daemon_.Wait();
  }

  const std::string& address() const { return address_; }

 private:
  // Reads byte by byte so that nothing after the newline is consumed. End of file, a read error or
  // the deadline gives an empty string, even when part of a line had arrived.
  static std::string readLine(int fd) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + 60s;  // a daemon started beside a full build
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      // Waits 100 ms at most, so the deadline is checked again even while the daemon prints
      // nothing.
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      if (::read(fd, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return {};
  }

  proc::Command daemon_;
  std::string address_;
};

// A notification service that records each call, on a connection and main loop of
// its own, as a desktop's service would be.
class RecordingService {
 public:
  // The order matters: the object is registered before the name is requested, so a client that
  // finds the name owned also finds the object. Calls that arrive before the loop thread starts
  // wait in context_ until it runs.
  explicit RecordingService(const std::string& address) {
    GError* error = nullptr;
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    conn_ = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &error);
    // Returning here leaves the thread not joinable and node_ null, both of which the destructor
    // checks for.
    if (conn_ == nullptr) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return;
    }
    node_ = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {&RecordingService::OnCall, nullptr, nullptr, {}};
    // Calls are handled on the service's own loop, the context current at registration.
    g_main_context_push_thread_default(context_);
    registration_ = g_dbus_connection_register_object(conn_, "/org/freedesktop/Notifications",
                                                      node_->interfaces[0], &vtable, this, nullptr, nullptr);
    g_main_context_pop_thread_default(context_);
    GVariant* reply = g_dbus_connection_call_sync(
        conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    EXPECT_NE(reply, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
    loop_thread_ = std::thread([this] { g_main_loop_run(loop_); });
  }

  // The loop is stopped and its thread joined before anything it uses is released. The quit is
  // posted to the context instead of being called directly, because g_main_loop_run marks the loop
  // as running when it starts, and a quit made before that moment would be lost.
  ~RecordingService() {
    if (loop_thread_.joinable()) {
      g_main_context_invoke(
          context_,
          [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_);
      loop_thread_.join();
    }
    if (conn_ != nullptr) {
      // GLib gives no registration the id 0, so 0 means there is nothing to unregister.
      if (registration_ != 0) g_dbus_connection_unregister_object(conn_, registration_);
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    if (node_ != nullptr) g_dbus_node_info_unref(node_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  struct Call {
    std::string app_name;
    Message message;
  };

  // The calls so far once there are at least n, or all of them after a bounded wait.
  std::vector<Call> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    // Calls recorded before the wait count too, so it can return at once. A timeout is no failure
    // here: the caller gets a shorter list and has to check its size.
    cv_.wait_for(lock, 60s, [&] { return calls_.size() >= n; });
    return calls_;
  }

 private:
  // GDBus itself answers a method or argument types not declared here with an error, so OnCall
  // sees only well-formed Notify calls.
  static constexpr const char* kIntrospection =
      "<node><interface name='org.freedesktop.Notifications'>"
      "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
      "<arg type='u' direction='out'/></method>"
      "</interface></node>";

  // Runs on the loop thread, while WaitFor runs on the test's; mu_ guards the calls_ they share.
  static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<RecordingService*>(self_ptr);
    const gchar *app = nullptr, *summary = nullptr, *body = nullptr;
    // The "&s" strings point into params and are not freed here; storing them in calls_ copies
    // them. A null target skips its value, so only the first, fourth and fifth arguments are kept.
    g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, nullptr, nullptr, &summary, &body, nullptr, nullptr,
                  nullptr);
    {
      // The call is recorded before the reply goes out, so a sender that waited for its answer can
      // count on finding it in calls_.
      std::lock_guard lock(self->mu_);
      self->calls_.push_back({app, {summary, body}});
    }
    self->cv_.notify_all();
    EXPECT_STREQ(method, "Notify");
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
  }

  // Members are initialized in this order, and loop_ needs context_. Both exist even when the
  // constructor returns early, so the destructor releases them without a check.
  GMainContext* context_ = g_main_context_new();
  GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint registration_ = 0;
  std::thread loop_thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
};

}  // namespace kestrune::notify::testing
