/*
 * Checks the service address and keeps the account's session in memory, with the refresh token in
 * a secret store, or in memory while it could not be stored. Bootstrap, Refresh, RetryPersistence
 * and Logout hold bootstrap_mu_ from start to end, so these exchanges never overlap. mu_ guards
 * the session fields and is held only for short reads and writes here, not during calls to the
 * store or the service, so that AccessToken and View need not wait for them. Where both are
 * needed, bootstrap_mu_ is taken first.
 */
#include "desktop/account/client.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstring>

#include "base/arch.h"
#include "base/env.h"
#include "base/strings.h"
#include "desktop/account/client_detail.h"
#include "i18n/shown.h"

namespace kestrune::desktop::account {

namespace {

constexpr auto kExchangeLimit = std::chrono::seconds(25);

bool IsLoopbackHost(std::string_view host) {
  if (strings::EqualFold(host, "localhost")) return true;
  const std::string h(host);
  unsigned char addr[16];
  if (inet_pton(AF_INET, h.c_str(), addr) == 1) return addr[0] == 127;
  if (inet_pton(AF_INET6, h.c_str(), addr) != 1) return false;
  static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(addr, kLoopback, 16) == 0) return true;
  return std::memcmp(addr, kMappedPrefix, 12) == 0 && addr[12] == 127;
}

std::string_view PathOf(const netclient::URL& u) {
  return u.rest;  // a base address has neither query nor fragment
}

}  // namespace

// A variable that is unset or holds only spaces leaves the build default in force.
std::string ControlPlaneBaseURL(std::string_view build_default) {
  const std::string env = std::string(strings::TrimSpace(Getenv("KESTRUNE_CONTROL_PLANE_URL").value_or("")));
  return env.empty() ? std::string(build_default) : env;
}

bool ControlPlaneConfigured(std::string_view build_default) {
  return !ControlPlaneBaseURL(build_default).empty();
}

// One leading v is dropped, so "v1.4.0" and "1.4.0" give the same label.
std::string ClientLabel(std::string_view version) {
  if (strings::HasPrefix(version, "v")) version.remove_prefix(1);
  return "Kestrune " + std::string(version) + " (linux/" + std::string(BuildArch()) + ")";
}

Result<netclient::URL> ParseBaseURL(std::string_view text) {
  const Error invalid = Error::New("Kestrune service address is invalid");
  auto u = netclient::ParseURL(strings::TrimSpace(text));
  // Query and fragment are refused because BaseWithPath appends to rest: after "?x=1" an added
  // "/v1" would become part of the query.
  if (!u || u->scheme.empty() || !u->opaque.empty() || u->Hostname().empty() || u->has_user ||
      u->rest.find_first_of("?#") != std::string::npos) {
    return Fail(invalid);
  }
  // Plain http is accepted for loopback hosts only, where the traffic stays on this machine.
  if (u->scheme != "https" && !(u->scheme == "http" && IsLoopbackHost(u->Hostname()))) {
    return Fail(Error::New("Kestrune service requires HTTPS"));
  }
  return *u;
}

std::string BaseWithPath(const netclient::URL& base, std::string_view path) {
  return base.scheme + "://" + base.host + std::string(strings::TrimRight(PathOf(base), "/")) +
         std::string(path);
}

Client::Client(std::optional<netclient::URL> base, ClientOptions options)
    : base_(std::move(base)),
      label_(ClientLabel(options.version)),
      http_(options.http ? std::move(*options.http) : netclient::Client(nullptr, kExchangeLimit)),
      secrets_(std::move(options.secrets)),
      clock_(options.clock != nullptr ? options.clock : &SystemClock()) {}

Result<std::unique_ptr<Client>> Client::New(ClientOptions options) {
  if (!options.secrets) return Fail(Error::New("Kestrune account dependencies are incomplete"));
  netclient::URL base = TRY(ParseBaseURL(options.base_url));
  return std::unique_ptr<Client>(new Client(std::move(base), std::move(options)));
}

// Unlike New, this cannot fail: a bad address leaves base_ empty, and ManagedGatewayBaseURL then
// gives an empty string.
std::unique_ptr<Client> Client::NewDefault(ClientOptions options) {
  if (!options.secrets) options.secrets = NewDefaultAccountSecretStore();
  auto base = ParseBaseURL(options.base_url);
  std::optional<netclient::URL> kept;
  if (base) kept = std::move(*base);
  return std::unique_ptr<Client>(new Client(std::move(kept), std::move(options)));
}

std::string Client::AccessToken() const {
  std::shared_lock lock(mu_);
  return access_token_;
}

Time Client::AccessExpiresAt() const {
  std::shared_lock lock(mu_);
  return access_until_;
}

SessionView Client::View() const {
  std::shared_lock lock(mu_);
  return view_;
}

std::string Client::ManagedGatewayBaseURL() const {
  return base_ ? BaseWithPath(*base_, "/v1") : "";
}

// This takes mu_ itself, so callers must not hold it. A refresh token that was never stored is
// lost here.
void Client::ClearMemory() {
  std::unique_lock lock(mu_);
  access_token_.clear();
  access_until_ = Time();
  refresh_token_.clear();
  user_ = UserView();
  view_ = SessionView();
}

Error Client::DeleteStoredToken(const Context& ctx) {
  return secrets_ ? secrets_->Delete(ctx) : Error();
}

// A second caller waits on bootstrap_mu_ and can then be answered from memory by the first one's
// result. After a failed refresh, a missing session gives an empty view without error, and a
// retryable error is passed on with the stored token kept. Any other error deletes the token and
// clears the memory, which again reads as not signed in.
ViewResult Client::Bootstrap(const Context& ctx) {
  std::lock_guard guard(bootstrap_mu_);
  {
    std::shared_lock lock(mu_);
    if (!access_token_.empty() && clock_->Now().Before(access_until_) && view_.authenticated)
      return {view_, {}};
  }
  auto refreshed = RefreshWithStoredToken(ctx);
  if (refreshed) return {std::move(*refreshed), {}};
  const Error& err = refreshed.error();
  if (err.Is(kErrSessionNotFound)) return {};
  if (IsRetryable(err)) return {SessionView(), err};
  // The service refused the token, or its answer cannot be used: start over.
  (void)secrets_->Delete(ctx);
  ClearMemory();
  return {};
}

// This goes to the service even while the access token is still valid, and leaves clearing up
// after a failure to the caller.
ViewResult Client::Refresh(const Context& ctx) {
  std::lock_guard guard(bootstrap_mu_);
  auto refreshed = RefreshWithStoredToken(ctx);
  if (!refreshed) return {SessionView(), refreshed.error()};
  return {std::move(*refreshed), {}};
}

// refresh_token_ is filled only while the token still awaits storing, so an empty one means there
// is nothing to do.
ViewResult Client::RetryPersistence(const Context& ctx) {
  std::lock_guard guard(bootstrap_mu_);
  SessionView view;
  std::string token;
  {
    std::shared_lock lock(mu_);
    view = view_;
    token = refresh_token_;
  }
  if (!view.authenticated || token.empty()) return {view, {}};
  if (secrets_->Set(ctx, token)) return {view, i18n::SayError(kMsgCannotPersist)};
  std::unique_lock lock(mu_);
  // mu_ was free during the store call, and ClearMemory does not take bootstrap_mu_, so the
  // session may have changed. Only the token that was just stored may be dropped from memory.
  if (view_.authenticated && refresh_token_ == token) {
    refresh_token_.clear();
    view_.persistence = "keychain";
  }
  return {view_, {}};
}

Error Client::Logout(const Context& ctx) {
  std::lock_guard guard(bootstrap_mu_);
  const std::string token = AccessToken();
  // Telling the service is best effort: its failure does not keep the local session from being
  // cleared.
  if (!token.empty()) (void)LogoutAtService(ctx, token);
  // Read before ClearMemory wipes the token. When the token was held in memory, a failing delete
  // is not reported, since clearing the memory has already removed it.
  bool held_in_memory = false;
  {
    std::shared_lock lock(mu_);
    held_in_memory = !refresh_token_.empty();
  }
  ClearMemory();
  if (Error err = secrets_->Delete(ctx); err && !held_in_memory)
    return i18n::SayError(kMsgCannotClear);
  return {};
}

}  // namespace kestrune::desktop::account
