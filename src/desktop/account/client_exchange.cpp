// One exchange with the control-plane service: the request with its headers, the
// redirect policy, the capped answer and the status rules. Nothing here writes a
// token, a code or a password into an error.

#include <map>

#include "base/json.h"
#include "base/random.h"
#include "base/strings.h"
#include "desktop/account/client.h"
#include "desktop/account/client_detail.h"
#include "i18n/shown.h"

namespace kestrune::desktop::account {

namespace {

constexpr size_t kMaxAnswer = 2 << 20;  // 2 MiB

// A failed exchange with its words as the error that said them: one the program says
// keeps its entry, so the page is given each of its forms and turns it with the
// interface's language; the service's own message stays as it came.
Error RequestFailure(const Error& said, bool retryable) {
  // The text goes in twice, as the error's own text and inside RequestError, and `said` is wrapped
  // beneath so that its language forms can still be found from the outer error.
  return Error::WithDetail(said.Text(), RequestError{said.Text(), retryable}, {said});
}

// At most two redirects, never to another scheme or host.
Error CheckRedirect(const netclient::URL& next, std::span<const netclient::URL> via) {
  // `via` holds the requests already made, oldest first, so each hop is compared with the first
  // address and not with the hop before it.
  const netclient::URL& first = via.front();
  if (!strings::EqualFold(next.scheme, first.scheme) || !strings::EqualFold(next.host, first.host)) {
    return Error::New("Kestrune service redirect rejected");
  }
  // The first redirect arrives with one request in `via`, the second with two; the third arrives
  // with three and is refused.
  if (via.size() >= 3) return Error::New("too many Kestrune service redirects");
  return {};
}

// Looks for a message at error.userMessage, ignoring the case of the keys. A body that is not
// JSON, has another shape or holds a blank message falls back to the "unavailable" text, so
// parsing here never adds a failure of its own.
Error StatusFailure(int status, std::string_view body) {
  std::string message;
  if (auto doc = ParseJson(body); doc && doc->is_object()) {
    const Json* err = FindKeyFold(*doc, "error");
    if (err != nullptr && err->is_object()) {
      const Json* user = FindKeyFold(*err, "userMessage");
      if (user != nullptr && user->is_string()) message = strings::TrimSpace(user->get<std::string>());
    }
  }
  // The status alone decides this, whatever the message says: 503 with an empty body may be
  // retried, 401 with a message may not. Bootstrap keeps or deletes the stored token by this flag,
  // so widening or narrowing the list changes who stays signed in.
  const bool retryable = status == 408 || status == 429 || status >= 500;
  if (message.empty()) return RequestFailure(i18n::SayError(kMsgUnavailable), retryable);
  return RequestFailure(Error::New(std::move(message)), retryable);
}

}  // namespace

// An error without a RequestError inside, such as a refused purpose or an invalid sign-in, counts
// as final.
bool IsRetryable(const Error& err) {
  const RequestError* r = err.As<RequestError>();
  return r != nullptr && r->retryable;
}

Error InvalidAnswer() {
  return RequestFailure(i18n::SayError(kMsgInvalidAnswer), true);
}

struct Client::Body {
  std::map<std::string, std::string> fields;  // in key order, as they go out
};

// Returns the raw body of a 2xx answer. It touches no session state, so a failure here leaves the
// tokens and the view as they were.
Result<std::string> Client::Exchange(const Context& ctx, std::string_view method, std::string_view path,
                                     const Body* body, std::string_view bearer) const {
  // A client whose address was refused stops here, before anything is sent, and with an error that
  // is not retryable.
  if (!base_) return Fail(i18n::SayError(kMsgBadAddress));
  netclient::Request req;
  req.method = std::string(method);
  req.url = BaseWithPath(*base_, path);
  if (body != nullptr) {
    Json doc = Json::object();
    for (const auto& [key, value] : body->fields) doc[key] = value;
    auto text = Marshal(doc);
    if (!text) return Fail(i18n::SayError(kMsgBadRequest));
    req.body = std::move(*text);
  }
  req.headers.Set("Accept", "application/json");
  req.headers.Set("X-Request-ID", NewRequestID());
  req.headers.Set("User-Agent", label_);
  if (body != nullptr) req.headers.Set("Content-Type", "application/json");
  if (!bearer.empty()) req.headers.Set("Authorization", "Bearer " + std::string(bearer));
  req.check_redirect = CheckRedirect;

  auto resp = http_.Do(ctx, req);
  // A redirect turned down by CheckRedirect also ends up here, so its English text is replaced by
  // the "no connection" message.
  if (!resp) return Fail(RequestFailure(i18n::SayError(kMsgNoConnection), true));
  // Reading one byte past the cap tells a full answer from an oversized one: 2097152 bytes pass,
  // 2097153 do not.
  auto answer = resp->ReadAll(kMaxAnswer + 1);
  resp->Close();
  // This comes before the status check, so an oversized or broken body is an invalid answer even
  // when the status was an error.
  if (!answer || answer->size() > kMaxAnswer) return Fail(InvalidAnswer());
  const int status = resp->status();
  if (status < 200 || status > 299) return Fail(StatusFailure(status, *answer));
  return std::move(*answer);
}

template <class T>
Result<T> Client::Call(const Context& ctx, std::string_view method, std::string_view path, const Body* body,
                       std::string_view bearer) const {
  std::string text = TRY(Exchange(ctx, method, path, body, bearer));
  T out{};
  // An empty 2xx body is not an error here but a default T. Callers that need content must check
  // the fields, as AcceptTokens and BeginAuth do.
  if (strings::TrimSpace(text).empty()) return out;
  auto doc = ParseJson(text);
  // FromJson returns an error, so a true value means the document did not fit T.
  if (!doc || FromJson(*doc, &out)) return Fail(InvalidAnswer());
  return out;
}

// 16 random bytes give 32 digits.
std::string NewRequestID() {
  return RandomHex(16);
}

// The body is taken by value so that the device label can be added to it. If the exchange fails,
// an earlier session stays in memory; an answer that AcceptTokens refuses clears it.
Result<SessionView> Client::SignIn(const Context& ctx, std::string_view path, Body body) {
  body.fields["deviceLabel"] = label_;
  Tokens tokens = TRY(Call<Tokens>(ctx, "POST", path, &body, ""));
  return AcceptTokens(ctx, tokens);
}

// The common end of sign-in and refresh: checks the tokens, stores the refresh token, publishes
// the session, then fills in credits and models.
Result<SessionView> Client::AcceptTokens(const Context& ctx, const Tokens& tokens) {
  // The check runs before the keychain is written, so a refused answer never replaces a stored
  // token. The error is not retryable.
  if (tokens.access_token.empty() || tokens.refresh_token.empty() || tokens.user.id.empty() ||
      tokens.user.status != "active") {
    ClearMemory();
    return Fail(i18n::SayError(kMsgInvalidSignIn));
  }
  // Set returns an error, hence the negation. A keychain that refuses does not fail the sign-in;
  // the token is then kept in refresh_token_ instead.
  const bool stored = !secrets_->Set(ctx, tokens.refresh_token);
  SessionView view;
  view.authenticated = true;
  view.user = tokens.user;
  // An engaged but empty list becomes [] in JSON, while an absent one becomes null.
  view.models.emplace();
  view.persistence = stored ? "keychain" : "memory";
  {
    // The session is published before the two requests below, and the lock is released first, so
    // readers of the view do not wait for the network.
    std::unique_lock lock(mu_);
    access_token_ = tokens.access_token;
    access_until_ = tokens.access_expires_at;
    refresh_token_ = stored ? "" : tokens.refresh_token;
    user_ = tokens.user;
    view_ = view;
  }
  // A sign-in never fails for want of credits or models.
  if (auto credits = Call<CreditsView>(ctx, "GET", "/api/v1/credits", nullptr, tokens.access_token)) {
    view.credits = *credits;
  }
  if (auto catalog = Call<Catalog>(ctx, "GET", "/api/v1/catalog", nullptr, tokens.access_token)) {
    view.models = std::move(catalog->models);
  }
  std::unique_lock lock(mu_);
  view_ = view;
  return view;
}

Result<SessionView> Client::RefreshWithStoredToken(const Context& ctx) {
  std::string token;
  {
    // The copy in memory goes first: it exists because the keychain refused it, so whatever the
    // keychain still holds may be older.
    std::shared_lock lock(mu_);
    token = refresh_token_;
  }
  if (token.empty()) {
    auto stored = secrets_->Get(ctx);
    // Passed on unchanged, so that the caller can tell "not signed in" from a keychain that
    // failed.
    if (!stored && stored.error().Is(kErrSessionNotFound)) return Fail(stored.error());
    // A locked keyring or a missing service may answer later: nothing is given up.
    if (!stored) return Fail(RequestFailure(i18n::SayError(kMsgKeychainUnreadable), true));
    token = std::move(*stored);
  }
  // This requestId is drawn separately from the one Exchange puts in the X-Request-ID header.
  Body body{{{"deviceLabel", label_}, {"refreshToken", token}, {"requestId", NewRequestID()}}};
  Tokens tokens = TRY(Call<Tokens>(ctx, "POST", "/api/v1/auth/refresh", &body, ""));
  return AcceptTokens(ctx, tokens);
}

Result<SessionView> Client::Login(const Context& ctx, std::string_view phone, std::string_view password) {
  return SignIn(ctx, "/api/v1/auth/login",
                Body{{{"phone", std::string(phone)}, {"password", std::string(password)}}});
}

Result<SessionView> Client::LoginSMS(const Context& ctx, std::string_view phone, std::string_view code,
                                     std::string_view attempt_token) {
  return SignIn(ctx, "/api/v1/auth/login/sms",
                Body{{{"phone", std::string(phone)},
                      {"code", std::string(code)},
                      {"attemptToken", std::string(attempt_token)},
                      {"requestId", NewRequestID()}}});
}

Result<SessionView> Client::Signup(const Context& ctx, std::string_view phone, std::string_view code,
                                   std::string_view password) {
  return SignIn(ctx, "/api/v1/auth/signup",
                Body{{{"phone", std::string(phone)},
                      {"code", std::string(code)},
                      {"password", std::string(password)},
                      {"requestId", NewRequestID()}}});
}

Result<AuthAttemptView> Client::BeginAuth(const Context& ctx, std::string_view phone) {
  Body body{{{"phone", std::string(phone)}, {"deviceId", label_}}};
  AuthAttemptView attempt = TRY(Call<AuthAttemptView>(ctx, "POST", "/api/v1/auth/begin", &body, ""));
  // The expiry must lie strictly ahead: an attempt that ends at this very moment is refused.
  const bool usable = (attempt.next == "password" || attempt.next == "signup") &&
                      !strings::TrimSpace(attempt.attempt_token).empty() &&
                      attempt.expires_at.After(clock_->Now());
  if (!usable) return Fail(i18n::SayError(kMsgInvalidAttempt));
  return attempt;
}

// The checks run before any request. Only "login" needs an attempt token; for the other purposes
// an empty one is sent as it is.
Error Client::SendSMS(const Context& ctx, std::string_view phone, std::string_view purpose,
                      std::string_view attempt_token) {
  if (purpose != "signup" && purpose != "login" && purpose != "reset_password") {
    return i18n::SayError(kMsgBadPurpose);
  }
  if (purpose == "login" && strings::TrimSpace(attempt_token).empty())
    return i18n::SayError(kMsgVerifyPhone);
  Body body{{{"phone", std::string(phone)},
             {"purpose", std::string(purpose)},
             {"deviceId", label_},
             {"attemptToken", std::string(attempt_token)}}};
  // Exchange is used rather than Call because only success matters; the body of the answer is
  // dropped unparsed.
  return ErrorOf(Exchange(ctx, "POST", "/api/v1/auth/sms/send", &body, ""));
}

Error Client::ResetPassword(const Context& ctx, std::string_view phone, std::string_view code,
                            std::string_view new_password) {
  Body body{{{"phone", std::string(phone)},
             {"code", std::string(code)},
             {"newPassword", std::string(new_password)},
             {"requestId", NewRequestID()}}};
  return ErrorOf(Exchange(ctx, "POST", "/api/v1/auth/password/reset", &body, ""));
}

Error Client::ChangePassword(const Context& ctx, std::string_view current_password,
                             std::string_view new_password) {
  // Works on a copy of the token, so no lock is held during the exchange.
  const std::string token = AccessToken();
  if (token.empty()) return i18n::SayError(kMsgSessionEnded);
  Body body{{{"currentPassword", std::string(current_password)}, {"newPassword", std::string(new_password)}}};
  return ErrorOf(Exchange(ctx, "POST", "/api/v1/auth/password/change", &body, token));
}

Error Client::LogoutAtService(const Context& ctx, std::string_view token) const {
  return ErrorOf(Exchange(ctx, "POST", "/api/v1/auth/logout", nullptr, token));
}

}  // namespace kestrune::desktop::account
