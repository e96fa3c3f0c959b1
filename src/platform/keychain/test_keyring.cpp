#include "platform/keychain/test_keyring.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "base/env.h"

namespace kestrune::keychain {
namespace {

constexpr std::string_view kPassword = "test-keyring-password";

// A session bus that starts nothing by itself: with no service folders, a name that
// nobody owns stays unowned, so "no service" is what the test sees.
constexpr std::string_view kBusConfig =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=@DIR@</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// The process's own session connection, the one libsecret uses too: the daemon learns
// a connection's name from its first message and keeps that client until it leaves
// the bus, and a short-lived connection of our own can outrun that bookkeeping (the
// daemon then fails the call with "assertion 'client' failed"). Every call here goes
// through the one connection that lives as long as the process.
struct Conn {
  GDBusConnection* c = nullptr;
};

Error SessionConnection(Conn* out) {
  // Our reference is kept until the process ends, as the keyring's bus is.
  static GDBusConnection* session = nullptr;
  if (session == nullptr) {
    GError* err = nullptr;
    session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (session == nullptr) {
      Error e = Errorf("connect to the test bus: %s", err->message);
      g_error_free(err);
      return e;
    }
  }
  out->c = session;
  return {};
}

// One method call; the reply (to unref) or the error's text.
Result<GVariant*> Call(const Conn& conn, const char* path, const char* iface, const char* method,
                       GVariant* args) {
  GError* err = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(conn.c, "org.freedesktop.secrets", path, iface, method, args, nullptr,
                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, &err);
  if (reply != nullptr) return reply;
  Error e = Errorf("%s.%s: %s", iface, method, err->message);
  g_error_free(err);
  return Fail(e);
}

Result<std::string> DefaultCollection(const Conn& conn) {
  GVariant* reply = TRY(Call(conn, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
                             g_variant_new("(s)", "default")));
  const gchar* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  std::string out = path;
  g_variant_unref(reply);
  if (out == "/") return Fail(Error::New("the keyring has no default collection yet"));
  return out;
}

template <class F>
Error Poll(F ready, std::string_view what) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  Error last;
  while (std::chrono::steady_clock::now() < limit) {
    last = ready();
    if (!last) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Errorf("test keyring: %s: %w", what, last);
}

// Starts argv in a process group of its own with env, input from a pipe; the pid
// and the pipe's writing end.
Result<std::pair<pid_t, int>> SpawnGroup(std::vector<std::string> args, std::vector<std::string> env) {
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::New("test keyring: pipe failed"));
  const pid_t pid = fork();
  if (pid < 0) return Fail(Error::New("test keyring: fork failed"));
  if (pid == 0) {
    setpgid(0, 0);
    dup2(fds[0], 0);
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  setpgid(pid, pid);
  close(fds[0]);
  return std::pair{pid, fds[1]};
}

void EndGroup(pid_t* pid) {
  if (*pid <= 0) return;
  kill(-*pid, SIGKILL);
  int status = 0;
  waitpid(*pid, &status, 0);
  *pid = -1;
}

Error NameOwned(bool want) {
  Conn conn;
  TRY(SessionConnection(&conn));
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      conn.c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.freedesktop.secrets"), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
  if (reply == nullptr) {
    Error e = Errorf("NameHasOwner: %s", err->message);
    g_error_free(err);
    return e;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  if (static_cast<bool>(owned) != want)
    return Error::New(want ? "the service has no owner" : "the service is owned");
  if (!want) return {};
  return ErrorOf(DefaultCollection(conn));
}

}  // namespace

TestKeyring& TestKeyring::Shared() {
  // Never destroyed: the bus must outlive every connection the program still holds.
  static TestKeyring* keyring = [] {
    auto* k = new TestKeyring();
    k->error_ = k->Start();
    // At exit the daemon goes and so do the files; the bus ends by itself once this
    // process's end closes its input.
    std::atexit([] { keyring->Cleanup(); });
    return k;
  }();
  return *keyring;
}

void TestKeyring::Cleanup() {
  EndGroup(&daemon_pid_);
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

static std::vector<std::string> TestEnv(const std::string& dir, const std::string& address) {
  std::vector<std::string> env = {"PATH=" + Getenv("PATH").value_or("/usr/bin:/bin"),
                                  "HOME=" + dir,
                                  "XDG_RUNTIME_DIR=" + dir + "/run",
                                  "XDG_DATA_HOME=" + dir + "/data",
                                  "XDG_CONFIG_HOME=" + dir + "/config",
                                  "XDG_CACHE_HOME=" + dir + "/cache",
                                  "LANG=C"};
  if (!address.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);
  return env;
}

Error TestKeyring::Start() {
  char tmpl[] = "/tmp/kestrune-keyring-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return Error::New("test keyring: mkdtemp failed");
  dir_ = tmpl;
  for (const char* sub : {"/run", "/data", "/config", "/cache"}) {
    if (mkdir((dir_ + sub).c_str(), 0700) != 0) return Error::New("test keyring: mkdir failed");
  }
  std::string config(kBusConfig);
  config.replace(config.find("@DIR@"), 5, dir_);
  std::ofstream(dir_ + "/bus.conf") << config;
  // The bus lives while its input stays open: until this process ends.
  const std::string script =
      "printf '%s\\n' \"$DBUS_SESSION_BUS_ADDRESS\" > \"$1.tmp\" && mv \"$1.tmp\" \"$1\" && exec cat "
      ">/dev/null";
  auto [pid, input] = TRY(SpawnGroup({"dbus-run-session", "--config-file=" + dir_ + "/bus.conf", "--", "sh",
                                      "-c", script, "sh", dir_ + "/address"},
                                     TestEnv(dir_, "")));
  bus_pid_ = pid;
  bus_stdin_ = input;
  TRY(Poll(
      [&]() -> Error {
        std::ifstream in(dir_ + "/address");
        std::string line;
        if (!std::getline(in, line) || line.empty()) return Error::New("no bus address yet");
        address_ = line;
        return {};
      },
      "the bus did not start"));
  TRY(Setenv("DBUS_SESSION_BUS_ADDRESS", address_));
  return StartDaemon();
}

Error TestKeyring::StartDaemon() {
  if (daemon_pid_ > 0) return {};
  auto [pid, input] = TRY(SpawnGroup(
      {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, TestEnv(dir_, address_)));
  daemon_pid_ = pid;
  // The daemon reads the login keyring's password up to the end of its input.
  (void)!write(input, kPassword.data(), kPassword.size());
  close(input);
  TRY(Poll([&] { return NameOwned(true); }, "the keyring daemon did not answer"));
  // The daemon has taken in this process's connection once a call that needs it
  // works: until then the first calls of the connection may be refused.
  return Poll([&] { return Unlock(); }, "the keyring daemon did not take in this process's calls");
}

Error TestKeyring::StopDaemon() {
  EndGroup(&daemon_pid_);
  return Poll([&] { return NameOwned(false); }, "the keyring daemon did not leave the bus");
}

Error TestKeyring::Lock() {
  Conn conn;
  TRY(SessionConnection(&conn));
  const std::string collection = TRY(DefaultCollection(conn));
  const char* paths[] = {collection.c_str()};
  GVariant* reply = TRY(Call(conn, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                             g_variant_new("(@ao)", g_variant_new_objv(paths, 1))));
  g_variant_unref(reply);
  return {};
}

Error TestKeyring::Unlock() {
  Conn conn;
  TRY(SessionConnection(&conn));
  const std::string collection = TRY(DefaultCollection(conn));
  // The daemon's own interface unlocks with the password and no prompt; the secret
  // travels in a plain session of this connection.
  GVariant* opened = TRY(Call(conn, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                              "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string(""))));
  GVariant* output = nullptr;
  const gchar* session = nullptr;
  g_variant_get(opened, "(v&o)", &output, &session);
  GVariant* secret = g_variant_new(
      "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kPassword.data(), kPassword.size(), 1), "text/plain");
  auto reply =
      Call(conn, "/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
           "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", collection.c_str(), secret));
  // The session ends with the call, so that repeated unlocks do not pile sessions up
  // on the daemon for the life of the connection.
  auto closed = Call(conn, session, "org.freedesktop.Secret.Session", "Close", nullptr);
  if (closed) g_variant_unref(*closed);
  g_variant_unref(output);
  g_variant_unref(opened);
  if (!reply) return reply.error();
  g_variant_unref(*reply);
  return {};
}

Error TestKeyring::DeleteDefaultCollection() {
  Conn conn;
  TRY(SessionConnection(&conn));
  const std::string collection = TRY(DefaultCollection(conn));
  GVariant* reply = TRY(Call(conn, collection.c_str(), "org.freedesktop.Secret.Collection", "Delete", nullptr));
  g_variant_unref(reply);
  return Poll(
      [&]() -> Error {
        if (DefaultCollection(conn)) return Error::New("the default collection is still there");
        return {};
      },
      "the default collection was not deleted");
}

Error TestKeyring::Reset() {
  if (error_) return error_;
  // A keyring deleted by a test comes back with a new start of the daemon, which makes
  // the login keyring again under the password it reads.
  if (daemon_pid_ > 0) {
    Conn conn;
    Error connected = SessionConnection(&conn);
    if (!connected && !DefaultCollection(conn)) {
      if (Error stopped = StopDaemon()) return stopped;
    }
  }
  Error err = StartDaemon();
  if (!err) err = Unlock();
  if (!err) err = Clear();
  // Most callers only assert that the reset succeeded; the reason goes to the log of
  // the failing test.
  if (err) std::fprintf(stderr, "test keyring: reset failed: %s\n", err.Text().c_str());
  return err;
}

Error TestKeyring::Clear() {
  Conn conn;
  TRY(SessionConnection(&conn));
  const std::string collection = TRY(DefaultCollection(conn));
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      conn.c, "org.freedesktop.secrets", collection.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Items"), nullptr, G_DBUS_CALL_FLAGS_NONE,
      10000, nullptr, &err);
  if (reply == nullptr) {
    Error e = Errorf("read the items: %s", err->message);
    g_error_free(err);
    return e;
  }
  GVariant* items = nullptr;
  g_variant_get(reply, "(v)", &items);
  gsize n = 0;
  const gchar** paths = g_variant_get_objv(items, &n);
  Error result;
  for (gsize i = 0; i < n && !result; ++i) {
    auto deleted = Call(conn, paths[i], "org.freedesktop.Secret.Item", "Delete", nullptr);
    if (deleted) g_variant_unref(*deleted);
    result = ErrorOf(deleted);
  }
  g_free(paths);
  g_variant_unref(items);
  g_variant_unref(reply);
  return result;
}

}  // namespace kestrune::keychain
