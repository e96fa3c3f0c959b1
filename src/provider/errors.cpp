#include "provider/errors.h"

#include <vector>

#include "i18n/shown.h"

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

namespace {

// The entry of a diagnostic SafeDiagnostic lets through.
const i18n::Text* DiagnosticEntry(std::string_view diag) {
  static constexpr std::pair<std::string_view, const i18n::Text*> kEntries[] = {
      {kDiagBodyTimedOut, &i18n::text::kProviderDiagBodyTimedOut},
      {kDiagContextLength, &i18n::text::kProviderDiagContextLength},
      {kDiagToolMismatch, &i18n::text::kProviderDiagToolMismatch},
      {kDiagRedacted, &i18n::text::kProviderDiagRedacted},
      {kDiagModelNotFound, &i18n::text::kProviderDiagModelNotFound},
  };
  for (const auto& [d, entry] : kEntries)
    if (d == diag) return entry;
  return nullptr;
}

}  // namespace

// The message stays English for the log and the retry notices; a page that shows the
// refusal says it again in its reader's language. The one cause carries those words
// under the same text, so the detail's callers (As<APIError>) find it as before.
Error APIError::ToError() const {
  const std::string diag = SafeDiagnostic();
  const i18n::Text* entry = DiagnosticEntry(diag);
  Error said = entry != nullptr ? i18n::KeptEnglishError(i18n::text::kProviderStatusDiagFmt, provider, status, *entry)
                                : i18n::KeptEnglishError(i18n::text::kProviderStatusFmt, provider, status);
  return Error::WithDetail(said.Text(), *this, {said});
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
