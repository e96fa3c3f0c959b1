// The account session of the desktop application: the account methods the front end
// calls, and what a signed-in account brings. Each sign-in (and each start that finds
// the user signed in) makes the access token the managed provider's key, writes the
// managed provider into the user configuration, starts the working runtime once and
// keeps the token fresh in a task of its own until sign-out or the session's end,
// which the page hears of as "account:session-ended".
//
// The application hands in what the session needs of it:
//
//   AccountSession account({.make_client = [&] { return Client::NewDefault(options); },
//                           .emit = [&](std::string_view name, const Json& data) { ... },
//                           .start_runtime = [&] { app.startAuthenticatedRuntime(); },
//                           .context = [&] { return app.WindowContextOrBackground(); },
//                           .settings_write_mu = &app.settingsWriteMu});
//   ViewResult r = account.AccountBootstrap();
//   ...
//   account.Shutdown();                        // from the application's shutdown hook
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "desktop/account/client.h"

namespace kestrune::desktop::account {

inline constexpr std::string_view kSessionEndedEvent = "account:session-ended";

struct AccountSessionOptions {
  // Makes the one client of the process, on first use.
  std::function<std::unique_ptr<Client>()> make_client;
  // A named event to the page; the application drops it while there is no window.
  std::function<void(std::string_view name, const Json& data)> emit;
  // The working runtime's start; it acts once per process.
  std::function<void()> start_runtime;
  // The window's context, or one that never ends; every exchange runs under it.
  std::function<Context()> context;
  // The user configuration file; "" when the roots cannot be resolved. The
  // configuration's own by default.
  std::function<std::string()> user_config_path;
  // Held while the configuration is edited; the session's own when null.
  std::mutex* settings_write_mu = nullptr;
  const Clock* clock = nullptr;  // the system's when null
  // Waits for d or until ctx ends; true when ctx ended. ctx.WaitFor by default.
  std::function<bool(const Context& ctx, std::chrono::nanoseconds d)> wait;
};

class AccountSession {
 public:
  explicit AccountSession(AccountSessionOptions options);
  ~AccountSession();
  AccountSession(const AccountSession&) = delete;
  AccountSession& operator=(const AccountSession&) = delete;

  // The front end's methods. A signed-in view is activated; the view comes back also
  // when the activation fails, with the activation's error.
  ViewResult AccountBootstrap();
  ViewResult AccountLogin(std::string_view phone, std::string_view password);
  ViewResult AccountLoginSMS(std::string_view phone, std::string_view code, std::string_view attempt_token);
  ViewResult AccountSignup(std::string_view phone, std::string_view code, std::string_view password);
  Result<AuthAttemptView> AccountBeginAuth(std::string_view phone);
  Error AccountSendSMS(std::string_view phone, std::string_view purpose, std::string_view attempt_token);
  Error AccountResetPassword(std::string_view phone, std::string_view code, std::string_view new_password);
  Error AccountChangePassword(std::string_view current_password, std::string_view new_password);
  ViewResult AccountRetryPersistence();
  // Stops the refresh, signs out and clears the managed provider's key whatever the
  // service answered; the client's error is returned.
  Error AccountLogout();

  // From the application's shutdown hook: the refresh stops and the key is cleared.
  void Shutdown();

  Client& AccountClient();

 private:
  ViewResult Signed(Result<SessionView> view);
  Error Activate(const SessionView& view);
  Error WriteManagedProvider(Client& client, const SessionView& view);
  void StartRefreshLoop();
  void StopRefreshLoop();
  void StopRefreshLoopLocked();
  void RefreshLoop(const Context& ctx, Client& client);
  void EndSession(const Context& ctx, Client& client);
  Context Ctx() const;

  AccountSessionOptions options_;
  const Clock* clock_;
  std::mutex own_settings_mu_;

  std::mutex client_mu_;
  std::unique_ptr<Client> client_;

  std::mutex refresh_order_mu_;  // held for a whole start or stop, never by the task
  std::mutex refresh_mu_;        // over the two below
  CancelFunc refresh_cancel_;
  std::thread refresh_task_;
};

}  // namespace kestrune::desktop::account
