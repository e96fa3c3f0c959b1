#include "provider/errors.h"

#include <vector>

namespace kestrune::provider {

std::string APIError::SafeDiagnostic() const {
  if (body == kDiagBodyTimedOut) return body;
  if ((status == 400 || status == 404 || status == 422) && body == kDiagModelNotFound) return body;
  if ((status == 400 || status == 422) &&
      (body == kDiagContextLength || body == kDiagToolMismatch || body == kDiagRedacted)) {
    return body;
  }
  return "";
}

std::string APIError::Message() const {
  std::string diag = SafeDiagnostic();
  if (!diag.empty()) return Sprintf("%s: status %d: %s", provider, status, diag);
  return Sprintf("%s: status %d", provider, status);
}

Error APIError::ToError() const {
  return Error::WithDetail(Message(), *this);
}

std::string AuthError::Message() const {
  if (MissingKey()) {
    return Sprintf("%s: no key is set%s — add it in Settings › Models", provider,
                   key_env.empty() ? std::string() : Sprintf(" (%s)", key_env));
  }
  std::string key = key_env.empty() ? std::string("the API key") : key_env;
  if (!key_source.empty()) key += " from " + key_source;
  return Sprintf(
      "authentication failed for provider %q (HTTP %d): %s is invalid or expired — update it (in .env or "
      "your environment) and retry, or run `kestrune setup`",
      provider, status, key);
}

Error AuthError::ToError() const {
  return Error::WithDetail(Message(), *this);
}

Error StreamInterruptedError::ToError() const {
  if (!err) return Error::WithDetail("stream interrupted", *this);
  return Error::WithDetail(err.Text(), *this, std::vector<Error>{err});
}

std::string FailedProvider(const Error& err) {
  if (!err) return "";
  if (const auto* api = err.As<APIError>()) return api->provider;
  if (const auto* auth = err.As<AuthError>()) return auth->provider;
  if (const auto* sent = err.As<RequestFailure>()) return sent->provider;
  return "";
}

bool IsStreamInterrupted(const Error& err) {
  return err && err.As<StreamInterruptedError>() != nullptr;
}

}  // namespace kestrune::provider
