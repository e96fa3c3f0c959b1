#include "notify/dbus_sender.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <utility>

#include "base/env.h"
#include "base/strings.h"

namespace kestrune::notify {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";

Error takeError(std::string_view what, GError* error) {
  std::string text = std::string(what) + ": " + (error != nullptr ? error->message : "unknown failure");
  if (error != nullptr) g_error_free(error);
  return Error::New("notification: " + text);
}

// The session bus's address without asking GIO, which would start a bus daemon
// through dbus-launch when it finds none.
Result<std::string> sessionBusAddress() {
  if (auto address = Getenv("DBUS_SESSION_BUS_ADDRESS"); address && !strings::TrimSpace(*address).empty())
    return *address;
  if (auto runtime = Getenv("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
    std::string socket_path = *runtime + "/bus";
    struct stat st {};
    if (::stat(socket_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      gchar* escaped = g_dbus_address_escape_value(socket_path.c_str());
      std::string address = std::string("unix:path=") + escaped;
      g_free(escaped);
      return address;
    }
  }
  return Fail(Error::New("notification: no session bus"));
}

// Asks the bus daemon a question whose answer is one value of the given type.
Result<GVariant*> askBus(GDBusConnection* conn, const char* method, GVariant* args, const char* reply_type,
                         int timeout_ms) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(conn, kBusName, kBusPath, kBusName, method, args,
                                                G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                                timeout_ms, nullptr, &error);
  if (reply == nullptr) return Fail(takeError(std::string("ask the session bus ") + method, error));
  return reply;
}

// Whether the service runs now or the bus would start it for the first call.
Result<bool> serviceAvailable(GDBusConnection* conn, int timeout_ms) {
  GVariant* owned = TRY(askBus(conn, "NameHasOwner", g_variant_new("(s)", kService), "(b)", timeout_ms));
  gboolean has_owner = FALSE;
  g_variant_get(owned, "(b)", &has_owner);
  g_variant_unref(owned);
  if (has_owner) return true;
  GVariant* listed = TRY(askBus(conn, "ListActivatableNames", nullptr, "(as)", timeout_ms));
  GVariantIter* names = nullptr;
  g_variant_get(listed, "(as)", &names);
  bool activatable = false;
  const gchar* name = nullptr;
  while (g_variant_iter_next(names, "&s", &name)) activatable = activatable || g_strcmp0(name, kService) == 0;
  g_variant_iter_free(names);
  g_variant_unref(listed);
  return activatable;
}

GVariant* notifyArgs(const Message& message) {
  // D-Bus strings must be UTF-8; anything else would make GLib refuse the call.
  std::string title = strings::ToValidUTF8(message.title, "\uFFFD");
  std::string body = strings::ToValidUTF8(message.body, "\uFFFD");
  return g_variant_new("(susssasa{sv}i)", "Kestrune", 0u, "", title.c_str(), body.c_str(), nullptr, nullptr,
                       -1);
}

}  // namespace

struct PlatformSender::Bus {
  GDBusConnection* conn = nullptr;

  ~Bus() {
    if (conn == nullptr) return;
    // Calls still queued for the bus go out before the connection is dropped.
    g_dbus_connection_flush_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
  }
};

PlatformSender::PlatformSender() : PlatformSender(Options{}) {}
PlatformSender::PlatformSender(Options options) : options_(std::move(options)) {}
PlatformSender::~PlatformSender() = default;

Error PlatformSender::Send(const Message& message) {
  std::lock_guard lock(mu_);
  if (bus_ && g_dbus_connection_is_closed(bus_->conn)) bus_.reset();
  if (!bus_) {
    std::string address = options_.bus_address;
    if (address.empty()) address = TRY(sessionBusAddress());
    GError* error = nullptr;
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* conn =
        g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &error);
    if (conn == nullptr) return takeError("connect to the session bus", error);
    bus_ = std::make_unique<Bus>();
    bus_->conn = conn;
  }
  const int timeout_ms = static_cast<int>(options_.bus_timeout.count());
  if (!TRY(serviceAvailable(bus_->conn, timeout_ms)))
    return Error::New(std::string("notification: ") + kService + " is not on the session bus");
  // Without a reply handler the call goes out marked as expecting no reply: nothing
  // waits for the service, and nothing is left pending when it never answers.
  g_dbus_connection_call(bus_->conn, kService, kPath, kService, "Notify", notifyArgs(message), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  return {};
}

}  // namespace kestrune::notify
