#include "control/explain_error.h"

#include "base/format.h"
#include "i18n/messages.h"
#include "provider/errors.h"
#include "provider/foreign_answer.h"
#include "provider/retry.h"

namespace kestrune::control {

namespace {

// Only these fixed diagnostics may reach the user; any other body could hold what
// the provider echoed back from the request.
bool ShownBody(int status, const std::string& body) {
  if (body == provider::kDiagBodyTimedOut) return true;
  if (status != 400 && status != 422) return false;
  return body == provider::kDiagRedacted || body == provider::kDiagContextLength ||
         body == provider::kDiagToolMismatch;
}

std::string ExplainAPIError(const i18n::Messages& m, const provider::APIError& api) {
  const std::string& entry = m.ProviderStatusMessage(api.status);
  if (entry.empty()) return m.ProviderErrUnknown;
  if (ShownBody(api.status, api.body)) return Sprintf("%s\n%s", entry, api.body);
  return entry;
}

// The failures that no retry mends, each in one line that names the provider, what
// failed and where to mend it; empty for any other.
std::string ExplainUnmendable(const i18n::Messages& m, const Error& err, const std::string& name) {
  if (name.empty()) return "";
  if (const auto* auth = err.As<provider::AuthError>()) {
    if (auth->MissingKey()) return Sprintf(m.ProviderErrNoKeyFmt, name);
    return Sprintf(auth->has_key ? m.ProviderErrKeyRefusedFmt : m.ProviderErrKeyAskedFmt, name, auth->status);
  }
  if (const auto* api = err.As<provider::APIError>()) {
    if (api->SafeDiagnostic() == provider::kDiagModelNotFound)
      return Sprintf(m.ProviderErrModelNotFoundFmt, name);
    return "";
  }
  switch (provider::Unreachable(err)) {
    case provider::Unreach::kUnresolved:
      return Sprintf(m.ProviderErrUnresolvedFmt, name);
    case provider::Unreach::kRefused:
      return Sprintf(m.ProviderErrRefusedFmt, name);
    case provider::Unreach::kNo:
      break;
  }
  return "";
}

std::string ExplainByCatalogue(const i18n::Messages& m, const Error& err) {
  if (provider::IsStreamInterrupted(err)) return m.ProviderErrStreamInterrupted;
  if (provider::IsConnReset(err)) return m.ProviderErrConnection;
  if (const auto* api = err.As<provider::APIError>()) return ExplainAPIError(m, *api);
  if (const auto* auth = err.As<provider::AuthError>()) {
    return auth->has_key ? m.ProviderErrAuthRejected : m.ProviderErrAuth;
  }
  return m.ProviderErrUnknown;
}

}  // namespace

std::string explainError(const Error& err) {
  if (!err) return "";
  const i18n::Messages& m = i18n::Current();
  // An address that answered as no API does (a website where the API was meant) is
  // mended in the settings, not by trying again: said as that, with what to check.
  if (const auto* foreign = err.As<provider::NotServiceAPI>()) return provider::SayNotServiceAPI(*foreign);
  const std::string name = provider::FailedProvider(err);
  if (!provider::IsStreamInterrupted(err)) {
    if (std::string line = ExplainUnmendable(m, err, name); !line.empty()) return line;
  }
  std::string text = ExplainByCatalogue(m, err);
  // A person with several providers must see which one failed.
  return name.empty() ? text : Sprintf("%s: %s", name, text);
}

}  // namespace kestrune::control
