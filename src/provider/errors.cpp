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

// The entry of a key's source label: the labels are the English of these entries
// (the program names where it found a key, never the user), so a message that names
// the source says it in its reader's language. nullptr for any other label.
const i18n::Text* KeySourceEntry(std::string_view label) {
  static constexpr const i18n::Text* kEntries[] = {
      &i18n::text::kKeySourceCredentials,       &i18n::text::kKeySourceCredentialsFile,
      &i18n::text::kKeySourceEnvironment,       &i18n::text::kKeySourceProjectEnv,
      &i18n::text::kKeySourceLegacyCredentials, &i18n::text::kKeySourceHomeEnv,
      &i18n::text::kKeySourceAccountSession,    &i18n::text::kKeySourceSetupPrompt,
  };
  for (const i18n::Text* entry : kEntries)
    if (entry->en == label) return entry;
  return nullptr;
}

// A refused key's message named by what the key is (its variable, or the entry for
// "the API key") and, where known, where it came from.
template <typename Key>
Error KeyRefused(const std::string& provider, int status, const Key& key, const std::string& source) {
  if (source.empty()) return i18n::KeptEnglishError(i18n::text::kProviderAuthFailedFmt, provider, status, key);
  if (const i18n::Text* entry = KeySourceEntry(source))
    return i18n::KeptEnglishError(i18n::text::kProviderAuthFailedFromFmt, provider, status, key, *entry);
  return i18n::KeptEnglishError(i18n::text::kProviderAuthFailedFromFmt, provider, status, key, source);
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

std::string AuthError::Message() const { return ToError().Text(); }

// Kept in English for the log and the model, as Message() has always worded it; a
// page that shows the refusal (the knowledge library's organise line, onboarding)
// says it again in its reader's language. The one cause carries those words under
// the same text, so callers find the detail (As<AuthError>) as before.
Error AuthError::ToError() const {
  Error said;
  if (MissingKey()) {
    said = key_env.empty() ? i18n::KeptEnglishError(i18n::text::kProviderAuthNoKeyFmt, provider)
                           : i18n::KeptEnglishError(i18n::text::kProviderAuthNoKeyNamedFmt, provider, key_env);
  } else if (key_env.empty()) {
    said = KeyRefused(provider, status, i18n::text::kProviderAuthTheAPIKey, key_source);
  } else {
    said = KeyRefused(provider, status, key_env, key_source);
  }
  return Error::WithDetail(said.Text(), *this, {said});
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
