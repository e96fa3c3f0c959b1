// The client of the cloud account's control-plane service: sign-in by password, by
// text-message code or by sign-up, token refresh, sign-out, password reset and
// change, credits and the managed-model catalogue, as JSON over HTTPS. The access
// token and the account view live in memory only; the refresh token lives in the
// keychain (or, while the keychain refuses it, in memory). One client per process.
//
//   auto client = Client::NewDefault(options);              // never fails
//   ViewResult r = client->Bootstrap(ctx);                  // signed in from the keychain?
//   if (r.err && IsRetryable(r.err)) ...                    // try again later; nothing lost
//   auto view = client->Login(ctx, phone, password);
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "desktop/account/secret_store.h"
#include "desktop/account/views.h"
#include "netclient/http.h"
#include "netclient/url.h"

namespace kestrune::desktop::account {

// The failure of one exchange with the service: the text shown to the user, and
// whether a later attempt may succeed. Found with err.As<RequestError>().
struct RequestError {
  std::string message;
  bool retryable = false;
};
bool IsRetryable(const Error& err);

// A view with the error that came with it (a retried persistence keeps its view).
struct ViewResult {
  SessionView view;
  Error err;
};

// KESTRUNE_CONTROL_PLANE_URL, trimmed, when it is not empty; else build_default.
std::string ControlPlaneBaseURL(std::string_view build_default);

// Whether the program signs in at all: a control-plane address is configured.
bool ControlPlaneConfigured(std::string_view build_default);

// "Kestrune 1.3.1 (linux/amd64)" for the version "v1.3.1".
std::string ClientLabel(std::string_view version);

// The base address: absolute, with a host, without user information, query or
// fragment; https, or http on localhost or a loopback address.
Result<netclient::URL> ParseBaseURL(std::string_view text);

struct ClientOptions {
  std::string base_url;
  std::string version;  // with its leading "v"
  std::shared_ptr<AccountSecretStore> secrets;
  const Clock* clock = nullptr;           // the system's when null
  std::optional<netclient::Client> http;  // a 25-second client over the default transport when absent
};

class Client {
 public:
  // Fails with "Kestrune account dependencies are incomplete" without a store,
  // "Kestrune service address is invalid" or "Kestrune service requires HTTPS".
  static Result<std::unique_ptr<Client>> New(ClientOptions options);
  // New, or, when the address is refused, a client without one whose every exchange
  // fails with the address message. Without a store, the keychain's.
  static std::unique_ptr<Client> NewDefault(ClientOptions options);

  std::string AccessToken() const;
  Time AccessExpiresAt() const;
  SessionView View() const;
  // The base address with "/v1" after its path; "" without one.
  std::string ManagedGatewayBaseURL() const;

  Result<AuthAttemptView> BeginAuth(const Context& ctx, std::string_view phone);
  Result<SessionView> Login(const Context& ctx, std::string_view phone, std::string_view password);
  Result<SessionView> LoginSMS(const Context& ctx, std::string_view phone, std::string_view code,
                               std::string_view attempt_token);
  Result<SessionView> Signup(const Context& ctx, std::string_view phone, std::string_view code,
                             std::string_view password);
  Error SendSMS(const Context& ctx, std::string_view phone, std::string_view purpose,
                std::string_view attempt_token);
  Error ResetPassword(const Context& ctx, std::string_view phone, std::string_view code,
                      std::string_view new_password);
  Error ChangePassword(const Context& ctx, std::string_view current_password, std::string_view new_password);

  // Signed in from memory or from the stored refresh token. Not signed in is the
  // empty view without error; a retryable failure keeps token and memory and returns
  // the error; any other failure deletes the stored token and clears the memory.
  ViewResult Bootstrap(const Context& ctx);
  // A new access token from the stored refresh token; errors unchanged.
  ViewResult Refresh(const Context& ctx);
  // Moves a refresh token held in memory into the keychain.
  ViewResult RetryPersistence(const Context& ctx);
  // Signs out at the service (its answer ignored), clears the memory and deletes the
  // stored token.
  Error Logout(const Context& ctx);

  // Forgets the signed-in state; the keychain is not touched.
  void ClearMemory();
  // Deletes the stored refresh token.
  Error DeleteStoredToken(const Context& ctx);

 private:
  Client(std::optional<netclient::URL> base, ClientOptions options);

  struct Body;
  Result<std::string> Exchange(const Context& ctx, std::string_view method, std::string_view path,
                               const Body* body, std::string_view bearer) const;
  template <class T>
  Result<T> Call(const Context& ctx, std::string_view method, std::string_view path, const Body* body,
                 std::string_view bearer) const;
  Result<SessionView> SignIn(const Context& ctx, std::string_view path, Body body);
  Result<SessionView> AcceptTokens(const Context& ctx, const Tokens& tokens);
  Result<SessionView> RefreshWithStoredToken(const Context& ctx);
  Error LogoutAtService(const Context& ctx, std::string_view token) const;

  std::optional<netclient::URL> base_;
  std::string label_;
  netclient::Client http_;
  std::shared_ptr<AccountSecretStore> secrets_;
  const Clock* clock_;

  std::mutex bootstrap_mu_;  // one refresh exchange at a time
  mutable std::shared_mutex mu_;
  std::string access_token_;
  Time access_until_;
  std::string refresh_token_;  // only while the keychain refused it
  UserView user_;
  SessionView view_;
};

}  // namespace kestrune::desktop::account
