/*
 * Keeps a signed-in account usable by the rest of the desktop program. Sign-ins and a successful
 * bootstrap pass through Activate, which publishes the access token to config, writes the managed
 * provider into the user config, starts the runtime and then starts a refresh thread. That thread
 * sleeps until a refresh is due, publishes the new token and repeats, until it is cancelled or a
 * refresh fails for good, which ends the session. Logout and Shutdown stop the thread before they
 * clear the published token. refresh_order_mu_ puts starts and stops in sequence, while
 * refresh_mu_ guards the thread and its cancel function.
 */
#include "desktop/account/session.h"

#include <utility>

#include "base/log.h"
#include "config/api_key.h"
#include "config/lock.h"
#include "config/roots.h"
#include "config/save.h"
#include "desktop/account/client_detail.h"
#include "desktop/account/managed_provider.h"
#include "i18n/shown.h"

namespace kestrune::desktop::account {

namespace {
// The pause after a retryable refresh failure; it stays the same however many failures follow each
// other.
constexpr auto kRetryDelay = std::chrono::seconds(15);
}  // namespace

// clock_ reads options_, so options_ has to be declared before it in the class. The fallbacks for
// the path and the wait are filled in here, so later code calls both without a check.
AccountSession::AccountSession(AccountSessionOptions options)
    : options_(std::move(options)), clock_(options_.clock != nullptr ? options_.clock : &SystemClock()) {
  if (!options_.user_config_path) options_.user_config_path = [] { return config::UserConfigPath(); };
  if (!options_.wait)
    options_.wait = [](const Context& ctx, std::chrono::nanoseconds d) { return ctx.WaitFor(d); };
}

// The refresh thread uses this object and its client, so it must be joined before any member is
// destroyed; destroying a std::thread that is still joinable would also terminate the process.
AccountSession::~AccountSession() {
  StopRefreshLoop();
}

Context AccountSession::Ctx() const {
  return options_.context ? options_.context() : Context::Background();
}

// The client is made on first use, under the lock so that two first callers share one. make_client
// may be absent or give null; the default client then takes its place. The returned reference is
// used after the lock is released, also by the refresh thread, so client_ must not be replaced
// while the session lives.
Client& AccountSession::AccountClient() {
  std::lock_guard lock(client_mu_);
  if (!client_) {
    if (options_.make_client) client_ = options_.make_client();
    if (!client_) client_ = Client::NewDefault(ClientOptions{});
  }
  return *client_;
}

ViewResult AccountSession::Signed(Result<SessionView> view) {
  if (!view) return {SessionView(), view.error()};
  Error err = Activate(*view);
  // When activation fails the caller still gets the view, together with the error.
  return {std::move(*view), err};
}

ViewResult AccountSession::AccountBootstrap() {
  ViewResult r = AccountClient().Bootstrap(Ctx());
  // No error and no authentication means that nobody is signed in, which is an ordinary result and
  // activates nothing.
  if (r.err || !r.view.authenticated) return r;
  r.err = Activate(r.view);
  return r;
}

ViewResult AccountSession::AccountLogin(std::string_view phone, std::string_view password) {
  return Signed(AccountClient().Login(Ctx(), phone, password));
}

ViewResult AccountSession::AccountLoginSMS(std::string_view phone, std::string_view code,
                                           std::string_view attempt_token) {
  return Signed(AccountClient().LoginSMS(Ctx(), phone, code, attempt_token));
}

ViewResult AccountSession::AccountSignup(std::string_view phone, std::string_view code,
                                         std::string_view password) {
  return Signed(AccountClient().Signup(Ctx(), phone, code, password));
}

Result<AuthAttemptView> AccountSession::AccountBeginAuth(std::string_view phone) {
  return AccountClient().BeginAuth(Ctx(), phone);
}

Error AccountSession::AccountSendSMS(std::string_view phone, std::string_view purpose,
                                     std::string_view attempt_token) {
  return AccountClient().SendSMS(Ctx(), phone, purpose, attempt_token);
}

Error AccountSession::AccountResetPassword(std::string_view phone, std::string_view code,
                                           std::string_view new_password) {
  return AccountClient().ResetPassword(Ctx(), phone, code, new_password);
}

Error AccountSession::AccountChangePassword(std::string_view current_password,
                                            std::string_view new_password) {
  return AccountClient().ChangePassword(Ctx(), current_password, new_password);
}

ViewResult AccountSession::AccountRetryPersistence() {
  return AccountClient().RetryPersistence(Ctx());
}

Error AccountSession::AccountLogout() {
  // The thread is joined first; a refresh still under way could otherwise publish a new token
  // after the clear below.
  StopRefreshLoop();
  Error err = AccountClient().Logout(Ctx());
  config::ClearManagedAccountAccessToken();
  return err;
}

void AccountSession::Shutdown() {
  StopRefreshLoop();
  config::ClearManagedAccountAccessToken();
}

// The order matters: the token is published before the provider is written and the runtime
// started, and withdrawn again if the write fails. A runtime that throws is only logged, so the
// sign-in stands and refreshing still begins.
Error AccountSession::Activate(const SessionView& view) {
  if (!view.authenticated) return i18n::SayError(i18n::text::kAccountSignInFirst);
  Client& client = AccountClient();
  const std::string token = client.AccessToken();
  if (token.empty()) return i18n::SayError(kMsgSessionEnded);
  config::SetManagedAccountAccessToken(token);
  if (Error err = WriteManagedProvider(client, view)) {
    config::ClearManagedAccountAccessToken();
    return err;
  }
  if (options_.start_runtime) {
    try {
      options_.start_runtime();
    } catch (...) {
      log::Error("desktop: working runtime start failed", {{"err", ErrorFromCurrentException()}});
    }
  }
  StartRefreshLoop();
  return {};
}

Error AccountSession::WriteManagedProvider(Client& client, const SessionView& view) {
  // A caller that supplies settings_write_mu shares this lock with its own settings writes. It is
  // taken before the file lock, and other code that needs both must keep that order.
  std::mutex& settings =
      options_.settings_write_mu != nullptr ? *options_.settings_write_mu : own_settings_mu_;
  std::lock_guard lock(settings);
  const std::string path = options_.user_config_path();
  if (path.empty()) return Error::New("cannot resolve user config directory");
  const std::string gateway = client.ManagedGatewayBaseURL();
  const std::span<const ManagedModelView> models =
      view.models ? std::span<const ManagedModelView>(*view.models) : std::span<const ManagedModelView>();
  // Load, change and save happen under one file lock, so that an edit made by another holder of
  // the lock is not overwritten with older contents.
  return config::WithFileWriteLock(path, [&]() -> Error {
    config::Config cfg = TRY(config::LoadFileForEdit(path));
    TRY(ApplyManagedProviderConfig(&cfg, gateway, models));
    return config::SaveToLocked(cfg, path);
  });
}

void AccountSession::StartRefreshLoop() {
  // Starts and stops one at a time, so an ending task never clears what a newer
  // sign-in brought.
  std::lock_guard order(refresh_order_mu_);
  StopRefreshLoopLocked();
  Client& client = AccountClient();
  auto [ctx, cancel] = WithCancel(Ctx());
  // Both handles are stored under one lock, so a stop finds the cancel function and its thread
  // together. The thread keeps its own copy of the context but only a reference to the client.
  std::lock_guard lock(refresh_mu_);
  refresh_cancel_ = cancel;
  refresh_task_ = std::thread([this, ctx = ctx, &client] { RefreshLoop(ctx, client); });
}

void AccountSession::StopRefreshLoop() {
  std::lock_guard order(refresh_order_mu_);
  StopRefreshLoopLocked();
}

// The caller must hold refresh_order_mu_. The handles are taken out under refresh_mu_, then
// cancelled and joined without it. Cancelling has to come first, or the join would last until the
// next refresh was due. A repeated call finds neither handle and does nothing.
void AccountSession::StopRefreshLoopLocked() {
  CancelFunc cancel;
  std::thread task;
  {
    std::lock_guard lock(refresh_mu_);
    // Exchanged with nullptr because a moved-from function object is not guaranteed to be empty.
    cancel = std::exchange(refresh_cancel_, nullptr);
    task = std::move(refresh_task_);
  }
  if (cancel) cancel();
  if (task.joinable()) task.join();
}

void AccountSession::RefreshLoop(const Context& ctx, Client& client) {
  auto delay = AccountRefreshDelay(client.AccessExpiresAt(), clock_->Now());
  for (;;) {
    // A true result from wait means stop, and leaves the session as it is.
    if (options_.wait(ctx, delay)) return;
    ViewResult r = client.Refresh(ctx);
    if (!r.err) {
      config::SetManagedAccountAccessToken(client.AccessToken());
      delay = AccountRefreshDelay(client.AccessExpiresAt(), clock_->Now());
      continue;
    }
    // Cancelling during a refresh also shows up as an error; without this check, stopping the loop
    // could be announced to the user as an ended session.
    if (ctx.Done()) return;
    if (!IsRetryable(r.err)) break;
    delay = kRetryDelay;
  }
  EndSession(ctx, client);
}

// This runs on the refresh thread, so it must not call StopRefreshLoop, which would make the
// thread join itself. The same holds for the emit handler: it must not sign out synchronously.
void AccountSession::EndSession(const Context& ctx, Client& client) {
  config::ClearManagedAccountAccessToken();
  client.ClearMemory();
  (void)client.DeleteStoredToken(ctx);
  if (options_.emit) {
    try {
      options_.emit(kSessionEndedEvent, Json(std::string(i18n::Say(kMsgSessionEnded))));
    } catch (...) {
      log::Warn("desktop: account event failed", {{"err", ErrorFromCurrentException()}});
    }
  }
}

}  // namespace kestrune::desktop::account
